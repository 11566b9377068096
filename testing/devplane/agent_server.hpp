#pragma once
// The scripted agent server of an agent session, the built-in service's
// WebSocket at "/": it acknowledges the connection
//   {"type":"event","event":"connection.ack","payload":{"status":"ready"}}
// then answers every E2A request (a JSON object with a string "request_id")
// with one final "e2a.complete" response:
//   session.create         {"session_id":"session-N"} (N counts per process)
//   any other method       by the text of its "params" ("text", else "query",
//                          else "content", when a string):
//     "download NAME"      a signed download token for the file NAME of the
//                          workspace (relative to it, or absolute inside it):
//                          {"text", "path", "download_token", "download_url"}
//                          ("/file-api/download?token=..."), valid one hour;
//     "make NAME SIZE"     places a file of SIZE bytes (at most 2 GiB, the
//                          exec daemon's generated pattern) in the workspace
//                          and answers as "download" does, with its "sha256"
//                          and "size_bytes";
//     anything else        {"text":"echo: " + text}.
// A command that cannot be carried out is answered "e2a.error" with a
// "message". Frames that are not such objects get no answer.
//
// Like an agent server inside a real environment, it takes its workspace
// ("VORNIXBRUME_WORKSPACE") and the download signing secret
// ("VORNIXBRUME_FILE_DOWNLOAD_SECRET", else the file
// "<workspace>/config/.file_download_secret") from its environment, and its
// files are those of the environment's exec daemon.
//
// A made file's digest is worked out on the thread of a FileDigests owned
// by whoever serves the agent server (the node relay): the worker is handed
// the size and hands back the digest, and shares no object with the loop
// the agent server runs on.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qor::testing {

class ExecdFake;

// One worker thread for the SHA-256 of generated files (seconds for a large
// one), so that the loop that awaits a digest keeps serving meanwhile.
// Destroying it ends the digest in progress early (its waiter gets nothing)
// and joins the worker: it must go before the event loop of any waiter.
class FileDigests {
 public:
  FileDigests();
  ~FileDigests();
  FileDigests(const FileDigests&) = delete;
  FileDigests& operator=(const FileDigests&) = delete;

  // The lowercase hexadecimal SHA-256 of a generated file of `size` bytes
  // (ExecdFake::generated_bytes), resumed on the caller's executor; nothing
  // when the worker stopped first.
  boost::asio::awaitable<std::optional<std::string>> digest(std::uint64_t size);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// What an agent server knows of its environment.
struct AgentServerContext {
  // The environment's variables.
  std::map<std::string, std::string> variables;
  // The environment's files; null: none.
  ExecdFake* files = nullptr;
  // Where made files' digests are worked out; null: no file can be made.
  FileDigests* digests = nullptr;
};

boost::asio::awaitable<void> scripted_agent_server(
    boost::asio::ip::tcp::socket socket,
    boost::beast::http::request<boost::beast::http::string_body> request,
    AgentServerContext context);

// A download token as a holder of `secret` signs it: the URL-safe Base64
// (padded) of the compact claims JSON, ".", and the lowercase hexadecimal
// HMAC-SHA256 of that text under the secret.
std::string sign_download_token(std::string_view claims_json, std::string_view secret);

}  // namespace qor::testing

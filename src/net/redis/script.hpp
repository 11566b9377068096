#pragma once
// A server-side Lua script with its SHA-1, run by EVAL (the full text every
// time) or by EVALSHA with a fall-back to EVAL when the server does not know
// it yet.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "net/redis/connection.hpp"

namespace qor::net::redis {

class Script {
 public:
  explicit Script(std::string text);

  const std::string& text() const { return text_; }
  // Lower-case hex SHA-1 of the text, as Redis names scripts.
  const std::string& sha1() const { return sha1_; }

  // EVAL text numkeys keys... args...
  std::vector<std::string> eval_command(const std::vector<std::string>& keys,
                                        const std::vector<std::string>& args) const;
  // EVALSHA sha1 numkeys keys... args...
  std::vector<std::string> evalsha_command(const std::vector<std::string>& keys,
                                           const std::vector<std::string>& args) const;

  // EVALSHA first; on a NOSCRIPT error reply, EVAL with the full text. Both
  // attempts share `timeout`.
  [[nodiscard]] boost::asio::awaitable<Result<Reply>> run(Connection& connection,
                                            const std::vector<std::string>& keys,
                                            const std::vector<std::string>& args,
                                            std::chrono::nanoseconds timeout) const;

 private:
  std::string text_;
  std::string sha1_;
};

}  // namespace qor::net::redis

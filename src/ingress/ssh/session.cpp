#include "ingress/ssh/session.hpp"

namespace qor::ingress::ssh {

// Until the backend terminal exists, a session reports that its target
// cannot be reached and ends the channel.
boost::asio::awaitable<void> run_session(SessionStart start) {
  const auto& writer = start.channel.writer;
  const Error error = Error::target("terminal backend not available");
  std::string line = "QOR: " + error.display() + "\r\n";
  (void)co_await writer.write_stderr(std::move(line));
  (void)co_await writer.exit_status(1);
  (void)co_await writer.eof();
  (void)co_await writer.close();
}

}  // namespace qor::ingress::ssh

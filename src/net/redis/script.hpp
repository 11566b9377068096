#pragma once
// A server-side Lua script, sent with EVAL: the full text every time, so a
// server that restarted or flushed its script cache needs no second request.

#include <string>
#include <vector>

namespace qor::net::redis {

class Script {
 public:
  explicit Script(std::string text);

  const std::string& text() const { return text_; }

  // EVAL text numkeys keys... args...
  std::vector<std::string> eval_command(const std::vector<std::string>& keys,
                                        const std::vector<std::string>& args) const;

 private:
  std::string text_;
};

}  // namespace qor::net::redis

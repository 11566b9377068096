/*
 * Turns a stored Lua text plus keys and arguments into the flat list of strings that makes up one
 * EVAL command.
 */
#include "net/redis/script.hpp"

namespace qor::net::redis {
namespace {

std::vector<std::string> command(std::string verb, std::string target,
                                 const std::vector<std::string>& keys,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(3 + keys.size() + args.size());
  out.push_back(std::move(verb));
  out.push_back(std::move(target));
  // The server splits keys from arguments by this count: keys {a, b} and args {5} give EVAL, text,
  // 2, a, b, 5.
  out.push_back(std::to_string(keys.size()));
  out.insert(out.end(), keys.begin(), keys.end());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace

Script::Script(std::string text) : text_(std::move(text)) {}

std::vector<std::string> Script::eval_command(const std::vector<std::string>& keys,
                                              const std::vector<std::string>& args) const {
  return command("EVAL", text_, keys, args);
}

}  // namespace qor::net::redis

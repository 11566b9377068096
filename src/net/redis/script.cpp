#include "net/redis/script.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/clock.hpp"

namespace qor::net::redis {
namespace {

std::vector<std::string> command(std::string verb, std::string target,
                                 const std::vector<std::string>& keys,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(3 + keys.size() + args.size());
  out.push_back(std::move(verb));
  out.push_back(std::move(target));
  out.push_back(std::to_string(keys.size()));
  out.insert(out.end(), keys.begin(), keys.end());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace

Script::Script(std::string text) : text_(std::move(text)) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text_.data()), text_.size(), digest);
  sha1_.reserve(2 * SHA_DIGEST_LENGTH);
  for (unsigned char b : digest) sha1_ += fmt::format("{:02x}", b);
}

std::vector<std::string> Script::eval_command(const std::vector<std::string>& keys,
                                              const std::vector<std::string>& args) const {
  return command("EVAL", text_, keys, args);
}

std::vector<std::string> Script::evalsha_command(const std::vector<std::string>& keys,
                                                 const std::vector<std::string>& args) const {
  return command("EVALSHA", sha1_, keys, args);
}

boost::asio::awaitable<Result<Reply>> Script::run(Connection& connection,
                                                  const std::vector<std::string>& keys,
                                                  const std::vector<std::string>& args,
                                                  std::chrono::nanoseconds timeout) const {
  const auto deadline = base::saturating_after(std::chrono::steady_clock::now(), timeout);
  auto first = co_await connection.command(evalsha_command(keys, args), timeout);
  if (first || first.error().kind() != RedisError::Kind::Server ||
      !first.error().message().starts_with("NOSCRIPT")) {
    co_return first;
  }
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) {
    co_return std::unexpected(RedisError(RedisError::Kind::Timeout, "no reply in time"));
  }
  co_return co_await connection.command(eval_command(keys, args),
                                        std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

}  // namespace qor::net::redis

#include "net/stream/prefixed.hpp"

#include <algorithm>
#include <cstring>

namespace qor::net::stream {

namespace asio = boost::asio;

asio::awaitable<StreamResult<std::size_t>> PrefixedStream::read_some(std::span<char> buffer) {
  if (offset_ < buffered_.size() || buffer.empty()) {
    const std::size_t n = std::min(buffer.size(), buffered_.size() - offset_);
    if (n != 0) std::memcpy(buffer.data(), buffered_.data() + offset_, n);
    offset_ += n;
    if (offset_ == buffered_.size()) {
      buffered_.clear();
      buffered_.shrink_to_fit();
      offset_ = 0;
    }
    co_return n;
  }
  co_return co_await inner().read_some(buffer);
}

}  // namespace qor::net::stream

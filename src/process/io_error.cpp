/*
 * Turns errno values into typed errors and reads files whole through raw descriptors, reporting
 * each failed system call that way.
 */
#include "process/io_error.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qor::process {

IoError IoError::from_errno(int err) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (err) {
    case ENOENT:
      kind = IoErrorKind::NotFound;
      break;
    case EACCES:
    case EPERM:
      kind = IoErrorKind::PermissionDenied;
      break;
    case EINVAL:
      kind = IoErrorKind::InvalidInput;
      break;
    case ETIMEDOUT:
      kind = IoErrorKind::TimedOut;
      break;
    case EPIPE:
      kind = IoErrorKind::BrokenPipe;
      break;
    // Any other errno stays Other; its number survives only in the message, so ENOENT ends in "(os
    // error 2)" and EIO in "(os error 5)".
    default:
      break;
  }
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return IoError(kind, fmt::format("{} (os error {})", text, err));
}

std::expected<std::string, IoError> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply retried.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err));
    }
    // A short read is not the end of the file; only a read of 0 bytes is.
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace qor::process

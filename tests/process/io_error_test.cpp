// The one I/O error type: what a caller branches on for each errno the tree
// meets, and the text people read.

#include "process/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace qor::process {
namespace {

TEST(IoError, KindAndTextOfAnErrno) {
  struct Case {
    int err;
    IoErrorKind kind;
  };
  const Case cases[] = {
      {ENOENT, IoErrorKind::NotFound},        {EACCES, IoErrorKind::PermissionDenied},
      {EPERM, IoErrorKind::PermissionDenied}, {EINVAL, IoErrorKind::InvalidInput},
      {ETIMEDOUT, IoErrorKind::TimedOut},     {EPIPE, IoErrorKind::BrokenPipe},
      {EISDIR, IoErrorKind::Other},           {EIO, IoErrorKind::Other},
  };
  for (const auto& c : cases) {
    const auto e = IoError::from_errno(c.err);
    EXPECT_EQ(e.kind(), c.kind) << c.err;
    const std::string suffix = " (os error " + std::to_string(c.err) + ")";
    EXPECT_TRUE(e.display().ends_with(suffix)) << e.display();
    EXPECT_GT(e.display().size(), suffix.size()) << "the system's text comes first";
  }
  EXPECT_EQ(IoError::from_errno(ENOENT).display(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::broken_pipe("gone").kind(), IoError::Kind::BrokenPipe);
  EXPECT_EQ(IoError::timed_out("late").display(), "late");
}

}  // namespace
}  // namespace qor::process

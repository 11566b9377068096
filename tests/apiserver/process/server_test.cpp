#include "apiserver/process/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>

namespace {

TEST(AcceptErrors, TransientOnesAreRetried) {
  using boost::system::error_code;
  using boost::system::system_category;
  const std::vector<std::pair<error_code, bool>> cases = {
      {error_code(EMFILE, system_category()), true},
      {error_code(ENFILE, system_category()), true},
      {error_code(ENOBUFS, system_category()), true},
      {error_code(ENOMEM, system_category()), true},
      {error_code(ECONNABORTED, system_category()), true},
      {error_code(EBADF, system_category()), false},
      {error_code(EINVAL, system_category()), false},
      {error_code(ENOTSOCK, system_category()), false},
      {boost::asio::error::operation_aborted, false},
      {boost::asio::error::eof, false},  // another category, same number space
  };
  for (const auto& [ec, transient] : cases) {
    EXPECT_EQ(qor::apiserver::process::transient_accept_error(ec), transient) << ec.message();
  }
}

}  // namespace

// What a start-up line repeats of a value: paths and variable names as given,
// so that the operator can find what to mend; nothing that may be a secret.

#include "base/detailed_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qor::base {
namespace {

TEST(DetailedError, PathsAreShownUnlessTheyMayHoldAPassword) {
  const std::string url_mark(kUrlNotRepeated);
  const struct {
    std::string path, shown;
  } cases[] = {
      {"/etc/qor/ca.pem", "/etc/qor/ca.pem"},
      // Relative: the folder the process looked for where it runs.
      {"logs", "logs"},
      {"logs/qor-apiserver.log", "logs/qor-apiserver.log"},
      {"", ""},
      {"/var/lib/user@host/key.pem", "/var/lib/user@host/key.pem"},
      // A URL in a path setting, also where it begins like an absolute path.
      {"redis://:pw-7a1c@redis.internal:6379/1", url_mark},
      {"/redis://:pw-7a1c@redis.internal:6379/1", url_mark},
      {"/etc/qor/postgresql://qor:pw-7a1c@db/accounts", url_mark},
      // A URL without user information may carry its secret all the same.
      {"/etc/qor/postgresql://db.internal/accounts?password=pw-7a1c", url_mark},
      {"https://hooks.internal/pw-7a1c", url_mark},
      // Its credentials without a scheme.
      {":pw-7a1c@redis.internal:6379", url_mark},
      {"qor:pw-7a1c@db.internal", url_mark},
      // A control character cannot break the line or forge another.
      {"/tmp/a\nError: forged", "/tmp/a\\x0aError: forged"},
      {std::string("/tmp/\x1b[31mred"), "/tmp/\\x1b[31mred"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_shown(c.path), c.shown);
    EXPECT_EQ(value_shown(c.path), c.shown);
    EXPECT_EQ(path_shown(c.path).find("pw-7a1c"), std::string::npos);
  }
  // A value is cut, not repeated whole, however long.
  const std::string shown = value_shown(std::string(100000, 'a'));
  EXPECT_EQ(shown, std::string(512, 'a') + "...");
}

TEST(DetailedError, VariableNamesAreShownInEitherCaseButNoTokenOrUrl) {
  const std::string mark = "(a value that is no variable name)";
  const struct {
    std::string name, shown;
  } cases[] = {
      {"QOR_ACCOUNTS_DATABASE_URL", "QOR_ACCOUNTS_DATABASE_URL"},
      {"qor_db_url", "qor_db_url"},
      {"Db_Password_2", "Db_Password_2"},
      {"_X", "_X"},
      {std::string(128, 'A'), std::string(128, 'A')},
      {std::string(129, 'A'), mark},
      {"", mark},
      {"1ST", mark},
      {"postgresql://qor:pw@db/accounts", mark},
      {"QOR DB", mark},
      {"sk-live-7f3a9", mark},
      // The shape of a generated token, not of a name.
      {"a1b2c3d4e5f6a7b8c9d0e1f2a3b4", mark},
      {"QOR_TOKEN_2024_05_01_ABCDEFGH", "QOR_TOKEN_2024_05_01_ABCDEFGH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(variable_name_shown(c.name), c.shown);
  }
}

}  // namespace
}  // namespace qor::base

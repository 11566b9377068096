// The two lines of a failed start-up, and the registry of their first lines.

#include "apiserver/process/startup.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qor::apiserver::process {
namespace {

TEST(StartupMessages, AFormTakesOnlyTheTextsItNames) {
  struct Case {
    const char* text;
    bool listed;
  };
  const Case cases[] = {
      {"invalid Vornix configuration", true},
      {"Invalid(\"invalid Vornix configuration\")", true},
      {"Unavailable(\"credential key file unreadable\")", true},
      {"Not a directory (os error 20)", true},
      {"invalid Ingress configuration: QOR_DATA_PLANE_INGRESS_DIRECT_PORT: x", true},
      // Only the first line counts.
      {"invalid Agent configuration\nanything", true},
      // A form's fixed words must all be there, and "…" takes one character
      // or more.
      {"invalid Ingress configuration: ", false},
      {"invalid Vornix configuration.", false},
      {"invalid vornix configuration", false},
      // Texts no failure was given a row for: an operating-system error
      // without its own, a reader's words, an empty text.
      {"Connection refused (os error 111)", false},
      {"unknown field `x` at line 1 column 2", false},
      {"start-up failed", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_startup_message(c.text), c.listed) << c.text;
  }
  for (const auto form : startup_messages()) {
    EXPECT_FALSE(form.starts_with("…")) << form;
  }
}

TEST(StartupMessages, TheDetailIsOneLineThatReadsAsWritten) {
  struct Case {
    const char* name;
    StartupError error;
    std::string lines;
  };
  const Case cases[] = {
      {"no detail", {"invalid service configuration"}, "Error: invalid service configuration\n"},
      {"one line", {"x", "key listen"}, "Error: x\nDetail: key listen\n"},
      // The database's message: a second line indented by a tab, and a
      // final line feed.
      {"a database's lines",
       {"identity provider or account service unavailable",
        "database of DB (database_url_env): connection to server at \"127.0.0.1\", port 1 "
        "failed: Connection refused\n\tIs the server running on that host and accepting TCP/IP "
        "connections?\n"},
       "Error: identity provider or account service unavailable\n"
       "Detail: database of DB (database_url_env): connection to server at \"127.0.0.1\", port 1 "
       "failed: Connection refused Is the server running on that host and accepting TCP/IP "
       "connections?\n"},
      {"line ends of both kinds and blank lines",
       {"x", "first\r\n\r\n  second\nthird"},
       "Error: x\nDetail: first second third\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.error), c.lines) << c.name;
  }
}

}  // namespace
}  // namespace qor::apiserver::process

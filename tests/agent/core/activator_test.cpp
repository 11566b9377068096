/*
 * Pins the JSON texts exchanged with the activator. Requests are built as plain structs and
 * compared with the exact bytes of to_text, so member order and explicit nulls matter. Replies go
 * the other way, from text through the page and target readers, which skip unknown members but
 * refuse missing or repeated ones. The list request's own validation is checked separately, by its
 * error text. Most bodies share one scope, held both as a struct and as its JSON.
 */
#include "agent/core/activator.hpp"

#include <gtest/gtest.h>

namespace qor::agent::activator {
namespace {

// The same scope as a struct and as the text it must produce. Change both together, because the
// expected bodies below splice the text in.
const Scope kScope{"t", "n", "1", "b"};
constexpr std::string_view kScopeText =
    R"({"tenant":"t","template":"n","version":"1","binding_id":"b"})";

TEST(BindingList, ValidateTable) {
  const std::string identity =
      " must be nonempty, at most 512 bytes and contain no control characters";
  const std::string page = "invalid AgentBinding page size or token";
  struct Case {
    BindingList list;
    std::string message;
  };
  // An empty message means the list is valid. Page sizes run from 1 to 100 and a token may have up
  // to 16384 bytes, the empty token included. The row with a blank tenant and page size 0 breaks
  // two rules and expects the tenant's text, so identities are checked before paging.
  const Case cases[] = {
      {{"t", "n", "1", 1, std::nullopt}, ""},
      {{"t", "n", "1", 100, std::string(16384, 'x')}, ""},
      {{"t", "n", "1", 10, std::string()}, ""},
      {{"t", "n", "1", 0, std::nullopt}, page},
      {{"t", "n", "1", 101, std::nullopt}, page},
      {{"t", "n", "1", 10, std::string(16385, 'x')}, page},
      {{" ", "n", "1", 0, std::nullopt}, "tenant" + identity},
      {{std::string(513, 't'), "n", "1", 10, std::nullopt}, "tenant" + identity},
      {{"t", "n\x01", "1", 10, std::nullopt}, "template" + identity},
      {{"t", "n", "", 10, std::nullopt}, "version" + identity},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto got = cases[i].list.validate();
    EXPECT_EQ(got ? std::string() : got.error(), cases[i].message) << "case " << i;
  }
}

TEST(ActivatorBodies, RequestBodiesAreCompactWithEveryMember) {
  // An absent generation is written as null and not left out.
  EXPECT_EQ((ActivationRequest{kScope, std::nullopt, false}.to_text()),
            std::string(R"({"scope":)") + std::string(kScopeText) +
                R"(,"expected_generation":null,"bypasscache":false})");
  EXPECT_EQ((ActivationRequest{kScope, "g", true}.to_text()),
            std::string(R"({"scope":)") + std::string(kScopeText) +
                R"(,"expected_generation":"g","bypasscache":true})");
  // Empty parameters still appear as "{}" here, whereas the binding's own tree writer omits them.
  EXPECT_EQ((PrepareBindingRequest{kScope, {"v1", {{"API_KEY", "k"}}}, {}}.to_text()),
            std::string(R"({"scope":)") + std::string(kScopeText) +
                R"(,"launch":{"credential_version":"v1","env":{"API_KEY":"k"}},"parameters":{}})");
  // Parameters are given as z, a and written as a, z: the output follows key order, so equal
  // requests give equal bytes.
  EXPECT_EQ(
      (PrepareBindingRequest{kScope, {"v1", {{"API_KEY", "k"}}}, {{"z", "1"}, {"a", "2"}}}
           .to_text()),
      std::string(R"({"scope":)") + std::string(kScopeText) +
          R"(,"launch":{"credential_version":"v1","env":{"API_KEY":"k"}},"parameters":{"a":"2","z":"1"}})");
  EXPECT_EQ(ScopeRequest{kScope}.to_text(),
            std::string(R"({"scope":)") + std::string(kScopeText) + "}");
  EXPECT_EQ((TemplateRequest{"t", "n", "1"}.to_text()),
            R"({"tenant":"t","name":"n","version":"1"})");
  EXPECT_EQ((BindingList{"t", "n", "1", 10, std::nullopt}.to_text()),
            R"({"tenant":"t","template":"n","version":"1","page_size":10,"page_token":null})");
  EXPECT_EQ((BindingList{"t", "n", "1", 10, "tok"}.to_text()),
            R"({"tenant":"t","template":"n","version":"1","page_size":10,"page_token":"tok"})");
  // The input has neither "env" nor "service". Reading fills in empty ones, and the publish body
  // then writes them out as "{}" and "[]".
  auto tv =
      read_template_version(
          R"({"name":"n","version":"1","image":"i","isolation_runtime":"r","resources":{"cpu_millis":1,"memory_mib":1}})")
          .value();
  EXPECT_EQ(
      (PublishRequest{"t", tv}.to_text()),
      R"({"tenant":"t","template":{"name":"n","version":"1","image":"i","isolation_runtime":"r","env":{},"resources":{"cpu_millis":1,"memory_mib":1},"service":[]}})");
}

// Builds one binding object in which just the phase varies. The phase is inserted unescaped, so
// pass plain words.
std::string binding(std::string_view phase) {
  return std::string(R"({"scope":)") + std::string(kScopeText) +
         R"(,"generation":"g","environment_id":"e","phase":")" + std::string(phase) + "\"}";
}

TEST(ActivatorBodies, BindingPageReader) {
  auto page = read_binding_page(R"({"bindings":[)" + binding("active") + "," + binding("deleting") +
                                R"(],"next_page_token":"next","ignored":{"x":[1,2]}})");
  // The unknown "ignored" member, nested values included, must not make the page fail.
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->bindings.size(), 2u);
  EXPECT_EQ(page->bindings[1].phase, BindingPhase::Deleting);
  EXPECT_EQ(page->next_page_token, "next");

  auto last = read_binding_page(R"({"bindings":[]})");
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->next_page_token);
  // A null token and a missing one both mean the last page.
  EXPECT_FALSE(read_binding_page(R"({"bindings":[],"next_page_token":null})")->next_page_token);

  // The third text puts an unknown phase between two good bindings: one bad entry refuses the
  // whole page rather than being dropped from it.
  const std::string bad[] = {
      R"({"next_page_token":null})",
      R"({"bindings":[],"bindings":[]})",
      R"({"bindings":[)" + binding("active") + "," + binding("paused") + "," + binding("active") +
          "]}",
      R"({"bindings":null})",
  };
  for (const auto& text : bad) EXPECT_FALSE(read_binding_page(text)) << text;
}

TEST(ActivatorBodies, TargetReaderAndCopy) {
  auto target = read_target(R"({"service":[{"protocol":"http","port":80}],"extra":1,"binding":)" +
                            binding("active") + "}");
  ASSERT_TRUE(target) << target.error().display();
  EXPECT_EQ(target->binding.environment_id, "e");
  ASSERT_EQ(target->service.size(), 1u);
  EXPECT_EQ(target->service[0], (Service{Protocol::Http, 80}));
  Target copy = *target;
  copy.service.push_back({Protocol::Ssh, 22});
  // Changing the copy's service list must leave the original at one entry, so a target can be
  // copied and edited without sharing state.
  EXPECT_EQ(target->service.size(), 1u);

  // Both members are required. A missing service list is an error and isn't read as an empty one.
  EXPECT_FALSE(read_target(R"({"binding":)" + binding("active") + "}"));
  EXPECT_FALSE(read_target(R"({"service":[]})"));
  EXPECT_FALSE(read_target(R"({"service":[],"service":[],"binding":)" + binding("active") + "}"));
}

}  // namespace
}  // namespace qor::agent::activator

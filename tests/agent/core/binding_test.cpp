/*
 * Checks the two JSON directions of a binding: writing it as a tree, and reading it back from text
 * or from a tree. The writer's output is compared byte for byte and then fed to both readers,
 * which must return an equal binding. The reader table fixes how strict the text form is,
 * including the alternative array layout and the object spelling of a phase.
 */
#include "agent/core/binding.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qor::agent {
namespace {

constexpr std::string_view kScope =
    R"({"tenant":"t","template":"n","version":"1","binding_id":"b"})";

// Puts the fixed scope first and splices the caller's members in after it. The argument must hold
// at least one member, or the text ends in a stray comma.
std::string binding_text(std::string_view rest) {
  return std::string(R"({"scope":)") + std::string(kScope) + "," + std::string(rest) + "}";
}

TEST(AgentBinding, TreeWriterOrdersKeysAndOmitsEmptyParameters) {
  AgentBinding b{{"t", "n", "1", "b"}, "g", "e", BindingPhase::Active, {}};
  // The tree sorts its keys, so "environment_id" comes before "scope" whatever the struct's field
  // order. Empty parameters are left out altogether.
  EXPECT_EQ(
      b.to_value().dump(),
      R"({"environment_id":"e","generation":"g","phase":"active","scope":{"binding_id":"b","template":"n","tenant":"t","version":"1"}})");
  EXPECT_EQ(binding_from_value(b.to_value()).value(), b);
  b.parameters = {{"workspace", "w"}, {"cache", "c"}};
  b.phase = BindingPhase::Deleting;
  EXPECT_EQ(
      b.to_value().dump(),
      R"({"environment_id":"e","generation":"g","parameters":{"cache":"c","workspace":"w"},"phase":"deleting","scope":{"binding_id":"b","template":"n","tenant":"t","version":"1"}})");
  EXPECT_EQ(read_binding(b.to_value().dump()).value(), b);
}

TEST(AgentBinding, ReaderStrictness) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The object form refuses unknown, repeated and missing members, and a null where a value is
  // expected. Parameters may be absent but not null. The array form is positional: scope,
  // generation, environment, phase, then optional parameters, so four or five elements are
  // accepted and three or six are not.
  const Case cases[] = {
      {binding_text(R"("generation":"g","environment_id":"e","phase":"active")"), true},
      {binding_text(R"("generation":"g","environment_id":"e","phase":"active","parameters":null)"),
       false},
      {binding_text(
           R"("generation":"g","environment_id":"e","phase":"active","parameters":{"a":1})"),
       false},
      {binding_text(R"("generation":"g","environment_id":"e","phase":"Active")"), false},
      {binding_text(R"("generation":"g","environment_id":"e","phase":"paused")"), false},
      {binding_text(R"("generation":"g","environment_id":"e","phase":{"deleting":null})"), true},
      {binding_text(R"("generation":"g","environment_id":"e","phase":null)"), false},
      {binding_text(R"("generation":"g","environment_id":"e","phase":"active","owner":null)"),
       false},
      {binding_text(R"("generation":"g","generation":"g","environment_id":"e","phase":"active")"),
       false},
      {binding_text(R"("generation":null,"environment_id":"e","phase":"active")"), false},
      {binding_text(R"("environment_id":"e","phase":"active")"), false},
      {R"({"scope":{"tenant":"t","template":"n","version":"1"},"generation":"g","environment_id":"e","phase":"active"})",
       false},
      {std::string("[") + std::string(kScope) + R"(,"g","e","active"])", true},
      {std::string("[") + std::string(kScope) + R"(,"g","e","active",{"a":"b"}])", true},
      {std::string("[") + std::string(kScope) + R"(,"g","e","active",{},1])", false},
      {std::string("[") + std::string(kScope) + R"(,"g","e"])", false},
  };
  for (const auto& c : cases) {
    auto got = read_binding(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text << (got ? "" : ": " + got.error().display());
  }
  // A phase may also be an object with the phase name as key and null as value.
  auto deleting = read_binding(
      binding_text(R"("generation":"g","environment_id":"e","phase":{"deleting":null})"));
  EXPECT_EQ(deleting->phase, BindingPhase::Deleting);
  auto twice = read_binding(binding_text(
      R"("generation":"g","environment_id":"e","phase":"active","parameters":{"workspace":"a","workspace":"b"})"));
  ASSERT_TRUE(twice);
  // A repeated key inside parameters is accepted and the last value wins, unlike a repeated member
  // of the binding itself, which the table refuses.
  EXPECT_EQ(twice->parameters.at("workspace"), "b");
  auto short_array = read_binding(std::string("[") + std::string(kScope) + R"(,"g","e"])");
  // The message speaks of five elements even though four are enough.
  EXPECT_NE(short_array.error().message().find("struct AgentBinding with 5 elements"),
            std::string::npos);
  auto phase = read_binding(binding_text(R"("generation":"g","environment_id":"e","phase":"x")"));
  EXPECT_NE(phase.error().message().find("`active` or `deleting`"), std::string::npos);
  // The tree reader must be as strict about unknown members as the text reader.
  EXPECT_FALSE(binding_from_value(nlohmann::json::parse(
      binding_text(R"("generation":"g","environment_id":"e","phase":"active","x":1)"))));
}

}  // namespace
}  // namespace qor::agent

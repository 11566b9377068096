/*
 * Parses JSON text into a DOM while enforcing rules the library's own DOM parser does not: no
 * repeated keys and a nesting limit. The parser drives the builder with events; scalars and
 * containers are attached to the innermost open container, which sits on top of a stack. A
 * callback that returns false stops the parse, and its reason becomes the returned error.
 */
#include "process/strict_json.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace qor::process {
namespace {

using json = nlohmann::json;

// Builds the DOM from SAX events, refusing repeated keys and deep nesting.
class StrictBuilder final : public nlohmann::json_sax<json> {
 public:
  explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& k) override {
    json& obj = *stack_.back();
    // Checked here because storing the value later would not replace or report an existing key.
    if (obj.contains(k)) return fail(fmt::format("duplicate field `{}`", k));
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Keeps the first reason; the false result is what makes the parser stop.
  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  // Stores a value as the root, an array element or the member named by pending_key_, and returns
  // its address. Addresses on the stack stay valid because only the innermost container grows: an
  // array may move its elements when it reallocates, but by then those elements have been closed
  // and popped.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    auto [it, inserted] = parent.emplace(std::move(pending_key_), std::move(v));
    (void)inserted;
    return &*it;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json&& container) {
    // Counts open containers, not scalars. With a limit of 2, "[[1]]" passes, while the third
    // bracket of "[[[1]]]" gives 2 + 1 > 2 and fails.
    if (stack_.size() + 1 > max_depth_) return fail("recursion limit exceeded");
    stack_.push_back(place(std::move(container)));
    return true;
  }

  std::size_t max_depth_;
  json root_;
  std::vector<json*> stack_;
  std::string pending_key_;
  std::string error_;
};

}  // namespace

std::expected<json, std::string> parse_strict_json(std::string_view text, std::size_t max_depth) {
  // The DOM parser skips a leading byte-order mark; a JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value"));
  StrictBuilder builder(max_depth);
  // Strict mode also refuses anything but white space after the value.
  const bool ok = json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true);
  if (!ok) {
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return builder.take();
}

}  // namespace qor::process

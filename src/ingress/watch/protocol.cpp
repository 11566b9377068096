#include "ingress/watch/protocol.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "json/reader.hpp"
#include "json/schema.hpp"
#include "json/writer.hpp"

namespace qor::ingress::watch {

namespace {

json::Status read_ref(json::Reader& r, WatchCommandRef& out) {
  static const json::Struct<WatchCommandRef> kRef{
      "WatchCommandRef",
      json::UnknownKeys::Skip,
      {json::required("environmentId", &WatchCommandRef::environment_id),
       json::required("commandId", &WatchCommandRef::command_id)}};
  return kRef.read(r, out);
}

struct RefList {
  json::Status operator()(json::Reader& r, std::vector<WatchCommandRef>& out) const {
    if (auto s = json::detail::begin(r, json::TokenKind::BeginArray, "a sequence"); !s) return s;
    out.clear();
    for (;;) {
      auto done = json::detail::at_end(r, json::TokenKind::EndArray);
      if (!done) return std::unexpected(std::move(done.error()));
      if (*done) return {};
      WatchCommandRef ref;
      if (auto s = read_ref(r, ref); !s) return s;
      out.push_back(std::move(ref));
    }
  }
};

const json::Struct<ExternalWatchRequest>& request_reader() {
  static const json::Struct<ExternalWatchRequest> kRequest{
      "ExternalWatchRequest",
      json::UnknownKeys::Skip,
      {json::optional("protocolVersion", &ExternalWatchRequest::protocol_version),
       json::required("op", &ExternalWatchRequest::op),
       json::defaulted("commands", &ExternalWatchRequest::commands, RefList{})}};
  return kRequest;
}

}  // namespace

std::expected<ExternalWatchRequest, std::string> read_client_frame(std::string_view text) {
  auto parsed = json::parse<ExternalWatchRequest>(text, request_reader());
  if (!parsed) return std::unexpected(parsed.error().display());
  return std::move(*parsed);
}

WatchState WatchState::rejected(WatchCommandRef reference, std::string error) {
  WatchState s;
  s.environment_id = std::move(reference.environment_id);
  s.command_id = std::move(reference.command_id);
  s.status = std::string(kRejected);
  s.error = std::move(error);
  return s;
}

bool retryable(const pipeline::IngressOpenError& error) {
  using pipeline::IngressOpenError;
  using pipeline::StreamError;
  using routing::ResolveError;
  struct Visitor {
    bool operator()(const ResolveError& e) const {
      return e.kind == ResolveError::Kind::NotReady || e.kind == ResolveError::Kind::Unavailable ||
             e.kind == ResolveError::Kind::Resuming;
    }
    bool operator()(const auth::AuthError&) const { return false; }
    bool operator()(const IngressOpenError::TenantNotAuthorized&) const { return false; }
    bool operator()(const IngressOpenError::Draining&) const { return true; }
    bool operator()(const IngressOpenError::RouteChanged&) const { return true; }
    bool operator()(const StreamError& e) const {
      return e.kind != StreamError::Kind::PermissionDenied &&
             e.kind != StreamError::Kind::InvalidData;
    }
  };
  return std::visit(Visitor{}, error.error);
}

WatchState WatchState::subscription_failure(WatchCommandRef reference,
                                            pipeline::IngressOpenError error) {
  WatchState s = rejected(std::move(reference), error.display());
  if (retryable(error)) s.status = std::string(kReconnect);
  return s;
}

WatchState WatchState::with_environment(WatchState state, std::string environment_id) {
  state.environment_id = std::move(environment_id);
  return state;
}

WatchState WatchState::reconnect(std::string environment_id, std::string command_id) {
  WatchState s;
  s.environment_id = std::move(environment_id);
  s.command_id = std::move(command_id);
  s.status = std::string(kReconnect);
  return s;
}

std::string state_prefix(std::string_view environment_id) {
  std::string out = R"({"op":"state")";
  if (!environment_id.empty()) {
    out += R"(,"environmentId":)";
    json::append_string(out, environment_id);
  }
  return out;
}

void append_state_members(std::string& out, const WatchState& state) {
  out += R"(,"commandId":)";
  json::append_string(out, state.command_id);
  out += R"(,"status":)";
  json::append_string(out, state.status);
  out += R"(,"stateVersion":)";
  char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), state.state_version);
  out.append(digits, written.ptr);
  if (state.error) {
    out += R"(,"error":)";
    json::append_string(out, *state.error);
  }
  out += '}';
}

std::string encode_state(const WatchState& state) {
  std::string out = state_prefix(state.environment_id);
  append_state_members(out, state);
  return out;
}

std::string ready_frame() {
  return R"({"capabilities":["multiplexed-command-watch","environment-downstream-aggregation"],)"
         R"("op":"ready","protocolVersion":1})";
}

std::string upstream_request(std::string_view op, std::string_view command_id) {
  std::string out = R"({"commandIds":[)";
  json::append_string(out, command_id);
  out += R"(],"op":)";
  json::append_string(out, op);
  out += '}';
  return out;
}

namespace {

// A daemon state read straight from its text: the whole text must be one
// JSON value (nlohmann's own grammar, as json::parse_value reads it, and no
// deeper than its depth limit), but only three members of a top-level object
// are kept, each by its last occurrence; no document is built. Every state
// of every environment passes through here, on its link's reader.
class UpstreamStateReader {
 public:
  using Json = nlohmann::json;

  UpstreamStateReader() { state_.status = std::string(kNotFound); }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }  // negative: 0
  bool number_unsigned(Json::number_unsigned_t v) {
    if (member() == Member::Version) state_.state_version = v;
    return scalar();
  }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(); }
  bool string(Json::string_t& v) {
    if (member() == Member::Command) state_.command_id = std::move(v);
    if (member() == Member::Status) state_.status = std::move(v);
    return scalar();
  }
  bool binary(Json::binary_t&) { return false; }  // never produced by JSON text
  bool start_object(std::size_t) {
    if (depth_ == 0) root_object_ = true;
    return open();
  }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    member_ = Member::None;
    if (depth_ != 1 || !root_object_) return true;
    // A repeated member counts by its last value: its earlier one goes.
    if (k == "commandId") {
      member_ = Member::Command;
      state_.command_id.clear();
    } else if (k == "status") {
      member_ = Member::Status;
      state_.status = std::string(kNotFound);
    } else if (k == "stateVersion") {
      member_ = Member::Version;
      state_.state_version = 0;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::optional<WatchState> read(std::string_view text) && {
    // The library's reader takes a NUL byte for the end of the text and
    // would read `{...}\0anything` as the object before it; JSON text has
    // no NUL byte (not even inside a string), so such a frame is not JSON.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const bool ok = Json::sax_parse(text.begin(), text.end(), this, Json::input_format_t::json,
                                    /*strict=*/true);
    if (!ok) return std::nullopt;
    return std::move(state_);
  }

 private:
  enum class Member : std::uint8_t { None, Command, Status, Version };

  Member member() const { return depth_ == 1 && root_object_ ? member_ : Member::None; }
  bool scalar() {
    member_ = Member::None;
    return true;
  }
  bool open() {
    member_ = Member::None;  // a container is not a value of the three
    if (depth_ >= kMaxDepth) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  static constexpr std::size_t kMaxDepth = qor::json::Options{}.max_depth;
  WatchState state_;
  std::size_t depth_ = 0;
  bool root_object_ = false;
  Member member_ = Member::None;
};

// The daemon's usual frame, read in one pass over its bytes: a flat object
// whose keys and string values are printable ASCII without escapes and whose
// other values are numbers, true, false or null. It gives what the reader
// above gives for such a text; for any other text (an escape, a byte past
// ASCII, a nested value, a byte order mark, a syntax error) it gives up
// (nullopt) and the reader above decides, so that every other text is read
// by one grammar alone.
class FlatStateScanner {
 public:
  explicit FlatStateScanner(std::string_view text)
      : at_(text.data()), end_(text.data() + text.size()) {}

  std::optional<WatchState> scan() && {
    // The last value of each of the three members; a value of another type
    // (or none) gives the default.
    std::string_view command;
    std::string_view status = kNotFound;
    std::uint64_t version = 0;
    skip_space();
    if (!take('{')) return std::nullopt;
    skip_space();
    if (!take('}')) {
      for (;;) {
        std::string_view key;
        if (!string(key)) return std::nullopt;
        skip_space();
        if (!take(':')) return std::nullopt;
        skip_space();
        if (at_ == end_) return std::nullopt;
        const Member member = member_of(key);
        if (*at_ == '"') {
          std::string_view value;
          if (!string(value)) return std::nullopt;
          if (member == Member::Command) command = value;
          if (member == Member::Status) status = value;
          if (member == Member::Version) version = 0;
        } else {
          if (!other_value(member == Member::Version ? &version : nullptr)) return std::nullopt;
          if (member == Member::Command) command = {};
          if (member == Member::Status) status = kNotFound;
        }
        skip_space();
        if (take(',')) {
          skip_space();
          continue;
        }
        if (take('}')) break;
        return std::nullopt;
      }
    }
    skip_space();
    if (at_ != end_) return std::nullopt;
    WatchState state;
    state.command_id.assign(command);
    state.status.assign(status);
    state.state_version = version;
    return state;
  }

 private:
  enum class Member : std::uint8_t { None, Command, Status, Version };
  // What a byte is inside a string: plain (printable ASCII, 0x20 to 0x7F,
  // but the two below), its closing quote, or a byte the scanner leaves to
  // the full reader (an escape, a control byte, a byte past ASCII).
  enum : std::uint8_t { kPlain, kQuote, kOther };
  static constexpr std::array<std::uint8_t, 256> kClass = [] {
    std::array<std::uint8_t, 256> c{};
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = i >= 0x20 && i <= 0x7F ? kPlain : kOther;
    c['"'] = kQuote;
    c['\\'] = kOther;
    return c;
  }();

  // By length first, then a comparison of known length (no library call).
  static Member member_of(std::string_view key) {
    switch (key.size()) {
      case 9:
        return std::memcmp(key.data(), "commandId", 9) == 0 ? Member::Command : Member::None;
      case 6:
        return std::memcmp(key.data(), "status", 6) == 0 ? Member::Status : Member::None;
      case 12:
        return std::memcmp(key.data(), "stateVersion", 12) == 0 ? Member::Version : Member::None;
      default:
        return Member::None;
    }
  }
  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }
  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const char* begin = at_;
    while (at_ != end_ && kClass[static_cast<unsigned char>(*at_)] == kPlain) ++at_;
    if (at_ == end_ || *at_ != '"') return false;
    out = std::string_view(begin, static_cast<std::size_t>(at_ - begin));
    ++at_;
    return true;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() ||
        std::string_view(at_, word.size()) != word) {
      return false;
    }
    at_ += word.size();
    return true;
  }
  // A value other than a string: true, false, null or a number as JSON
  // writes it. `version`, when given, is set to the number when it is a
  // plain non-negative integer that fits 64 bits (the only kind a version
  // takes), else to 0.
  bool other_value(std::uint64_t* version) {
    if (version != nullptr) *version = 0;
    switch (*at_) {
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        break;
    }
    const char* begin = at_;
    const bool negative = take('-');
    if (at_ == end_) return false;
    if (*at_ == '0') {
      ++at_;
    } else if (*at_ >= '1' && *at_ <= '9') {
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    } else {
      return false;
    }
    const char* integer_end = at_;
    bool fraction = false;
    if (take('.')) {
      fraction = true;
      if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      fraction = true;
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    }
    if (negative || fraction || version == nullptr) return true;
    std::uint64_t v = 0;
    for (const char* p = begin; p != integer_end; ++p) {
      const auto digit = static_cast<std::uint64_t>(*p - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return true;  // a float
      v = v * 10 + digit;
    }
    *version = v;
    return true;
  }

  const char* at_;
  const char* end_;
};

}  // namespace

std::optional<WatchState> read_upstream_state(std::string_view text) {
  if (auto flat = FlatStateScanner(text).scan()) return flat;
  return UpstreamStateReader().read(text);
}

}  // namespace qor::ingress::watch

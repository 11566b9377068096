#pragma once
// Strict JSON reading.
//
// Text is tokenized once by nlohmann's SAX parser into a flat token tape (no
// DOM, so a repeated key is still visible), and typed readers pull tokens from
// the tape through a `Reader`. A syntax error, a nesting limit breach or
// trailing data becomes a failure token at the place where it occurred, so the
// first problem in document order wins, whether it is a syntax or a type
// problem. The same readers run over an already parsed `nlohmann::json` value
// (the "value reader"): its diagnostics carry no position.
//
// Messages follow one convention throughout, e.g.
//   invalid type: string, expected u32 at line 1 column 9
//   invalid value: integer, expected u16
//   missing field `kind`          duplicate field `kind`
//   unknown field `x`, expected one of `a`, `b`, `c`
//   unknown variant, expected `a` or `b`
//   invalid length 2, expected struct X with 3 elements
//   trailing characters          recursion limit exceeded
// with " at line L column C" appended when the text reader knows the place.
// They name a value's kind and place, never the value: what is read may be a
// secret in the wrong place. Keys are places and are named.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::json {

// A reader failure: the message and, for text input, where it happened.
class ParseError {
 public:
  explicit ParseError(std::string message, std::size_t line = 0, std::size_t column = 0)
      : message_(std::move(message)), line_(line), column_(column) {}

  // The message without the position.
  const std::string& message() const { return message_; }
  // 1-based line; 0 when the reader has no position (value reader).
  std::size_t line() const { return line_; }
  // Bytes of the line up to and including the place of the fault.
  std::size_t column() const { return column_; }
  // "{message} at line L column C", or the message alone without a position.
  std::string display() const;

  bool operator==(const ParseError&) const = default;

 private:
  std::string message_;
  std::size_t line_;
  std::size_t column_;
};

template <class T>
using Result = std::expected<T, ParseError>;
using Status = std::expected<void, ParseError>;

struct Options {
  // Deepest nesting of arrays and objects accepted; one more level fails with
  // "recursion limit exceeded".
  std::size_t max_depth = 128;
};

enum class TokenKind : std::uint8_t {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,
  String,
  Bool,
  Null,
  Unsigned,  // a non-negative integer
  Signed,    // a negative integer
  Float,     // a number with a fraction or an exponent, "-0", or beyond 64 bits
  End,       // end of input after the value
  Fail,      // a syntax error or a limit breach; the tape ends here
};

struct Token {
  TokenKind kind = TokenKind::End;
  bool flag = false;         // Bool: the value
  std::uint32_t length = 0;  // Key, String: bytes in the tape's text store
  std::size_t end = kNoPos;  // byte offset just after the token in the source text
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
    std::size_t offset;  // Key, String: offset in the text store; Fail: error index
  };

  static constexpr std::size_t kNoPos = static_cast<std::size_t>(-1);
  Token() : u(0) {}
};

// The tokens of one JSON document. Keeps a view of the source text (text
// input) for positions: the text must outlive the tape.
class Tape {
 public:
  // Tokenizes `text`: exactly one value with only spaces, tabs, CRs and LFs
  // around it.
  static Tape from_text(std::string_view text, const Options& options = {});
  // Tokenizes a parsed value (no positions; nesting is bounded all the same).
  static Tape from_value(const nlohmann::json& value, const Options& options = {});

  const std::vector<Token>& tokens() const { return tokens_; }
  std::string_view string(const Token& token) const {
    return std::string_view(strings_).substr(token.offset, token.length);
  }
  const ParseError& failure(const Token& token) const { return failures_[token.offset]; }
  // True for text input, whose diagnostics carry positions.
  bool positional() const { return positional_; }
  std::string_view source() const { return source_; }

 private:
  friend class TapeBuilder;
  std::vector<Token> tokens_;
  std::string strings_;
  std::vector<ParseError> failures_;
  std::string_view source_;
  bool positional_ = false;
};

// Where a diagnostic points, relative to a token.
enum class At : std::uint8_t {
  After,   // just past the token (scalars, keys, closing brackets)
  Before,  // just before the token (an opening bracket that was not entered)
  Start,   // on the token's first character (trailing content)
};

// The pull cursor that typed readers use.
class Reader {
 public:
  explicit Reader(const Tape& tape) : tape_(&tape) {}

  // The next token without consuming it; a failure token gives its error.
  [[nodiscard]] Result<const Token*> peek() const;
  // Consumes and returns the next token; a failure token gives its error.
  [[nodiscard]] Result<const Token*> next();
  // Skips one complete value.
  [[nodiscard]] Status skip();
  // After the top-level value: succeeds only at the end of the input.
  [[nodiscard]] Status finish();

  std::string_view string(const Token& token) const { return tape_->string(token); }
  bool positional() const { return tape_->positional(); }

  // Diagnostics placed at `token` (which must come from this reader).
  ParseError error(std::string message, const Token& token, At at = At::After) const;
  // "invalid type: {what the token is}, expected {expected}"
  ParseError invalid_type(const Token& token, std::string_view expected) const;
  // "invalid value: {what the token is}, expected {expected}"
  ParseError invalid_value(const Token& token, std::string_view expected) const;
  // "invalid length {length}, expected {expected}"
  ParseError invalid_length(std::size_t length, std::string_view expected,
                            const Token& token) const;
  // What a token is, for diagnostics: "integer `5`", "string \"x\"", "map", ...
  std::string describe(const Token& token) const;

 private:
  std::size_t index_of(const Token& token) const;

  const Tape* tape_;
  std::size_t pos_ = 0;
};

// Readers of plain values. Each consumes exactly one value.
[[nodiscard]] Status read_json(Reader& r, bool& out);
[[nodiscard]] Status read_json(Reader& r, std::string& out);
[[nodiscard]] Status read_json(Reader& r, std::uint64_t& out);  // expected "u64"
[[nodiscard]] Status read_json(Reader& r, std::uint32_t& out);  // expected "u32"
[[nodiscard]] Status read_json(Reader& r, std::uint16_t& out);  // expected "u16"
[[nodiscard]] Status read_json(Reader& r, std::uint8_t& out);   // expected "u8"
[[nodiscard]] Status read_json(Reader& r, std::int64_t& out);   // expected "i64"
[[nodiscard]] Status read_json(Reader& r, std::int32_t& out);   // expected "i32"
// Any JSON value (objects keep the last of repeated keys).
[[nodiscard]] Status read_json(Reader& r, nlohmann::json& out);

// A JSON integer (never a float, never a string) in [0, max]; `name` is the
// expectation in messages ("u64", "usize", ...).
[[nodiscard]] Status read_unsigned(Reader& r, std::uint64_t& out, std::uint64_t max,
                                   std::string_view name);
[[nodiscard]] Status read_signed(Reader& r, std::int64_t& out, std::int64_t min, std::int64_t max,
                                 std::string_view name);
// An unsigned machine-size integer (expectation "usize").
[[nodiscard]] Status read_usize(Reader& r, std::uint64_t& out);

// null gives nullopt; anything else is read as T.
template <class T>
[[nodiscard]] Status read_json(Reader& r, std::optional<T>& out);
// A JSON array of T ("a sequence").
template <class T>
[[nodiscard]] Status read_json(Reader& r, std::vector<T>& out);
// A JSON object of T by key ("a map"); a repeated key keeps its last value.
template <class V>
[[nodiscard]] Status read_json(Reader& r, std::map<std::string, V>& out);

// One whole document as a generic value, exactly as nlohmann's own parser
// builds it (a repeated key keeps its last value, "-0" is the integer 0, a
// leading byte order mark is skipped), but never deeper than
// `options.max_depth`: the nesting is checked while the text is read, so no
// deeper value is ever built. Use it for every JSON text of outside origin
// that is kept as a value; the copy, comparison, dump and destructor of a
// value recurse once per level. Failures are the syntax messages of the typed
// readers, or "recursion limit exceeded", with their position.
[[nodiscard]] Result<nlohmann::json> parse_value(std::string_view text,
                                                 const Options& options = {});

// Reads one whole document with `read(Reader&, T&)`, starting from `T{}`.
// Nothing of a partly read value is returned.
template <class T, class F>
[[nodiscard]] Result<T> parse(std::string_view text, const F& read, const Options& options = {});
template <class T>
[[nodiscard]] Result<T> parse(std::string_view text, const Options& options = {});
// The same over a parsed value: no positions, no repeated keys possible, and
// an array longer than a struct is an invalid length.
template <class T, class F>
[[nodiscard]] Result<T> from_value(const nlohmann::json& value, const F& read,
                                   const Options& options = {});
template <class T>
[[nodiscard]] Result<T> from_value(const nlohmann::json& value, const Options& options = {});

// ---------------------------------------------------------------------------

namespace detail {
// Begins a sequence or a map: consumes the opening bracket or fails with an
// invalid type naming `expected`.
[[nodiscard]] Status begin(Reader& r, TokenKind open, std::string_view expected);
// True (and consumed) when the next token closes the sequence or map.
[[nodiscard]] Result<bool> at_end(Reader& r, TokenKind close);
[[nodiscard]] Result<std::string> next_key(Reader& r);  // inside a map, the token is a Key
}  // namespace detail

template <class T>
[[nodiscard]] Status read_json(Reader& r, std::optional<T>& out) {
  auto t = r.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  if ((*t)->kind == TokenKind::Null) {
    (void)r.next();
    out.reset();
    return {};
  }
  T value{};
  if (auto s = read_json(r, value); !s) return s;
  out = std::move(value);
  return {};
}

template <class T>
[[nodiscard]] Status read_json(Reader& r, std::vector<T>& out) {
  if (auto s = detail::begin(r, TokenKind::BeginArray, "a sequence"); !s) return s;
  out.clear();
  for (;;) {
    auto done = detail::at_end(r, TokenKind::EndArray);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return {};
    T value{};
    if (auto s = read_json(r, value); !s) return s;
    out.push_back(std::move(value));
  }
}

template <class V>
[[nodiscard]] Status read_json(Reader& r, std::map<std::string, V>& out) {
  if (auto s = detail::begin(r, TokenKind::BeginObject, "a map"); !s) return s;
  out.clear();
  for (;;) {
    auto done = detail::at_end(r, TokenKind::EndObject);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return {};
    auto key = detail::next_key(r);
    if (!key) return std::unexpected(std::move(key.error()));
    V value{};
    if (auto s = read_json(r, value); !s) return s;
    out.insert_or_assign(std::move(*key), std::move(value));
  }
}

namespace detail {
template <class T, class F>
[[nodiscard]] Result<T> run(const Tape& tape, const F& read) {
  Reader r(tape);
  T value{};
  if (auto s = read(r, value); !s) return std::unexpected(std::move(s.error()));
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return value;
}
struct Plain {
  template <class T>
  [[nodiscard]] Status operator()(Reader& r, T& out) const {
    return read_json(r, out);
  }
};
}  // namespace detail

template <class T, class F>
[[nodiscard]] Result<T> parse(std::string_view text, const F& read, const Options& options) {
  return detail::run<T>(Tape::from_text(text, options), read);
}
template <class T>
[[nodiscard]] Result<T> parse(std::string_view text, const Options& options) {
  return parse<T>(text, detail::Plain{}, options);
}
template <class T, class F>
[[nodiscard]] Result<T> from_value(const nlohmann::json& value, const F& read,
                                   const Options& options) {
  return detail::run<T>(Tape::from_value(value, options), read);
}
template <class T>
[[nodiscard]] Result<T> from_value(const nlohmann::json& value, const Options& options) {
  return from_value<T>(value, detail::Plain{}, options);
}

}  // namespace qor::json

/*
 * Turns JSON text, or an already parsed nlohmann value, into a flat tape of tokens, and reads
 * typed values back from that tape one token at a time. TapeBuilder fills the tape from nlohmann's
 * SAX events or by walking a value; a fault becomes a Fail token at the end, so the caller meets
 * it only when Reader gets there. The lexer's position reaches the builders through a cursor that
 * CountingIterator updates, and token ends recorded from it let Reader::error compute a line and
 * column later. ValueBuilder takes the same events straight to a generic value, without a tape.
 */
#include "json/reader.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "json/writer.hpp"

namespace qor::json {

std::string ParseError::display() const {
  if (line_ == 0) return message_;
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

namespace {

// The column starts at 0 because it counts bytes already passed on the line, not the next byte to
// read.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Line and column of the bytes before `index`: the column counts the bytes of
// the last line, so it is the 1-based column of the byte at index - 1.
Position position_of(std::string_view text, std::size_t index) {
  Position p;
  // Callers may pass an offset past the end, such as a lexer position that counted the end of
  // input; it is clamped to the end of the text.
  index = std::min(index, text.size());
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

// Exactly the four whitespace bytes of the JSON grammar. std::isspace would also accept vertical
// tab and form feed, and so hide trailing garbage.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An input iterator for nlohmann's lexer that publishes how far it has read,
// so that each SAX event knows where its token ends.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The begin and end iterators, and their copies, share one cursor. Only an increment writes to
  // it, so constructing or copying an iterator leaves the published position alone.
  CountingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  // The cursor ends up one past the character just read, which is the convention for token ends
  // throughout the tape.
  CountingIterator& operator++() {
    ++p_;
    *cursor_ = p_;
    return *this;
  }
  // Goes through the prefix form so that the cursor is published here as well.
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  const char** cursor_;
};

// Where a number that starts after `from` ends. The lexer has read one
// character past it (unless the input ended), so scan the number's grammar
// from its start: after the previous token's end, a separator and whitespace.
std::size_t number_end(std::string_view text, std::size_t from) {
  // In "[1, -2.5e3]" the 1 ends at offset 2. Scanning from there skips the comma and the space,
  // takes '-' at 4 and the digits, point and exponent, and returns 10, the offset of ']'. Nothing
  // is validated, because the lexer has already accepted the number.
  const auto n = text.size();
  auto digit = [&](std::size_t i) { return i < n && text[i] >= '0' && text[i] <= '9'; };
  std::size_t i = from;
  while (i < n && (is_space(text[i]) || text[i] == ',' || text[i] == ':')) ++i;
  if (i < n && text[i] == '-') ++i;
  // A leading zero is a whole integer part in JSON. In "01" the number therefore ends at 1, and
  // the second digit is later reported as trailing characters at column 2.
  if (i < n && text[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && text[i] == '.') {
    ++i;
    while (digit(i)) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    while (digit(i)) ++i;
  }
  return i;
}

// The reader-style text for nlohmann's syntax error `what`; `position` is just
// past the offending character.
std::string syntax_message(std::string_view text, std::string_view what, std::size_t position) {
  // The tests match the wording of nlohmann's messages, and their order matters. End of input
  // comes before the "while parsing" tests, because such a message also names its context. "object
  // key" and "object separator" come before plain "object", which both contain. A message that
  // matches nothing becomes "expected value".
  auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
  // A '}' where a key belongs, or a ']' where an element belongs, after a comma.
  auto after_comma = [&] {
    // For "[1, ]" the position is 5, so i starts at the ']' at offset 4, steps back over the
    // space, and finds the comma at offset 2.
    if (position == 0 || position > text.size()) return false;
    std::size_t i = position - 1;  // the offending character
    // In a key position only '}' can close the object after a comma; elsewhere the bracket looked
    // for is the array's ']'.
    if (text[i] != (has("object key") ? '}' : ']')) return false;
    while (i > 0 && is_space(text[i - 1])) --i;
    return i > 0 && text[i - 1] == ',';
  };
  if (has("missing closing quote")) return "EOF while parsing a string";
  if (has("unexpected end of input")) {
    if (has("while parsing object")) return "EOF while parsing an object";
    if (has("while parsing array")) return "EOF while parsing a list";
    return "EOF while parsing a value";
  }
  // The lexer reads a literal such as 1e999 as infinity, and the parser reports that as an
  // overflow instead of passing on a number.
  if (has("number overflow")) return "number out of range";
  if (has("control character")) {
    return "control character (\\u0000-\\u001F) found while parsing a string";
  }
  if (has("ill-formed UTF-8")) return "invalid unicode code point";
  if (has("must be followed by U+DC00")) return "lone leading surrogate in hex escape";
  if (has("must follow U+D800")) return "invalid unicode code point";
  if (has("after backslash") || has("4 hex digits")) return "invalid escape";
  if (has("invalid number")) return "invalid number";
  if (has("invalid literal")) return "expected value";
  if (after_comma()) return "trailing comma";
  if (has("while parsing object key")) return "key must be a string";
  if (has("while parsing object separator")) return "expected `:`";
  if (has("while parsing object")) return "expected `,` or `}`";
  if (has("while parsing array")) return "expected `,` or `]`";
  return "expected value";
}

}  // namespace

// Builds a tape from SAX events (text input) or from a parsed value.
class TapeBuilder {
 public:
  TapeBuilder(Tape& tape, std::string_view text, std::size_t max_depth)
      : tape_(tape), text_(text), max_depth_(max_depth), cursor_(text.data()) {}

  // --- nlohmann SAX interface -------------------------------------------
  bool null() { return push(TokenKind::Null, consumed()); }
  // Like the other handlers, returns true to let the parser go on; false would stop it.
  bool boolean(bool value) {
    Token t = make(TokenKind::Bool, consumed());
    t.flag = value;
    tape_.tokens_.push_back(t);
    return true;
  }
  // The end is computed before the token is pushed, because number_end() starts from the end of
  // the last token on the tape.
  bool number_integer(std::int64_t value) {
    Token t = make(TokenKind::Signed, number_end());
    if (value == 0) {
      // Only "-0" arrives here (non-negative integers come as unsigned): it
      // is not an integer of either sign, so it counts as a float.
      t.kind = TokenKind::Float;
      // The float keeps the minus sign, which an integer zero could not hold.
      t.f = -0.0;
    } else {
      t.i = value;
    }
    tape_.tokens_.push_back(t);
    return true;
  }
  bool number_unsigned(std::uint64_t value) {
    Token t = make(TokenKind::Unsigned, number_end());
    t.u = value;
    tape_.tokens_.push_back(t);
    return true;
  }
  // Integers that fit neither 64-bit type also arrive here, since the lexer falls back to a
  // double. 18446744073709551616 thus becomes a Float token, and the integer readers reject it as
  // a wrong type, not as out of range.
  bool number_float(double value, const std::string&) {
    Token t = make(TokenKind::Float, number_end());
    t.f = value;
    tape_.tokens_.push_back(t);
    return true;
  }
  // The text arrives with its escapes already decoded, so its length can differ from the span it
  // takes in the source.
  bool string(std::string& value) { return push_text(TokenKind::String, value, consumed()); }
  bool binary(nlohmann::json::binary_t&) { return false; }  // never produced by JSON text
  bool start_object(std::size_t) { return open(TokenKind::BeginObject, consumed()); }
  bool end_object() { return close(TokenKind::EndObject, consumed()); }
  bool start_array(std::size_t) { return open(TokenKind::BeginArray, consumed()); }
  bool end_array() { return close(TokenKind::EndArray, consumed()); }
  bool key(std::string& value) { return push_text(TokenKind::Key, value, consumed()); }
  // nlohmann passes its exception as an argument instead of throwing it. The message is translated
  // and put on the tape; errors at the end of input point at the end of the text.
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    const bool eof = what.find("unexpected end of input") != std::string_view::npos ||
                     what.find("missing closing quote") != std::string_view::npos;
    fail(syntax_message(text_, what, position), eof ? text_.size() : position);
    return false;
  }

  // --- driving ------------------------------------------------------------
  void run_text() {
    tape_.source_ = text_;
    // Set before anything can fail, because fail() computes a line and column only for a
    // positional tape.
    tape_.positional_ = true;
    if (text_.starts_with("\xEF\xBB\xBF")) {
      // nlohmann skips a byte order mark; a JSON text here never has one.
      fail("expected value", 1);
      return;
    }
    // About one token per eight bytes in typical documents.
    tape_.tokens_.reserve(text_.size() / 8 + 4);
    tape_.strings_.reserve(text_.size() / 2);
    const char* begin = text_.data();
    const char* end = begin + text_.size();
    // Non-strict parsing stops after the first complete value. What follows it is checked below,
    // so that it gets this reader's own message and position.
    const bool ok = nlohmann::json::sax_parse(CountingIterator(begin, &cursor_),
                                              CountingIterator(end, &cursor_), this,
                                              nlohmann::json::input_format_t::json,
                                              /*strict=*/false);
    // open() and parse_error() record a failure before they stop the parser. The fallback covers a
    // stop without one, so that the tape still ends in a Fail token.
    if (!ok || failed_) {
      if (!failed_) fail("EOF while parsing a value", text_.size());
      return;
    }
    // Starts from the last token's end and not from the cursor, which may be one character past a
    // top-level number. For "1 x" the scan goes from 1 over the space to 'x' at 2, and the error
    // lands on column 3.
    std::size_t i = tape_.tokens_.empty() ? 0 : tape_.tokens_.back().end;
    while (i < text_.size() && is_space(text_[i])) ++i;
    if (i < text_.size()) {
      fail("trailing characters", i + 1);
      return;
    }
    tape_.tokens_.push_back(make(TokenKind::End, text_.size()));
  }

  // When walk() returns false it has already put a Fail token on the tape, so End is added only
  // after success.
  void run_value(const nlohmann::json& value) {
    if (walk(value, 0)) tape_.tokens_.push_back(make(TokenKind::End, Token::kNoPos));
  }

 private:
  // Sets the kind and end only; the caller fills in the payload that belongs to the kind.
  static Token make(TokenKind kind, std::size_t end) {
    Token t;
    t.kind = kind;
    t.end = end;
    return t;
  }

  // The offset just past the last character the lexer read. That is the exact end of a literal,
  // string or bracket, which the lexer finishes without looking ahead; numbers use number_end()
  // instead.
  std::size_t consumed() const {
    return text_.empty() ? 0 : static_cast<std::size_t>(cursor_ - text_.data());
  }

  std::size_t number_end() const {
    return json::number_end(text_, tape_.tokens_.empty() ? 0 : tape_.tokens_.back().end);
  }

  bool push(TokenKind kind, std::size_t end) {
    tape_.tokens_.push_back(make(kind, end));
    return true;
  }

  // Keys and strings share one buffer, and a token refers to its text by offset and length, so the
  // buffer may move as it grows. After the key "id", the string "ab" gets offset 2 and length 2.
  bool push_text(TokenKind kind, std::string_view value, std::size_t end) {
    Token t = make(kind, end);
    t.offset = tape_.strings_.size();
    t.length = static_cast<std::uint32_t>(value.size());
    tape_.strings_.append(value);
    tape_.tokens_.push_back(t);
    return true;
  }

  bool open(TokenKind kind, std::size_t end) {
    // The depth counts the level being opened. With a limit of 2, "[[1]]" passes and "[[[" fails
    // at its third bracket, column 3.
    if (++depth_ > max_depth_) {
      // Points at the opening bracket that is one level too deep.
      fail("recursion limit exceeded", end);
      return false;
    }
    return push(kind, end);
  }

  bool close(TokenKind kind, std::size_t end) {
    // Cannot drop below zero, since the parser reports an end only for a container whose start it
    // reported.
    --depth_;
    return push(kind, end);
  }

  // A failure token that ends the tape; `index` is the offset just past the
  // faulty byte (text input) and is ignored for value input.
  void fail(std::string message, std::size_t index) {
    Token t = make(TokenKind::Fail, Token::kNoPos);
    // In a Fail token the offset is an index into failures_, not into the string buffer.
    t.offset = tape_.failures_.size();
    if (tape_.positional_) {
      const auto p = position_of(text_, index);
      tape_.failures_.emplace_back(std::move(message), p.line, p.column);
    } else {
      tape_.failures_.emplace_back(std::move(message));
    }
    tape_.tokens_.push_back(t);
    failed_ = true;
  }

  // Emits the same token order as text input: an opening token, then the members with each key
  // before its value, then the closing token. `depth` is the number of containers around `v`. A
  // false result passes straight up through the recursion, so nothing follows the Fail token.
  bool walk(const nlohmann::json& v, std::size_t depth) {
    using V = nlohmann::json::value_t;
    switch (v.type()) {
      case V::null:
        return push(TokenKind::Null, Token::kNoPos);
      case V::boolean: {
        Token t = make(TokenKind::Bool, Token::kNoPos);
        t.flag = v.get<bool>();
        tape_.tokens_.push_back(t);
        return true;
      }
      case V::number_integer: {
        const auto i = v.get<std::int64_t>();
        // A value built in code can hold a non-negative number as a signed integer. It is stored
        // as Unsigned, as the same number read from text would be, so readers may take a Signed
        // token to be negative.
        Token t = make(i < 0 ? TokenKind::Signed : TokenKind::Unsigned, Token::kNoPos);
        if (i < 0) {
          t.i = i;
        } else {
          t.u = static_cast<std::uint64_t>(i);
        }
        tape_.tokens_.push_back(t);
        return true;
      }
      case V::number_unsigned: {
        Token t = make(TokenKind::Unsigned, Token::kNoPos);
        t.u = v.get<std::uint64_t>();
        tape_.tokens_.push_back(t);
        return true;
      }
      case V::number_float: {
        Token t = make(TokenKind::Float, Token::kNoPos);
        t.f = v.get<double>();
        tape_.tokens_.push_back(t);
        return true;
      }
      case V::string:
        return push_text(TokenKind::String, v.get_ref<const std::string&>(), Token::kNoPos);
      case V::array:
      case V::object: {
        // The same limit as open() applies, and it also bounds the recursion of walk() itself.
        if (depth + 1 > max_depth_) {
          fail("recursion limit exceeded", 0);
          return false;
        }
        const bool object = v.is_object();
        push(object ? TokenKind::BeginObject : TokenKind::BeginArray, Token::kNoPos);
        for (auto it = v.begin(); it != v.end(); ++it) {
          // Only object iterators have a key; nlohmann throws when key() is called on an array
          // iterator.
          if (object) push_text(TokenKind::Key, it.key(), Token::kNoPos);
          if (!walk(it.value(), depth + 1)) return false;
        }
        return push(object ? TokenKind::EndObject : TokenKind::EndArray, Token::kNoPos);
      }
      case V::binary:
      case V::discarded:
        break;
    }
    // Reached by binary and discarded values, which JSON text cannot express.
    fail("invalid type: byte array, expected a JSON value", 0);
    return false;
  }

  Tape& tape_;
  std::string_view text_;
  std::size_t max_depth_;
  // Written through its address by the iterators while the parser runs, so the builder has to stay
  // in place until run_text() returns.
  const char* cursor_;
  // Used by the SAX events only; walk() carries its depth as a parameter.
  std::size_t depth_ = 0;
  bool failed_ = false;
};

// Returns a tape even for malformed text. The error is on the tape and comes out of Reader::peek()
// once the tokens before it have been read.
Tape Tape::from_text(std::string_view text, const Options& options) {
  Tape tape;
  TapeBuilder builder(tape, text, options.max_depth);
  builder.run_text();
  return tape;
}

// The builder gets no text and the tokens get no offsets, so errors from such a tape carry a
// message without a place.
Tape Tape::from_value(const nlohmann::json& value, const Options& options) {
  Tape tape;
  TapeBuilder builder(tape, {}, options.max_depth);
  builder.run_value(value);
  return tape;
}

namespace {

// Builds a generic value from SAX events the way nlohmann's own DOM parser
// does, refusing to open a level beyond the limit.
class ValueBuilder {
 public:
  ValueBuilder(nlohmann::json& root, std::string_view text, std::size_t max_depth)
      : root_(root), text_(text), max_depth_(max_depth), cursor_(text.data()) {}

  bool null() { return value(nullptr, consumed()); }
  bool boolean(bool v) { return value(v, consumed()); }
  // end_ still holds the previous token's end here, which is where the scan for this number must
  // begin. As in nlohmann's own parser, -0 becomes the integer 0, while the tape stores it as a
  // float.
  bool number_integer(std::int64_t v) { return value(v, json::number_end(text_, end_)); }
  bool number_unsigned(std::uint64_t v) { return value(v, json::number_end(text_, end_)); }
  bool number_float(double v, const std::string&) {
    return value(v, json::number_end(text_, end_));
  }
  bool string(std::string& v) { return value(std::move(v), consumed()); }
  bool binary(nlohmann::json::binary_t&) { return false; }  // never produced by JSON text
  bool start_object(std::size_t) { return open(nlohmann::json::object()); }
  bool start_array(std::size_t) { return open(nlohmann::json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    // The member is created, or found again if the key is a duplicate, before its value is known.
    // The value then overwrites it, so the last duplicate wins.
    element_ = &(*stack_.back())[std::move(k)];
    end_ = consumed();
    return true;
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    const bool eof = what.find("unexpected end of input") != std::string_view::npos ||
                     what.find("missing closing quote") != std::string_view::npos;
    fail(syntax_message(text_, what, position), eof ? text_.size() : position);
    return false;
  }

  Result<nlohmann::json> run() {
    const char* begin = text_.data();
    const char* end = begin + text_.size();
    const bool ok = nlohmann::json::sax_parse(CountingIterator(begin, &cursor_),
                                              CountingIterator(end, &cursor_), this,
                                              nlohmann::json::input_format_t::json,
                                              /*strict=*/false);
    if (!ok || failure_) {
      if (!failure_) fail("EOF while parsing a value", text_.size());
      return std::unexpected(std::move(*failure_));
    }
    // end_ is used instead of the cursor, which may already be past a top-level number.
    std::size_t i = end_;
    while (i < text_.size() && is_space(text_[i])) ++i;
    if (i < text_.size()) {
      fail("trailing characters", i + 1);
      return std::unexpected(std::move(*failure_));
    }
    return std::move(root_);
  }

 private:
  std::size_t consumed() const {
    return text_.empty() ? 0 : static_cast<std::size_t>(cursor_ - text_.data());
  }

  // Places a complete value: the root, the next element of the innermost
  // array, or the member whose key came last.
  template <class V>
  nlohmann::json* place(V&& v) {
    // Returns the address of the stored value, so that open() can go on filling a container where
    // it lies.
    if (stack_.empty()) {
      root_ = nlohmann::json(std::forward<V>(v));
      return &root_;
    }
    // Appending may move the array's elements, but the stack then holds no pointer to them: a
    // nested container is popped before its parent receives the next element.
    if (stack_.back()->is_array()) {
      stack_.back()->emplace_back(std::forward<V>(v));
      return &stack_.back()->back();
    }
    *element_ = nlohmann::json(std::forward<V>(v));
    return element_;
  }

  template <class V>
  bool value(V&& v, std::size_t end) {
    place(std::forward<V>(v));
    end_ = end;
    return true;
  }

  // The stack holds one entry per open container, so its size is the current depth. A limit of 0
  // still allows a lone scalar.
  bool open(nlohmann::json empty) {
    end_ = consumed();
    if (stack_.size() >= max_depth_) {
      // Points at the opening bracket that is one level too deep.
      fail("recursion limit exceeded", end_);
      return false;
    }
    stack_.push_back(place(std::move(empty)));
    return true;
  }

  // The container was filled in place, so closing it only makes its parent the innermost one
  // again.
  bool close() {
    stack_.pop_back();
    end_ = consumed();
    return true;
  }

  void fail(std::string message, std::size_t index) {
    const auto p = position_of(text_, index);
    failure_.emplace(std::move(message), p.line, p.column);
  }

  nlohmann::json& root_;
  std::string_view text_;
  std::size_t max_depth_;
  const char* cursor_;
  std::size_t end_ = 0;  // just past the last complete token
  std::vector<nlohmann::json*> stack_;
  // The member the next value goes into; place() uses it only while the innermost container is an
  // object, after key() has set it.
  nlohmann::json* element_ = nullptr;
  std::optional<ParseError> failure_;
};

}  // namespace

Result<nlohmann::json> parse_value(std::string_view text, const Options& options) {
  nlohmann::json root;
  // The builder writes into `root` by reference and moves it out on success, so `root` has to be
  // declared first and outlive it.
  ValueBuilder builder(root, text, options.max_depth);
  return builder.run();
}

// --- Reader -----------------------------------------------------------------

Result<const Token*> Reader::peek() const {
  // The builders end a tape with End or Fail, so it is never empty and the clamp makes any further
  // read see that last token again.
  const auto& tokens = tape_->tokens();
  const Token& t = tokens[std::min(pos_, tokens.size() - 1)];
  if (t.kind == TokenKind::Fail) return std::unexpected(tape_->failure(t));
  return &t;
}

Result<const Token*> Reader::next() {
  auto t = peek();
  if (t && (*t)->kind == TokenKind::End) {
    // A reader asked for more than the value holds; only a reader bug gets here.
    return std::unexpected(error("EOF while parsing a value", **t));
  }
  // The position moves only on success. A Fail or End token is therefore never passed, and each
  // later call reports the error again.
  if (t) ++pos_;
  return t;
}

Status Reader::skip() {
  // Call this where a value starts. A scalar leaves the depth at 0 and ends the loop after one
  // token. For {"a":[1]} the depth goes 1, 2, 1, 0, and the key inside keeps it above 0, so the
  // loop runs on to the value.
  std::size_t depth = 0;
  do {
    auto t = next();
    if (!t) return std::unexpected(std::move(t.error()));
    switch ((*t)->kind) {
      case TokenKind::BeginObject:
      case TokenKind::BeginArray:
        ++depth;
        break;
      case TokenKind::EndObject:
      case TokenKind::EndArray:
        --depth;
        break;
      case TokenKind::Key:
        continue;  // its value follows
      default:
        break;
    }
  } while (depth > 0);
  return {};
}

Status Reader::finish() {
  auto t = peek();
  if (!t) return std::unexpected(std::move(t.error()));
  // Only looks at the token, so a successful check can be repeated.
  if ((*t)->kind != TokenKind::End)
    return std::unexpected(error("trailing characters", **t, At::Start));
  return {};
}

// Works by address, so the token must be a reference into this tape's own array; a copy would give
// a meaningless index.
std::size_t Reader::index_of(const Token& token) const {
  return static_cast<std::size_t>(&token - tape_->tokens().data());
}

ParseError Reader::error(std::string message, const Token& token, At at) const {
  if (!tape_->positional()) return ParseError(std::move(message));
  const auto source = tape_->source();
  std::size_t index = token.end;
  // In {"a": [1]} the key ends at 4 and the '[' lies at 6. At::Start gives column 7, the bracket
  // itself, and At::Before gives column 6, the byte ahead of it. At::After uses the token's end,
  // which for a scalar is the column of its last byte.
  if (at != At::After || index == Token::kNoPos) {
    // The token's first byte: after the previous token, its separator and
    // any whitespace.
    const std::size_t k = index_of(token);
    // The first token has no predecessor, so the search for it begins at the start of the text.
    std::size_t start = k == 0 ? 0 : tape_->tokens()[k - 1].end;
    while (start < source.size() &&
           (is_space(source[start]) || source[start] == ',' || source[start] == ':')) {
      ++start;
    }
    index = at == At::Start ? start + 1 : start;
  }
  const auto p = position_of(source, index);
  return ParseError(std::move(message), p.line, p.column);
}

// The kind of a value, never the value itself: what a reader reads may be a
// secret (a password in a URL given where a number or an object belongs), and
// its messages reach standard error and the logs. The place is the position.
std::string Reader::describe(const Token& token) const {
  switch (token.kind) {
    case TokenKind::Unsigned:
    case TokenKind::Signed:
      return "integer";
    case TokenKind::Float:
      return "floating point";
    case TokenKind::Bool:
      return "boolean";
    case TokenKind::Key:
    case TokenKind::String:
      return "string";
    case TokenKind::Null:
      return "null";
    case TokenKind::BeginArray:
      return "sequence";
    case TokenKind::BeginObject:
      return "map";
    default:
      return "end of input";
  }
}

// A container is reported ahead of its opening bracket, because its token covers only that bracket
// and not the contents; a scalar is reported at its end.
static At where(const Token& token) {
  return token.kind == TokenKind::BeginArray || token.kind == TokenKind::BeginObject ? At::Before
                                                                                     : At::After;
}

// For a token of the wrong kind; invalid_value() is for the right kind with a value out of range.
ParseError Reader::invalid_type(const Token& token, std::string_view expected) const {
  return error(fmt::format("invalid type: {}, expected {}", describe(token), expected), token,
               where(token));
}

ParseError Reader::invalid_value(const Token& token, std::string_view expected) const {
  return error(fmt::format("invalid value: {}, expected {}", describe(token), expected), token,
               where(token));
}

ParseError Reader::invalid_length(std::size_t length, std::string_view expected,
                                  const Token& token) const {
  return error(fmt::format("invalid length {}, expected {}", length, expected), token);
}

// --- plain values -------------------------------------------------------------

Status read_unsigned(Reader& r, std::uint64_t& out, std::uint64_t max, std::string_view name) {
  // The token is consumed even when it is refused, and `out` is written only on success. With a
  // maximum of 255, both 256 and -1 are invalid values, while 1.0 is an invalid type because it is
  // a Float.
  auto t = r.next();
  if (!t) return std::unexpected(std::move(t.error()));
  const Token& tok = **t;
  switch (tok.kind) {
    case TokenKind::Unsigned:
      if (tok.u > max) return std::unexpected(r.invalid_value(tok, name));
      out = tok.u;
      return {};
    case TokenKind::Signed:
      return std::unexpected(r.invalid_value(tok, name));
    default:
      return std::unexpected(r.invalid_type(tok, name));
  }
}

Status read_signed(Reader& r, std::int64_t& out, std::int64_t min, std::int64_t max,
                   std::string_view name) {
  auto t = r.next();
  if (!t) return std::unexpected(std::move(t.error()));
  const Token& tok = **t;
  switch (tok.kind) {
    case TokenKind::Unsigned:
      // Compared as unsigned, since a token such as 2^63 does not fit a signed integer. This needs
      // `max` to be non-negative.
      if (tok.u > static_cast<std::uint64_t>(max)) {
        return std::unexpected(r.invalid_value(tok, name));
      }
      out = static_cast<std::int64_t>(tok.u);
      return {};
    case TokenKind::Signed:
      // Signed tokens are negative, so only the lower bound can be broken here.
      if (tok.i < min) return std::unexpected(r.invalid_value(tok, name));
      out = tok.i;
      return {};
    default:
      return std::unexpected(r.invalid_type(tok, name));
  }
}

namespace {
template <class U>
[[nodiscard]] Status read_unsigned_as(Reader& r, U& out, std::string_view name) {
  std::uint64_t v = 0;
  if (auto s = read_unsigned(r, v, std::numeric_limits<U>::max(), name); !s) return s;
  // The cast cannot lose bits, because the value was checked against the maximum of U.
  out = static_cast<U>(v);
  return {};
}
template <class I>
[[nodiscard]] Status read_signed_as(Reader& r, I& out, std::string_view name) {
  std::int64_t v = 0;
  if (auto s =
          read_signed(r, v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), name);
      !s) {
    return s;
  }
  out = static_cast<I>(v);
  return {};
}
}  // namespace

Status read_usize(Reader& r, std::uint64_t& out) {
  // The output is 64 bits wide but the limit is that of size_t, so a 32-bit platform refuses
  // larger numbers.
  return read_unsigned(r, out, std::numeric_limits<std::size_t>::max(), "usize");
}
Status read_json(Reader& r, std::uint64_t& out) { return read_unsigned_as(r, out, "u64"); }
Status read_json(Reader& r, std::uint32_t& out) { return read_unsigned_as(r, out, "u32"); }
Status read_json(Reader& r, std::uint16_t& out) { return read_unsigned_as(r, out, "u16"); }
Status read_json(Reader& r, std::uint8_t& out) { return read_unsigned_as(r, out, "u8"); }
Status read_json(Reader& r, std::int64_t& out) { return read_signed_as(r, out, "i64"); }
Status read_json(Reader& r, std::int32_t& out) { return read_signed_as(r, out, "i32"); }

Status read_json(Reader& r, bool& out) {
  auto t = r.next();
  if (!t) return std::unexpected(std::move(t.error()));
  if ((*t)->kind != TokenKind::Bool) return std::unexpected(r.invalid_type(**t, "a boolean"));
  out = (*t)->flag;
  return {};
}

Status read_json(Reader& r, std::string& out) {
  auto t = r.next();
  if (!t) return std::unexpected(std::move(t.error()));
  // A Key token is refused although it holds text too, so a reader that has lost its place does
  // not take a key for a value.
  if ((*t)->kind != TokenKind::String) return std::unexpected(r.invalid_type(**t, "a string"));
  out.assign(r.string(**t));
  return {};
}

// Rebuilds a generic value recursively; the recursion is no deeper than the limit the tape was
// built with. After a failure inside a container, `out` may hold the members read so far.
Status read_json(Reader& r, nlohmann::json& out) {
  auto t = r.next();
  if (!t) return std::unexpected(std::move(t.error()));
  const Token& tok = **t;
  switch (tok.kind) {
    case TokenKind::Null:
      out = nullptr;
      return {};
    case TokenKind::Bool:
      out = tok.flag;
      return {};
    case TokenKind::Unsigned:
      out = tok.u;
      return {};
    case TokenKind::Signed:
      out = tok.i;
      return {};
    case TokenKind::Float:
      out = tok.f;
      return {};
    case TokenKind::String:
      out = std::string(r.string(tok));
      return {};
    case TokenKind::BeginArray: {
      out = nlohmann::json::array();
      for (;;) {
        // The closing token is consumed when it is found, so on return the reader stands just
        // after the array.
        auto done = detail::at_end(r, TokenKind::EndArray);
        if (!done) return std::unexpected(std::move(done.error()));
        if (*done) return {};
        nlohmann::json element;
        if (auto s = read_json(r, element); !s) return s;
        out.push_back(std::move(element));
      }
    }
    case TokenKind::BeginObject: {
      out = nlohmann::json::object();
      for (;;) {
        auto done = detail::at_end(r, TokenKind::EndObject);
        if (!done) return std::unexpected(std::move(done.error()));
        if (*done) return {};
        auto key = detail::next_key(r);
        if (!key) return std::unexpected(std::move(key.error()));
        nlohmann::json element;
        if (auto s = read_json(r, element); !s) return s;
        // A repeated key replaces the earlier value, as in ValueBuilder.
        out[std::move(*key)] = std::move(element);
      }
    }
    default:
      return std::unexpected(r.invalid_type(tok, "any valid JSON value"));
  }
}

namespace detail {

// Consumes the opening token; the caller then alternates at_end() with reading an element, or with
// next_key() and a value.
Status begin(Reader& r, TokenKind open, std::string_view expected) {
  auto t = r.next();
  if (!t) return std::unexpected(std::move(t.error()));
  if ((*t)->kind != open) return std::unexpected(r.invalid_type(**t, expected));
  return {};
}

Result<bool> at_end(Reader& r, TokenKind close) {
  auto t = r.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  // Any other token stays unread, so the caller can read it as the next element or key. Commas and
  // colons are not on the tape and need no handling here.
  if ((*t)->kind != close) return false;
  (void)r.next();
  return true;
}

Result<std::string> next_key(Reader& r) {
  auto t = r.next();
  if (!t) return std::unexpected(std::move(t.error()));
  if ((*t)->kind != TokenKind::Key) return std::unexpected(r.invalid_type(**t, "a string key"));
  // Returns an owned copy of the key.
  return std::string(r.string(**t));
}

}  // namespace detail

}  // namespace qor::json

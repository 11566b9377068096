#include "observability/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "base/quoted.hpp"
#include "base/word_scan.hpp"
#include "json/writer.hpp"

namespace qor::observability::log {
namespace {

template <class T>
void append_number(std::string& out, T v) {
  char buf[32];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ptr);
}

void append_double(std::string& out, double v, bool json) {
  if (!std::isfinite(v)) {
    if (json) {
      out += "null";
    } else {
      out += std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
    }
    return;
  }
  append_number(out, v);
}

// Text rendering of a string field: quoted with escapes, so a value cannot
// break a line or imitate another field.
bool needs_escape(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return c < 0x20 || c == 0x7F || ch == '"' || ch == '\\';
}

// Whether one of the eight bytes of `x` needs an escape (see needs_escape).
bool escape_in(std::uint64_t x) {
  namespace ws = base::word_scan;
  return (ws::any_below(x, 0x20) | ws::any_equal(x, 0x7F) | ws::any_equal(x, '"') |
          ws::any_equal(x, '\\')) != 0;
}

// The length of the longest prefix of `s` that needs no escape.
std::size_t plain_prefix(std::string_view s) {
  std::size_t n = base::word_scan::plain_words(s, escape_in);
  while (n < s.size() && !needs_escape(s[n])) ++n;
  return n;
}

// Appends the longest prefix of `s` that needs no escape; returns its length.
std::size_t append_plain_run(std::string& out, std::string_view s) {
  const std::size_t n = plain_prefix(s);
  out.append(s.data(), n);
  return n;
}

enum class Escape { Text, Json };

// A quoted string: quotes, backslashes and control characters escaped, as
// \u{1f} in text lines; JSON lines take the JSON writer's string.
void append_escaped(std::string& out, std::string_view s, Escape style) {
  if (style == Escape::Json) {
    json::append_string(out, s);
    return;
  }
  const std::size_t plain = plain_prefix(s);
  if (plain == s.size()) {
    base::append_quoted(out, s);  // nothing to escape (the usual value)
    return;
  }
  // The measured prefix goes out as it is; then each byte to escape, and
  // the plain run after it.
  out.push_back('"');
  out.append(s.data(), plain);
  s.remove_prefix(plain);
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.front());
    s.remove_prefix(1);
    const char* simple = c == '"'    ? "\\\""
                         : c == '\\' ? "\\\\"
                         : c == '\n' ? "\\n"
                         : c == '\r' ? "\\r"
                         : c == '\t' ? "\\t"
                                     : nullptr;
    if (simple != nullptr) {
      out += simple;
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    }
    s.remove_prefix(append_plain_run(out, s));
  }
  out.push_back('"');
}

// A field value: strings quoted in the text or JSON way, numbers as numbers.
void append_value(std::string& out, const Value& v, Escape style) {
  switch (v.kind()) {
    case Value::Kind::Str:
      append_escaped(out, v.str(), style);
      break;
    case Value::Kind::I64:
      append_number(out, v.i64());
      break;
    case Value::Kind::U64:
      append_number(out, v.u64());
      break;
    case Value::Kind::F64:
      append_double(out, v.f64(), style == Escape::Json);
      break;
    case Value::Kind::Bool:
      out += v.boolean() ? "true" : "false";
      break;
  }
}

// Enclosing spans from the outermost.
std::vector<const SpanData*> span_chain(const SpanData* innermost) {
  std::vector<const SpanData*> chain;
  for (const SpanData* s = innermost; s != nullptr; s = s->parent.get()) chain.push_back(s);
  return {chain.rbegin(), chain.rend()};
}

constexpr std::string_view kLevelPadded[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kLevelColour[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                             "\x1b[31m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// Text fields whose values are all strings with nothing to escape, integers
// or flags (every completion event's): measured first, then written in one
// growth of `out`. False, with nothing written, for any other field.
bool append_simple_fields(std::string& out, std::span<const Field> fields, bool& first) {
  constexpr std::size_t kMaxInteger = 20;  // digits and sign of any 64-bit integer
  std::size_t size = 0;
  for (const auto& f : fields) {
    size += 2 + f.name.size();  // the space before it, "="
    switch (f.value.kind()) {
      case Value::Kind::Str:
        if (plain_prefix(f.value.str()) != f.value.str().size()) return false;
        size += f.value.str().size() + 2;
        break;
      case Value::Kind::I64:
      case Value::Kind::U64:
        size += kMaxInteger;
        break;
      case Value::Kind::Bool:
        size += 5;
        break;
      case Value::Kind::F64:
        return false;
    }
  }
  const std::size_t at = out.size();
  out.resize(at + size);
  char* p = out.data() + at;
  char* const end = p + size;
  auto put = [&p](std::string_view text) {
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  for (const auto& f : fields) {
    if (!first) *p++ = ' ';
    first = false;
    put(f.name);
    *p++ = '=';
    switch (f.value.kind()) {
      case Value::Kind::Str:
        *p++ = '"';
        put(f.value.str());
        *p++ = '"';
        break;
      case Value::Kind::I64:
        p = std::to_chars(p, end, f.value.i64()).ptr;
        break;
      case Value::Kind::U64:
        p = std::to_chars(p, end, f.value.u64()).ptr;
        break;
      case Value::Kind::Bool:
        put(f.value.boolean() ? "true" : "false");
        break;
      case Value::Kind::F64:
        break;  // refused above
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  return true;
}

void append_fields(std::string& out, std::span<const Field> fields, bool ansi, bool& first) {
  if (!ansi && append_simple_fields(out, fields, first)) return;
  for (const auto& f : fields) {
    if (ansi) {
      if (!first) out.push_back(' ');
      out += kItalic;
      out += f.name;
      out += kReset;
      out.push_back('=');
    } else {
      // " name=" in one growth.
      const std::size_t lead = first ? 0 : 1;
      const std::size_t at = out.size();
      out.resize(at + lead + f.name.size() + 1);
      char* p = out.data() + at;
      if (lead != 0) p[0] = ' ';
      if (!f.name.empty()) std::memcpy(p + lead, f.name.data(), f.name.size());
      p[lead + f.name.size()] = '=';
    }
    first = false;
    append_value(out, f.value, Escape::Text);
  }
}

void append_owned_fields(std::string& out, const SpanData& span, bool ansi, bool& first) {
  for (const auto& f : span.fields) {
    Field view{f.name, f.view()};
    append_fields(out, std::span<const Field>(&view, 1), ansi, first);
  }
}

void append_head(std::string& out, const EventView& e, bool ansi) {
  if (ansi) out += kDim;
  append_timestamp(out, e.time);
  if (ansi) out += kReset;
  out.push_back(' ');
  auto lvl = static_cast<std::size_t>(e.level);
  if (ansi) out += kLevelColour[lvl];
  out += kLevelPadded[lvl];
  if (ansi) out += kReset;
  out.push_back(' ');
}

void append_json_span(std::string& out, const SpanData& span) {
  out += "{\"name\":";
  json::append_string(out, span.name);
  for (const auto& f : span.fields) {
    out.push_back(',');
    json::append_string(out, f.name);
    out.push_back(':');
    append_value(out, f.view(), Escape::Json);
  }
  out.push_back('}');
}

}  // namespace

std::string_view level_name(Level level) {
  constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  return names[static_cast<std::size_t>(level)];
}

namespace {

// The text of one second ("2025-01-31T08:15:02."), kept by each thread that
// formats events: a busy thread writes many in the same second, and the
// civil date is most of a timestamp's cost.
struct SecondText {
  long long second = std::numeric_limits<long long>::min();
  char text[24] = {};
  std::size_t size = 0;
};

// Appends the six fractional digits and "Z".
void append_fraction(std::string& out, unsigned frac) {
  char buf[7];
  for (int i = 5; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  buf[6] = 'Z';
  out.append(buf, sizeof buf);
}

}  // namespace

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto secs = micros / 1000000;
  auto frac = micros % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  thread_local SecondText last;
  if (secs == last.second) {
    out.append(last.text, last.size);
    append_fraction(out, static_cast<unsigned>(frac));
    return;
  }
  auto days = secs / 86400;
  auto sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  auto z = days + 719468;
  auto era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  auto yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  auto y = static_cast<long long>(yoe) + era * 400;
  auto doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  auto mp = (5 * doy + 2) / 153;
  auto d = doy - (153 * mp + 2) / 5 + 1;
  auto m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  // Written into a buffer and appended once: a byte at a time costs more
  // than the arithmetic above, and every log line starts with this.
  char buf[48];
  char* p = buf;
  auto two = [&p](unsigned v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  if (y >= 0 && y <= 9999) {
    two(static_cast<unsigned>(y / 100));
    two(static_cast<unsigned>(y % 100));
  } else {
    p += std::snprintf(buf, 24, "%04lld", y);
  }
  *p++ = '-';
  two(m);
  *p++ = '-';
  two(d);
  *p++ = 'T';
  two(static_cast<unsigned>(sod / 3600));
  *p++ = ':';
  two(static_cast<unsigned>(sod / 60 % 60));
  *p++ = ':';
  two(static_cast<unsigned>(sod % 60));
  *p++ = '.';
  const auto size = static_cast<std::size_t>(p - buf);
  if (size <= sizeof last.text) {
    last.second = secs;
    std::memcpy(last.text, buf, size);
    last.size = size;
  }
  out.append(buf, size);
  append_fraction(out, static_cast<unsigned>(frac));
}

void format_full(std::string& out, const EventView& e, bool ansi) {
  append_head(out, e, ansi);
  auto chain = span_chain(e.span);
  for (const SpanData* s : chain) {
    if (ansi) out += kBold;
    out += s->name;
    if (ansi) out += kReset;
    if (!s->fields.empty()) {
      out.push_back('{');
      bool first = true;
      append_owned_fields(out, *s, ansi, first);
      out.push_back('}');
    }
    out.push_back(':');
  }
  if (!chain.empty()) out.push_back(' ');
  if (ansi) out += kDim;
  out += e.target;
  out.push_back(':');
  if (ansi) out += kReset;
  out.push_back(' ');
  out += e.message;
  bool first = e.message.empty();
  append_fields(out, e.fields, ansi, first);
  out.push_back('\n');
}

void format_compact(std::string& out, const EventView& e) {
  append_head(out, e, false);
  auto chain = span_chain(e.span);
  for (const SpanData* s : chain) {
    out += s->name;
    out.push_back(':');
  }
  out += e.target;
  out += ": ";
  out += e.message;
  bool first = e.message.empty();
  append_fields(out, e.fields, false, first);
  for (const SpanData* s : chain) append_owned_fields(out, *s, false, first);
  out.push_back('\n');
}

void format_json(std::string& out, const EventView& e) {
  out += "{\"timestamp\":\"";
  append_timestamp(out, e.time);
  out += "\",\"level\":\"";
  out += level_name(e.level);
  out += "\",\"fields\":{\"message\":";
  json::append_string(out, e.message);
  for (const auto& f : e.fields) {
    out.push_back(',');
    json::append_string(out, f.name);
    out.push_back(':');
    append_value(out, f.value, Escape::Json);
  }
  out += "},\"target\":";
  json::append_string(out, e.target);
  if (e.span != nullptr) {
    out += ",\"span\":";
    append_json_span(out, *e.span);
    out += ",\"spans\":[";
    bool first = true;
    for (const SpanData* s : span_chain(e.span)) {
      if (!first) out.push_back(',');
      first = false;
      append_json_span(out, *s);
    }
    out.push_back(']');
  }
  out += "}\n";
}

}  // namespace qor::observability::log

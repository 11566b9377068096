/*
 * Creates trace spans and carries their identity between services as W3C trace headers. An
 * incoming request goes through Trace::http() or Trace::remote() to extract(), and the resulting
 * parent goes to Trace::start(), which asks the global provider whether to sample. A sampled span
 * gets a shared record that attribute() and error() fill under its mutex, and end() moves the
 * finished data to the provider. With tracing off there is no record, and make_ids() fills in the
 * ids when the context is first read. Outgoing calls take the context through format_traceparent()
 * or inject_context().
 */
#include "observability/trace.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <span>

#include "base/ascii.hpp"
#include "base/comma_list.hpp"
#include "base/fast_random.hpp"
#include "observability/log.hpp"
#include "observability/trace_sdk.hpp"

namespace qor::observability::trace {

namespace {

constexpr std::size_t kMaxHeaderValue = 512;

// Each 64-bit draw fills eight bytes, low byte first, so a 16-byte id takes two draws and an
// 8-byte id one. An all-zero result is drawn again, because SpanContext::valid() treats zero ids
// as no span.
template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
  std::array<std::uint8_t, N> id{};
  auto& rng = base::thread_random();
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t v = rng.next();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j)
        id[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
  } while (std::all_of(id.begin(), id.end(), [](auto b) { return b == 0; }));
  return id;
}

// Accepts exactly two lowercase hex digits per byte; uppercase fails. On failure `out` may already
// hold the leading bytes, so a caller must discard it when this returns false.
template <std::size_t N>
bool parse_hex(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < N; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// A key is either one simple part of up to 256 characters or two parts around an '@', up to 241
// and 14 characters; with the '@' that again makes 256. A second '@' ends up in the right-hand
// part, where the character check refuses it.
bool valid_state_key(std::string_view key) {
  auto simple = [](std::string_view k, std::size_t max) {
    if (k.empty() || k.size() > max) return false;
    if (!((k[0] >= 'a' && k[0] <= 'z') || (k[0] >= '0' && k[0] <= '9'))) return false;
    return std::all_of(k.begin(), k.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' ||
             c == '/';
    });
  };
  auto at = key.find('@');
  if (at == std::string_view::npos) return simple(key, 256);
  return simple(key.substr(0, at), 241) && simple(key.substr(at + 1), 14);
}

// Spaces are allowed inside a value but not at its end. Refusing ',' and '=' keeps the joined list
// unambiguous when it is split again.
bool valid_state_value(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7E && c != ',' && c != '='; });
}

// A W3C tracestate list, normalised (members trimmed, empty ones dropped);
// an invalid list becomes empty.
std::string parse_trace_state(std::string_view text) {
  std::string out;
  std::size_t members = 0;
  for (const auto listed : base::comma_list(text)) {
    auto member = base::trim_blanks(listed);
    if (!member.empty()) {
      auto eq = member.find('=');
      // The order matters: the counter rises only for a non-empty member that passed the other
      // checks, so blanks between commas don't use up the limit. 32 members pass; a 33rd discards
      // the whole list, not just itself.
      if (eq == std::string_view::npos || !valid_state_key(member.substr(0, eq)) ||
          !valid_state_value(member.substr(eq + 1)) || ++members > 32) {
        return {};
      }
      if (!out.empty()) out.push_back(',');
      out += member;
    }
  }
  return out;
}

std::uint64_t unix_nanos() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

bool SpanContext::valid() const {
  // As words: every span asks.
  std::array<std::uint64_t, 2> trace{};
  std::uint64_t span = 0;
  // memcpy reads the byte arrays as words without alignment or aliasing trouble. Byte order is
  // irrelevant, since the words are only compared with zero.
  std::memcpy(trace.data(), trace_id.data(), sizeof trace);
  std::memcpy(&span, span_id.data(), sizeof span);
  return (trace[0] | trace[1]) != 0 && span != 0;
}

std::optional<std::string_view> MapCarrier::get(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return std::string_view(it->second);
}

void MapCarrier::set(std::string_view key, std::string_view value) {
  map_.insert_or_assign(std::string(key), std::string(value));
}

std::optional<SpanContext> extract(std::optional<std::string_view> traceparent,
                                   std::optional<std::string_view> tracestate) {
  if (!traceparent || traceparent->size() > kMaxHeaderValue) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = base::trim_blanks(*traceparent);
  // Splits at each dash and keeps empty pieces, so "00-a-b-01" gives four parts and a trailing
  // dash adds an empty fifth. The views point into the caller's header text.
  while (true) {
    auto dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (parts.size() < 4) return std::nullopt;
  std::array<std::uint8_t, 1> version{}, flags{};
  if (!parse_hex(parts[0], version) || version[0] == 0xff) return std::nullopt;
  // Version 00 has exactly four fields. A higher version may append more, which are ignored, while
  // the first four are still read in the known layout.
  if (version[0] == 0 && parts.size() != 4) return std::nullopt;
  SpanContext ctx;
  if (!parse_hex(parts[1], ctx.trace_id) || !parse_hex(parts[2], ctx.span_id) ||
      !parse_hex(parts[3], flags)) {
    return std::nullopt;
  }
  if (version[0] == 0 && flags[0] > 2) return std::nullopt;
  if (!ctx.valid()) return std::nullopt;
  // Only the sampled bit is kept from the received flags, so 01 stays 1 and 02 becomes 0.
  ctx.flags = flags[0] & 1;
  ctx.remote = true;
  // A tracestate that is too long or malformed costs only the state; the parent from traceparent
  // is still used.
  if (tracestate && tracestate->size() <= kMaxHeaderValue) {
    ctx.trace_state = parse_trace_state(*tracestate);
  }
  return ctx;
}

namespace {

// "00-{trace id}-{span id}-{flags}", written into a fixed buffer: the
// context goes out with every forwarded request, and its text needs no
// string of its own.
constexpr std::size_t kTraceparentSize = sizeof "00-" - 1 + 2 * 16 + 1 + 2 * 8 + sizeof "-01" - 1;
using TraceparentText = std::array<char, kTraceparentSize>;

// Writes the high digit first, so 0x4f becomes "4f", and advances the caller's pointer so that
// calls can follow each other. The caller provides two characters of room per byte.
void write_hex(char*& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t b : bytes) {
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 0x0f];
  }
}

// Fills the array exactly: 3 + 32 + 1 + 16 + 3 = 55 characters, with no terminating null, so users
// must pass the size along. A change to the layout must change kTraceparentSize too. The flags
// field is always 00 or 01.
TraceparentText traceparent_text(const SpanContext& context) {
  TraceparentText text;
  char* out = text.data();
  *out++ = '0';
  *out++ = '0';
  *out++ = '-';
  write_hex(out, context.trace_id);
  *out++ = '-';
  write_hex(out, context.span_id);
  *out++ = '-';
  *out++ = '0';
  *out++ = context.sampled() ? '1' : '0';
  return text;
}

}  // namespace

std::optional<std::string> format_traceparent(const SpanContext& context) {
  if (!context.valid()) return std::nullopt;
  const TraceparentText text = traceparent_text(context);
  return std::string(text.data(), text.size());
}

// An invalid context leaves the carrier untouched. The trace state comes from outside and is
// checked before it is set; failing that check does not hold back the traceparent.
void inject_context(const SpanContext& context, Carrier& carrier) {
  if (!context.valid()) return;
  const TraceparentText parent = traceparent_text(context);
  // Hex digits and dashes only: nothing to check.
  carrier.set("traceparent", std::string_view(parent.data(), parent.size()));
  if (base::valid_header_value(context.trace_state)) carrier.set("tracestate", context.trace_state);
}

bool spans_enabled() { return detail::enabled(); }

// Taking `pending_` with exchange(0) moves the duty to make ids along with the context. Were it
// left set, reading the moved-from handle would create ids for a span it no longer has.
Trace::Trace(Trace&& other) noexcept
    : context_(std::move(other.context_)),
      pending_(other.pending_.exchange(0, std::memory_order_acq_rel)),
      record_(std::move(other.record_)) {
  // As a fresh context, field by field: no whole context made to assign.
  other.context_.trace_id = {};
  other.context_.span_id = {};
  other.context_.flags = 0;
  other.context_.trace_state.clear();
  other.context_.remote = false;
}

Trace& Trace::operator=(Trace&& other) noexcept {
  if (this != &other) {
    // The span held so far is exported first, since the assignments below overwrite its record.
    end();
    context_ = std::move(other.context_);
    pending_.store(other.pending_.exchange(0, std::memory_order_acq_rel),
                   std::memory_order_release);
    record_ = std::move(other.record_);
    other.context_ = SpanContext();
  }
  return *this;
}

Trace::~Trace() { end(); }

// Clearing `pending_` as well makes a later context() return the invalid context instead of making
// fresh ids.
void Trace::finish() {
  end();
  context_ = SpanContext();
  pending_.store(0, std::memory_order_relaxed);
}

// Moving `record_` into a local makes a second call return at once, so finish() followed by the
// destructor exports once. The `ended` flag gives the same guarantee per record.
void Trace::end() {
  if (!record_) return;
  auto record = std::move(record_);
  detail::SpanData data;
  {
    std::lock_guard lock(record->mutex);
    if (record->ended) return;
    record->ended = true;
    record->data.end_unix_nano = unix_nanos();
    data = std::move(record->data);
  }
  // The data is handed over after the record's mutex is released, so the provider's own locking
  // never nests inside it. The record's pointer keeps the provider alive for this call.
  record->provider->on_end(std::move(data));
}

// With both ids missing, `pending_` goes 3, 7, 0; under a parent it goes 2, 6, 0. The thread whose
// exchange adds kMaking writes the ids, and the others loop until they read 0. The release store
// of 0 pairs with the acquire load in context(), so whoever sees 0 also sees the finished ids.
void Trace::make_ids() const {
  std::uint8_t pending = pending_.load(std::memory_order_acquire);
  while (pending != 0) {
    if ((pending & kMaking) != 0) {
      // Another thread makes them: a few hundred instructions.
      pending = pending_.load(std::memory_order_acquire);
      continue;
    }
    // The weak exchange may fail without cause; it then reloads `pending`, and the loop decides
    // again from the fresh value.
    if (pending_.compare_exchange_weak(pending, pending | kMaking, std::memory_order_acquire,
                                       std::memory_order_acquire)) {
      if ((pending & kTraceIdPending) != 0) context_.trace_id = random_id<16>();
      if ((pending & kSpanIdPending) != 0) context_.span_id = random_id<8>();
      pending_.store(0, std::memory_order_release);
      return;
    }
  }
}

Trace Trace::start(std::string_view name, const SpanContext& parent, SpanKind kind) {
  auto provider = detail::global_provider();
  Trace t;
  bool has_parent = parent.valid();
  if (!provider) {
    // Tracing is off: nothing is sampled or recorded, and the ids wait
    // until something reads the context.
    if (has_parent) {
      t.context_.trace_id = parent.trace_id;
      t.context_.trace_state = parent.trace_state;
    }
    // Relaxed is enough because no other thread can hold this handle yet. A child takes its
    // parent's trace id and lacks only the span id.
    t.pending_.store(has_parent ? kSpanIdPending : kTraceIdPending | kSpanIdPending,
                     std::memory_order_relaxed);
    return t;
  }
  // The trace id must exist before should_sample(), which may decide from its bytes.
  t.context_.trace_id = has_parent ? parent.trace_id : random_id<16>();
  t.context_.span_id = random_id<8>();
  t.context_.trace_state = has_parent ? parent.trace_state : std::string();
  bool sampled = provider && provider->should_sample(parent, t.context_.trace_id);
  t.context_.flags = sampled ? 1 : 0;
  // Sampled and recorded are separate: a provider that doesn't record still leaves the sampled
  // flag set for downstream services, but the handle has no record.
  if (sampled && provider->recording()) {
    auto record = std::make_shared<detail::SpanRecord>();
    record->provider = provider;
    auto& d = record->data;
    d.name = std::string(name);
    d.kind = kind;
    d.context = t.context_;
    if (has_parent) {
      d.parent_span_id = parent.span_id;
      d.parent_remote = parent.remote;
    }
    d.start_unix_nano = unix_nanos();
    t.record_ = std::move(record);
  }
  return t;
}

// A missing or invalid traceparent starts a new trace, even if a tracestate came with the request.
// The static empty context saves building one per call.
Trace Trace::remote(std::string_view name, std::optional<std::string_view> traceparent,
                    std::optional<std::string_view> tracestate) {
  static const SpanContext kNoParent;
  const auto parent = extract(traceparent, tracestate);
  return start(name, parent ? *parent : kNoParent, SpanKind::Server);
}

Trace Trace::http(std::string_view method, std::string_view route,
                  std::optional<std::string_view> traceparent,
                  std::optional<std::string_view> tracestate) {
  Trace t = remote("http.request", traceparent, tracestate);
  // Every request passes here; a span that records nothing builds no strings.
  if (!t.record_) return t;
  static constexpr std::string_view kKnown[] = {"GET",   "PUT",    "POST",    "HEAD",
                                                "PATCH", "DELETE", "OPTIONS", "CONNECT"};
  // Methods are matched exactly, so "get" or an invented verb becomes "OTHER". This keeps the
  // number of distinct span names and method values bounded whatever clients send.
  std::string_view label = "OTHER";
  for (auto known : kKnown) {
    if (method == known) label = known;
  }
  {
    // The block ends the lock before attribute() takes the same mutex.
    std::lock_guard lock(t.record_->mutex);
    t.record_->data.name = std::string(label) + " " + std::string(route);
  }
  t.attribute("http.request.method", std::string(label));
  t.attribute("http.route", std::string(route));
  return t;
}

void Trace::error() const {
  if (!record_) return;
  std::lock_guard lock(record_->mutex);
  record_->data.failed = true;
  record_->data.status_message = "operation failed";
}

void Trace::attribute(std::string_view key, std::string value) const {
  if (!record_) return;
  std::lock_guard lock(record_->mutex);
  auto& attrs = record_->data.attributes;
  // An existing key is replaced even when the span is full; only a new key can be dropped and
  // counted. With a limit of 2 and keys a and b set, setting a again succeeds while c raises
  // `dropped_attributes`.
  for (auto& [k, v] : attrs) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  if (attrs.size() >= record_->provider->limits().attribute_count) {
    ++record_->data.dropped_attributes;
    return;
  }
  attrs.emplace_back(std::string(key), std::move(value));
}

}  // namespace qor::observability::trace

#pragma once
// The structured-logging facade: events with a level, a target, a message and
// named fields, optionally inside log spans that are passed explicitly (a
// coroutine may resume on another thread, so there is no implicit current span).
//
//   QOR_INFO("qor_apiserver_process", "API request completed", {"status", 200}, {"path", path});
//   QOR_LOG_IN(span, Level::Warn, "qor_access", "denied", {"peer", addr});
//
// A filtered-out event costs one relaxed atomic load and a compare: its field
// expressions are not evaluated.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qor::observability::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// A borrowed field value; it lives for the full expression that emits the event.
class Value {
 public:
  enum class Kind : std::uint8_t { Str, I64, U64, F64, Bool };

  Value(std::string_view s) : kind_(Kind::Str), str_(s) {}    // NOLINT
  Value(const char* s) : kind_(Kind::Str), str_(s) {}         // NOLINT
  Value(const std::string& s) : kind_(Kind::Str), str_(s) {}  // NOLINT
  Value(bool b) : kind_(Kind::Bool), u64_(b ? 1 : 0) {}       // NOLINT
  Value(double d) : kind_(Kind::F64), f64_(d) {}              // NOLINT
  Value(float d) : kind_(Kind::F64), f64_(d) {}               // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) Value(T v)
      : kind_(Kind::I64), i64_(v) {}  // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) Value(T v)
      : kind_(Kind::U64), u64_(v) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  std::int64_t i64() const { return i64_; }
  std::uint64_t u64() const { return u64_; }
  double f64() const { return f64_; }
  bool boolean() const { return u64_ != 0; }

 private:
  Kind kind_;
  std::string_view str_;
  union {
    std::int64_t i64_;
    std::uint64_t u64_ = 0;
    double f64_;
  };
};

struct Field {
  std::string_view name;
  Value value;
};

// An owned field, kept by spans.
struct OwnedField {
  std::string name;
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool> value;
  Value view() const;
};

// Owned copies of borrowed fields.
std::vector<OwnedField> own_fields(std::initializer_list<Field> fields);

struct SpanData {
  std::string name;
  std::vector<OwnedField> fields;
  std::shared_ptr<const SpanData> parent;
};

// A log span: a name with fields, nested under an optional parent. Cheap to
// copy (shared, immutable); hand it along with the request.
class Span {
 public:
  Span() = default;
  static Span root(std::string_view name, std::initializer_list<Field> fields = {});
  const SpanData* data() const { return data_.get(); }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  std::shared_ptr<const SpanData> data_;

  friend class SpanPeer;  // tests/observability/span_peer.hpp
};

namespace detail {
// The most verbose level any installed level filter lets through (5: none).
extern std::atomic<int> g_min_level;
// Whether a layer takes access and audit events at every level.
extern std::atomic<bool> g_special_any_level;

inline bool special_target(std::string_view target) {
  return target == std::string_view("qor_access") || target == std::string_view("qor_audit");
}

void dispatch(Level level, std::string_view target, const Span* span, std::string_view message,
              std::initializer_list<Field> fields);
// The same with fields assembled at run time.
void dispatch_fields(Level level, std::string_view target, const Span* span,
                     std::string_view message, std::span<const Field> fields);
}  // namespace detail

// The fast check made before any argument of an event is evaluated.
inline bool interested(Level level, std::string_view target) {
  if (static_cast<int>(level) >= detail::g_min_level.load(std::memory_order_relaxed)) return true;
  return detail::g_special_any_level.load(std::memory_order_relaxed) &&
         detail::special_target(target);
}

inline const Span* span_ptr(const Span& s) { return &s; }
inline const Span* span_ptr(const Span* s) { return s; }
inline const Span* span_ptr(std::nullptr_t) { return nullptr; }

}  // namespace qor::observability::log

#define QOR_LOG_IN(span, level, target, message, ...)                                              \
  do {                                                                                             \
    if (::qor::observability::log::interested((level), (target))) {                                \
      ::qor::observability::log::detail::dispatch(                                                 \
          (level), (target), ::qor::observability::log::span_ptr(span), (message), {__VA_ARGS__}); \
    }                                                                                              \
  } while (0)

#define QOR_LOG(level, target, message, ...) \
  QOR_LOG_IN(nullptr, level, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QOR_TRACE(target, message, ...) \
  QOR_LOG(::qor::observability::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QOR_DEBUG(target, message, ...) \
  QOR_LOG(::qor::observability::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QOR_INFO(target, message, ...) \
  QOR_LOG(::qor::observability::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QOR_WARN(target, message, ...) \
  QOR_LOG(::qor::observability::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QOR_ERROR(target, message, ...) \
  QOR_LOG(::qor::observability::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)

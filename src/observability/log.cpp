/*
 * Holds the two globals read by the check before each event, and turns borrowed fields into the
 * owned copies that a span shares for as long as it lives.
 */
#include "observability/log.hpp"

#include <chrono>

#include "observability/format.hpp"
#include "observability/logging.hpp"

namespace qor::observability::log {

namespace detail {
// One above Error (4), so no event passes on its level until a subscriber is published.
std::atomic<int> g_min_level{5};
std::atomic<bool> g_special_any_level{false};
}  // namespace detail

// A string value borrows from this field, which must outlive the view.
Value OwnedField::view() const {
  return std::visit([](const auto& v) -> Value { return Value(v); }, value);
}

// Keeps order and duplicate names; string bytes are copied, since the borrowed ones may end with
// the calling expression.
std::vector<OwnedField> own_fields(std::initializer_list<Field> fields) {
  std::vector<OwnedField> out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    OwnedField o{std::string(f.name), {}};
    switch (f.value.kind()) {
      case Value::Kind::Str:
        o.value = std::string(f.value.str());
        break;
      case Value::Kind::I64:
        o.value = f.value.i64();
        break;
      case Value::Kind::U64:
        o.value = f.value.u64();
        break;
      case Value::Kind::F64:
        o.value = f.value.f64();
        break;
      case Value::Kind::Bool:
        o.value = f.value.boolean();
        break;
    }
    out.push_back(std::move(o));
  }
  return out;
}

Span Span::root(std::string_view name, std::initializer_list<Field> fields) {
  Span s;
  s.data_ =
      std::make_shared<const SpanData>(SpanData{std::string(name), own_fields(fields), nullptr});
  return s;
}

}  // namespace qor::observability::log

#pragma once
// Parameters bound to a statement and the rows it returns. Statements are
// always sent with their values as separate parameters (never spliced into
// the SQL text), and results come back in binary form, read by exact type.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/pg/error.hpp"

struct pg_result;

namespace qor::net::pg {

// Type identifiers of the built-in types this client binds and reads.
namespace oid {
inline constexpr unsigned kBool = 16;
inline constexpr unsigned kBytea = 17;
inline constexpr unsigned kName = 19;
inline constexpr unsigned kInt8 = 20;
inline constexpr unsigned kInt4 = 23;
inline constexpr unsigned kText = 25;
inline constexpr unsigned kBpchar = 1042;
inline constexpr unsigned kVarchar = 1043;
}  // namespace oid

class Params {
 public:
  Params& text(std::string_view value);
  // Null when absent.
  Params& optional_text(const std::optional<std::string>& value);
  Params& int8(std::int64_t value);
  Params& bytea(std::span<const std::uint8_t> value);

  std::size_t size() const { return types_.size(); }
  const std::vector<unsigned>& types() const { return types_; }
  const std::vector<std::string>& values() const { return values_; }
  const std::vector<bool>& nulls() const { return nulls_; }

 private:
  std::vector<unsigned> types_;
  std::vector<std::string> values_;
  std::vector<bool> nulls_;
};

// The result of one statement: its rows (possibly none) and the number of
// rows it changed. Cheap to copy; the data is shared.
class Rows {
 public:
  Rows() = default;  // no result: no rows
  explicit Rows(pg_result* result);

  int size() const;
  int columns() const;
  // Rows inserted, updated or deleted (0 for other statements).
  std::uint64_t affected() const;
  // The command tag's first word ("SELECT", "INSERT", "COMMIT", "ROLLBACK").
  std::string tag() const;

  bool is_null(int row, int column) const;
  // Each reader checks the column's type and fails with Kind::Result on
  // another type, a null, or a row or column out of range. text() accepts
  // every character type (text, varchar, char, name).
  [[nodiscard]] Result<std::string> text(int row, int column) const;
  [[nodiscard]] Result<std::optional<std::string>> optional_text(int row, int column) const;
  [[nodiscard]] Result<std::int64_t> int8(int row, int column) const;
  [[nodiscard]] Result<std::int32_t> int4(int row, int column) const;
  [[nodiscard]] Result<bool> boolean(int row, int column) const;
  [[nodiscard]] Result<std::vector<std::uint8_t>> bytea(int row, int column) const;

 private:
  [[nodiscard]] Result<std::string_view> raw(int row, int column, bool character,
                                             unsigned type) const;
  std::shared_ptr<pg_result> result_;
};

}  // namespace qor::net::pg

/*
 * Packs statement parameters into PostgreSQL's binary format and reads typed values back out of a
 * libpq result. Params appends to three parallel lists, so a parameter's type, bytes and null flag
 * share one index. The typed readers of Rows go through raw, which checks position, type, format
 * and null before any byte is decoded.
 */
#include "net/pg/statement.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cstring>

namespace qor::net::pg {

namespace {

// Most significant byte first, as the binary format requires: 258 in 8 bytes becomes six zero
// bytes, then 1 and 2.
void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t get_be(std::string_view in) {
  std::uint64_t v = 0;
  // Without the unsigned cast, a byte of 0x80 or more could sign-extend and overwrite the bits
  // gathered so far.
  for (char c : in) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

PgError result_error(std::string message) {
  return PgError(PgError::Kind::Result, std::move(message));
}

}  // namespace

Params& Params::text(std::string_view value) {
  types_.push_back(oid::kText);
  values_.emplace_back(value);
  nulls_.push_back(false);
  return *this;
}

Params& Params::optional_text(const std::optional<std::string>& value) {
  types_.push_back(oid::kText);
  // A null still adds an empty value to keep the lists aligned; only the flag tells it from an
  // empty string.
  values_.emplace_back(value.value_or(std::string()));
  nulls_.push_back(!value.has_value());
  return *this;
}

Params& Params::int8(std::int64_t value) {
  types_.push_back(oid::kInt8);
  std::string bytes;
  put_be(bytes, static_cast<std::uint64_t>(value), 8);
  values_.push_back(std::move(bytes));
  nulls_.push_back(false);
  return *this;
}

Params& Params::bytea(std::span<const std::uint8_t> value) {
  types_.push_back(oid::kBytea);
  values_.emplace_back(reinterpret_cast<const char*>(value.data()), value.size());
  nulls_.push_back(false);
  return *this;
}

// Rows owns the result and clears it at its end, so views returned by raw must not outlive it.
Rows::Rows(pg_result* result) : result_(result, &PQclear) {}

int Rows::size() const { return PQntuples(result_.get()); }
int Rows::columns() const { return PQnfields(result_.get()); }

std::uint64_t Rows::affected() const {
  const char* text = PQcmdTuples(result_.get());
  std::uint64_t n = 0;
  // A command without a row count gives an empty text, which leaves n at 0.
  if (text != nullptr) std::from_chars(text, text + std::strlen(text), n);
  return n;
}

std::string Rows::tag() const {
  const char* text = PQcmdStatus(result_.get());
  std::string_view status = text != nullptr ? text : "";
  // Keeps the first word: "INSERT 0 5" gives "INSERT", and a status without a space stays whole.
  // Lease::commit relies on this to notice a COMMIT answered with ROLLBACK.
  return std::string(status.substr(0, status.find(' ')));
}

bool Rows::is_null(int row, int column) const {
  return PQgetisnull(result_.get(), row, column) != 0;
}

// With `character` set, any of the four text types is accepted and `type` is ignored. The range
// check comes first because the later calls need a valid position.
Result<std::string_view> Rows::raw(int row, int column, bool character, unsigned type) const {
  PGresult* r = result_.get();
  if (row < 0 || row >= PQntuples(r) || column < 0 || column >= PQnfields(r)) {
    return std::unexpected(result_error("no such row or column"));
  }
  const Oid actual = PQftype(r, column);
  const bool ok = character ? (actual == oid::kText || actual == oid::kVarchar ||
                               actual == oid::kBpchar || actual == oid::kName)
                            : actual == type;
  if (!ok || PQfformat(r, column) != 1) {
    return std::unexpected(result_error("column of another type"));
  }
  // libpq returns an empty value for a null, so without this test the two would look alike.
  if (PQgetisnull(r, row, column) != 0) return std::unexpected(result_error("null value"));
  return std::string_view(PQgetvalue(r, row, column),
                          static_cast<std::size_t>(PQgetlength(r, row, column)));
}

Result<std::string> Rows::text(int row, int column) const {
  auto v = raw(row, column, true, 0);
  if (!v) return std::unexpected(v.error());
  return std::string(*v);
}

Result<std::optional<std::string>> Rows::optional_text(int row, int column) const {
  // A position out of range skips this branch and gets its error from text. A null is returned
  // without a check of the column's type.
  if (row >= 0 && row < size() && column >= 0 && column < columns() && is_null(row, column)) {
    return std::optional<std::string>();
  }
  auto v = text(row, column);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

Result<std::int64_t> Rows::int8(int row, int column) const {
  auto v = raw(row, column, false, oid::kInt8);
  if (!v) return std::unexpected(v.error());
  if (v->size() != 8) return std::unexpected(result_error("bad int8 value"));
  return static_cast<std::int64_t>(get_be(*v));
}

Result<std::int32_t> Rows::int4(int row, int column) const {
  auto v = raw(row, column, false, oid::kInt4);
  if (!v) return std::unexpected(v.error());
  if (v->size() != 4) return std::unexpected(result_error("bad int4 value"));
  // Narrowed to 32 bits before the sign is applied: ff ff ff fe reads as 4294967294 and becomes
  // -2.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(get_be(*v)));
}

Result<bool> Rows::boolean(int row, int column) const {
  auto v = raw(row, column, false, oid::kBool);
  if (!v) return std::unexpected(v.error());
  if (v->size() != 1) return std::unexpected(result_error("bad bool value"));
  return (*v)[0] != 0;
}

Result<std::vector<std::uint8_t>> Rows::bytea(int row, int column) const {
  auto v = raw(row, column, false, oid::kBytea);
  if (!v) return std::unexpected(v.error());
  // Copies the bytes, so the vector stays valid after the Rows is gone.
  return std::vector<std::uint8_t>(v->begin(), v->end());
}

}  // namespace qor::net::pg

/*
 * Creates records, converts them to and from their stored JSON text, and checks the rules of a
 * transaction before one can exist. write_record and read_record are the two directions of the
 * same format. Transaction::make goes through with_deletes, so a single function holds the rules
 * that a store may rely on when it applies the checks and writes.
 */
#include "agent/store/model.hpp"

#include <algorithm>

#include "json/reader.hpp"
#include "json/schema.hpp"
#include "json/writer.hpp"
#include "transport/request.hpp"

namespace qor::agent::store {

namespace {

constexpr std::size_t kMaxChecks = 128;

// Reads a bare JSON string straight into the text, because a stored revision is not an object of
// its own. The UUID form is not checked here.
json::Status read_revision(json::Reader& r, Revision& out) { return json::read_json(r, out.text); }

const json::Struct<Record>& record_reader() {
  static const json::Struct<Record> reader{
      "Record",
      json::UnknownKeys::Refuse,
      {json::required("revision", &Record::revision, read_revision),
       json::required("value", &Record::value)}};
  return reader;
}

}  // namespace

Revision Revision::make() { return Revision{transport::new_uuid_v4()}; }

Record Record::of_value(nlohmann::json value) { return Record{Revision::make(), std::move(value)}; }

Record Record::of_bytes(std::span<const std::uint8_t> bytes) {
  auto array = nlohmann::json::array();
  auto& list = array.get_ref<nlohmann::json::array_t&>();
  list.reserve(bytes.size());
  for (auto b : bytes) list.emplace_back(static_cast<std::uint64_t>(b));
  return of_value(std::move(array));
}

Result<std::vector<std::uint8_t>> Record::decode_bytes() const {
  auto bytes = json::from_value<std::vector<std::uint8_t>>(value);
  if (!bytes) return std::unexpected(Error::corrupt(bytes.error().display()));
  return std::move(*bytes);
}

Result<std::string> write_record(const Record& record) {
  std::string value;
  try {
    // dump throws on a string that is not UTF-8; the exception is turned into an error value here
    // so that it does not reach the caller.
    value = record.value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error::invalid(e.what()));
  }
  std::string out;
  // The fixed text and the two quotes take 24 bytes, so 28 leaves a little room. A 36-character
  // revision with the value null reserves 68 bytes and fills 64.
  out.reserve(value.size() + record.revision.text.size() + 28);
  out += "{\"revision\":";
  json::append_string(out, record.revision.text);
  out += ",\"value\":";
  out += value;
  out += '}';
  return out;
}

Result<Record> read_record(std::string_view text) {
  auto record = json::parse<Record>(text, record_reader());
  if (!record) return std::unexpected(Error::corrupt(record.error().display()));
  return std::move(*record);
}

Result<Transaction> Transaction::with_deletes(std::vector<Check> checks, std::vector<Put> puts,
                                              std::vector<Key> deletes) {
  if (checks.empty() || checks.size() > kMaxChecks || (puts.empty() && deletes.empty())) {
    return std::unexpected(
        Error::invalid("transaction requires 1..128 checks and at least one write"));
  }
  // Compares all pairs; with at most 128 checks that is no more than 8128 comparisons.
  for (std::size_t i = 0; i < checks.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (checks[i].key == checks[j].key) return std::unexpected(Error::invalid("duplicate check"));
    }
  }
  // The result points into checks, so checks must not be moved before the last lookup.
  auto find_check = [&](const Key& key) -> const Check* {
    auto it =
        std::find_if(checks.begin(), checks.end(), [&](const Check& c) { return c.key == key; });
    return it == checks.end() ? nullptr : &*it;
  };
  for (std::size_t i = 0; i < puts.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (puts[i].key == puts[j].key) return std::unexpected(Error::invalid("duplicate write"));
    }
    // Writes need distinct keys that are also checked, so there can never be more writes than
    // checks.
    const Check* check = find_check(puts[i].key);
    if (check == nullptr) return std::unexpected(Error::invalid("unchecked write"));
    // Reusing the expected revision would leave other writers unable to see that the value had
    // changed: their check on the old revision would still hold.
    if (check->expected && *check->expected == puts[i].record.revision) {
      return std::unexpected(Error::invalid("new revision must differ"));
    }
  }
  for (std::size_t i = 0; i < deletes.size(); ++i) {
    bool unique =
        std::none_of(puts.begin(), puts.end(), [&](const Put& p) { return p.key == deletes[i]; });
    for (std::size_t j = 0; j < i && unique; ++j) unique = deletes[i] != deletes[j];
    const Check* check = find_check(deletes[i]);
    // A check that expects absence cannot go with a deletion, since there would be nothing to
    // delete.
    if (!unique || check == nullptr || !check->expected) {
      return std::unexpected(Error::invalid("deletion requires a unique checked existing key"));
    }
  }
  return Transaction(std::move(checks), std::move(puts), std::move(deletes));
}

Result<Transaction> Transaction::make(std::vector<Check> checks, std::vector<Put> puts) {
  return with_deletes(std::move(checks), std::move(puts), {});
}

}  // namespace qor::agent::store

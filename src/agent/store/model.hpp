#pragma once
// The store-neutral record model shared by every user of the agent record
// store: typed record keys, the bindings index, revisions, stored records and
// their JSON text, optimistic multi-key transactions and the `Repository`
// interface. Everything here is plain data and pure functions.

#include <boost/asio/awaitable.hpp>
#include <compare>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/store/error.hpp"

namespace qor::agent::store {

// The name of the sorted set that lists every binding record of one template
// version: "bindings:" + encode_key([tenant, template, version]).
struct Index {
  std::string text;

  // Each of tenant, template and version must pass the identity rule with the
  // label "index scope" (Invalid with that rule's message otherwise).
  [[nodiscard]] static Result<Index> bindings(std::string_view tenant, std::string_view templ,
                                              std::string_view version);

  auto operator<=>(const Index&) const = default;
};

// The identity of one record: "kind:" + encode_key(components). Binding keys of
// exactly four components also carry their bindings index. Ordering compares
// the text bytewise, then the index (absent first).
struct Key {
  std::string text;
  std::optional<Index> index;

  // Kinds: "template", "binding", "binding-launch". At least one component,
  // each 1..2048 bytes, else Invalid "invalid record key".
  [[nodiscard]] static Result<Key> make(std::string_view kind,
                                        const std::vector<std::string>& components);

  auto operator<=>(const Key&) const = default;
};

// A random UUID v4, lower-case hyphenated (36 characters). Compared as text.
struct Revision {
  std::string text;

  static Revision make();

  auto operator<=>(const Revision&) const = default;
};

// One stored version of a record. Objects in `value` keep their keys in
// ascending byte order (nlohmann::json's map), at every depth.
struct Record {
  Revision revision;
  nlohmann::json value;

  // A fresh revision with the given value tree.
  static Record of_value(nlohmann::json value);
  // A fresh revision with the bytes stored as an array of integers 0..255.
  static Record of_bytes(std::span<const std::uint8_t> bytes);

  // The bytes of a record made by `of_bytes`; Corrupt with the reader's text
  // when the value is not an array of integers 0..255.
  [[nodiscard]] Result<std::vector<std::uint8_t>> decode_bytes() const;

  bool operator==(const Record&) const = default;
};

// The stored JSON text of a record: {"revision":...,"value":...}, compact,
// value keys in ascending byte order at every depth. Invalid with the writer's
// text when the value cannot be written (a string that is not UTF-8).
[[nodiscard]] Result<std::string> write_record(const Record& record);
// Reads the stored text: one object with exactly "revision" (a string) and
// "value" (anything, null included), or the array [revision, value]; only
// white space after it. Corrupt with the reader's text otherwise.
[[nodiscard]] Result<Record> read_record(std::string_view text);

// A precondition: the key holds exactly `expected`, or (absent) nothing.
struct Check {
  Key key;
  std::optional<Revision> expected;
};

// A record to store under `key`.
struct Put {
  Key key;
  Record record;
};

// An all-or-nothing change of several records; only its constructors make one.
class Transaction {
 public:
  // 1..128 checks on distinct keys and at least one write; every put and
  // delete key checked; a put's new revision differs from the one its check
  // expects; a delete's check expects a revision and its key is neither put
  // nor deleted twice. Invalid with the first broken rule otherwise.
  [[nodiscard]] static Result<Transaction> with_deletes(std::vector<Check> checks,
                                                        std::vector<Put> puts,
                                                        std::vector<Key> deletes);
  [[nodiscard]] static Result<Transaction> make(std::vector<Check> checks, std::vector<Put> puts);

  const std::vector<Check>& checks() const { return checks_; }
  const std::vector<Put>& puts() const { return puts_; }
  const std::vector<Key>& deletes() const { return deletes_; }

 private:
  Transaction(std::vector<Check> c, std::vector<Put> p, std::vector<Key> d)
      : checks_(std::move(c)), puts_(std::move(p)), deletes_(std::move(d)) {}
  std::vector<Check> checks_;
  std::vector<Put> puts_;
  std::vector<Key> deletes_;
};

// One entry of an index page: the key text (without any store prefix) and its
// record.
using PageEntry = std::pair<std::string, Record>;

// A record store, shared by many concurrent tasks.
class Repository {
 public:
  virtual ~Repository() = default;

  // The stored record, or nullopt when the key does not exist.
  virtual boost::asio::awaitable<Result<std::optional<Record>>> get(const Key& key) = 0;
  // true: every check held and all writes were applied together; false: a
  // check failed and nothing was written.
  virtual boost::asio::awaitable<Result<bool>> commit(const Transaction& transaction) = 0;
  // Up to `limit` members of the index in ascending byte order of their keys,
  // strictly after `after` (a key text), or from the first one.
  virtual boost::asio::awaitable<Result<std::vector<PageEntry>>> page(
      const Index& index, std::optional<std::string> after, std::uint64_t limit) = 0;
};

}  // namespace qor::agent::store

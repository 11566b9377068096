#pragma once
// EnvironmentDirectory: the API server's in-memory mirror of the environments
// the control plane publishes on its directory watch stream. For each
// environment id it keeps the newest published record with the addresses of the
// hosting node and its relay.
//
// The directory accepts only frames that continue the history it holds; a
// frame that does not fit is refused with a status and empties the directory
// in the same step, so a half-applied or out-of-order history is never served.
// Versions of one environment compare as (assignment generation, record
// revision), and a stored entry is never replaced by an older version.
//
// No lock of its own: the owner keeps it behind one mutex and holds it for
// exactly one operation; no operation waits on anything.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiserver/clients/authorize.hpp"
#include "apiserver/common/status.hpp"
#include "control/messages/caller.hpp"
#include "control/messages/environment_directory.hpp"

namespace qor::apiserver::clients::environment_directory {

using EntryMap = std::map<std::string, control::PublishedEnvironment, std::less<>>;

// (assignment generation, record revision), compared lexicographically.
using Version = std::pair<std::uint64_t, std::uint64_t>;

// Checks one published environment and gives its key (the spec's id).
[[nodiscard]] StatusOr<std::string> response(const control::PublishedEnvironment& entry);

// The version of an entry; DATA_LOSS without a record or an assignment.
[[nodiscard]] StatusOr<Version> version(const control::PublishedEnvironment& entry);

// Applies a frame's upserts, then its deletions, to `map`. With
// `compare_versions`, an upsert older than the stored entry is dropped (an
// equal version replaces). An id may appear only once per frame.
[[nodiscard]] StatusOr<void> apply_changes(EntryMap& map,
                                           std::vector<control::PublishedEnvironment> upserts,
                                           const std::vector<std::string>& deleted,
                                           bool compare_versions);

struct Page {
  std::vector<control::GetEnvironmentResponse> entries;
  std::optional<std::string> next;  // the last id of this page, when more follow
};

class EnvironmentDirectory {
 public:
  // Applies one frame of the watch stream. On any failure the directory is
  // cleared before the status is returned.
  [[nodiscard]] StatusOr<void> update(control::EnvironmentDirectoryFrame frame);

  // A copy of the stored entry; NOT_FOUND "instance not found" when
  // synchronized, UNAVAILABLE "environment directory not synchronized"
  // otherwise.
  [[nodiscard]] StatusOr<control::GetEnvironmentResponse> get(
      std::string_view environment_id) const;

  // Stores an owner record fetched from the Coordinator unless the stored
  // entry is newer. A deleted record that holds no resources removes the
  // entry. Never changes the synchronization state.
  [[nodiscard]] StatusOr<void> put(control::GetEnvironmentResponse owner);

  // Up to `limit` entries visible to `caller`, in byte-wise id order, starting
  // after `after`. `next` is set only when another visible entry exists.
  [[nodiscard]] StatusOr<Page> page(const std::optional<std::string>& after, std::size_t limit,
                                    const control::CallerContext& caller) const;

  // Unsynchronized, revision 0, no entries; the epoch is kept.
  void clear();

  std::uint64_t epoch() const { return epoch_; }
  std::uint64_t revision() const { return revision_; }
  std::size_t size() const { return entries_.size(); }

 private:
  [[nodiscard]] StatusOr<void> apply(control::EnvironmentDirectoryFrame& frame);

  bool synchronized_ = false;
  std::uint64_t epoch_ = 0;
  std::uint64_t revision_ = 0;
  EntryMap entries_;

  friend class EnvironmentDirectoryPeer;  // tests/apiserver/clients/environment_directory_peer.hpp
};

}  // namespace qor::apiserver::clients::environment_directory

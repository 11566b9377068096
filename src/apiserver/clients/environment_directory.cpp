/*
 * Keeps a map from environment id to published record, fed by two write paths and read by point
 * lookup and paging. Stream frames pass through update into apply and apply_changes, while single
 * owner records enter through put; both paths check entries with response() and compare ages with
 * version(). A reset frame must come before incremental ones, and a failed frame empties the map,
 * so the stream then has to start again with a reset. Put works without a reset, which is why get
 * can answer from an unsynchronized map while page refuses to.
 */
#include "apiserver/clients/environment_directory.hpp"

#include <algorithm>
#include <unordered_set>

namespace qor::apiserver::clients::environment_directory {

namespace {

std::unexpected<Status> data_loss(const char* message) {
  return std::unexpected(make_status(StatusCode::DataLoss, message));
}

control::GetEnvironmentResponse to_response(const control::PublishedEnvironment& entry) {
  return control::GetEnvironmentResponse{entry.record, entry.node_address, entry.relay_address};
}

}  // namespace

// The presence checks run first because the code below dereferences the record, spec and
// assignment, and to_response later hands the addresses out unchecked.
StatusOr<std::string> response(const control::PublishedEnvironment& entry) {
  if (!entry.record) return data_loss("environment directory record missing");
  if (!entry.record->spec) return data_loss("environment directory spec missing");
  if (!entry.record->assignment) return data_loss("environment directory assignment missing");
  const auto& spec = *entry.record->spec;
  const auto& assignment = *entry.record->assignment;
  // The key comes from the spec but the version from the assignment, so both must name the same
  // environment. Otherwise one environment's generation would decide whether another's entry is
  // replaced.
  if (spec.id.empty() || spec.tenant_id.empty() || assignment.environment_id != spec.id ||
      assignment.node_id.empty() || assignment.generation == 0 || entry.node_address.empty() ||
      entry.relay_address.empty()) {
    return data_loss("invalid environment directory entry");
  }
  return spec.id;
}

// The generation outranks the revision: (3, 1) is newer than (2, 9), so a new assignment wins
// whatever the revisions are.
StatusOr<Version> version(const control::PublishedEnvironment& entry) {
  if (!entry.record) return data_loss("environment directory record missing");
  if (!entry.record->assignment) return data_loss("environment directory assignment missing");
  return Version{entry.record->assignment->generation, entry.record->revision};
}

// Stops at the first bad item and leaves earlier changes in the map, so the caller must discard
// the map on failure.
StatusOr<void> apply_changes(EntryMap& map, std::vector<control::PublishedEnvironment> upserts,
                             const std::vector<std::string>& deleted, bool compare_versions) {
  // Shared by both loops, so an id that is upserted and also deleted in one frame fails in the
  // deletion loop.
  std::unordered_set<std::string> seen;
  seen.reserve(upserts.size() + deleted.size());
  for (auto& entry : upserts) {
    auto id = response(entry);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!seen.insert(*id).second) return data_loss("duplicate environment directory entry");
    auto stored = map.find(*id);
    if (compare_versions && stored != map.end()) {
      auto old_version = version(stored->second);
      if (!old_version) return std::unexpected(std::move(old_version.error()));
      auto new_version = version(entry);
      if (!new_version) return std::unexpected(std::move(new_version.error()));
      // With (2, 7) stored, an incoming (2, 5) is skipped without failing the frame. Its id stays
      // in the seen set, so a second mention is still refused.
      if (*old_version > *new_version) continue;
    }
    if (stored != map.end()) {
      stored->second = std::move(entry);
    } else {
      map.emplace(std::move(*id), std::move(entry));
    }
  }
  for (const auto& id : deleted) {
    if (id.empty() || !seen.insert(id).second) {
      return data_loss("invalid environment directory deletion");
    }
    // Deletions carry no version and apply unconditionally; an id that is not stored is accepted
    // silently.
    if (auto stored = map.find(id); stored != map.end()) map.erase(stored);
  }
  return {};
}

StatusOr<void> EnvironmentDirectory::update(control::EnvironmentDirectoryFrame frame) {
  auto applied = apply(frame);
  // Clearing also drops the synchronized flag, so later incremental frames are refused until a
  // reset succeeds.
  if (!applied) clear();
  return applied;
}

StatusOr<void> EnvironmentDirectory::apply(control::EnvironmentDirectoryFrame& frame) {
  if (frame.epoch == 0 || frame.revision == 0) {
    return data_loss("invalid environment directory version");
  }
  if (frame.reset) {
    if (frame.base_revision != 0) return data_loss("invalid environment directory reset");
    // Built aside and swapped in only when complete. Versions need no comparison because the map
    // starts empty and repeated ids are refused.
    EntryMap fresh;
    auto changed = apply_changes(fresh, std::move(frame.upserts), frame.deleted, false);
    if (!changed) return changed;
    entries_ = std::move(fresh);
  } else {
    if (!synchronized_) {
      return std::unexpected(
          make_status(StatusCode::FailedPrecondition, "environment directory reset required"));
    }
    if (frame.epoch != epoch_) {
      return std::unexpected(
          make_status(StatusCode::FailedPrecondition, "environment directory epoch changed"));
    }
    // At revision 7, a frame with base 7 and revision 9 fits; base 6, or revision 7 on base 7,
    // does not.
    if (frame.base_revision != revision_ || frame.revision <= frame.base_revision) {
      return std::unexpected(
          make_status(StatusCode::OutOfRange, "environment directory history gap"));
    }
    // Applied in place: a failure part way clears the whole directory anyway.
    auto changed = apply_changes(entries_, std::move(frame.upserts), frame.deleted, true);
    if (!changed) return changed;
  }
  synchronized_ = true;
  epoch_ = frame.epoch;
  revision_ = frame.revision;
  return {};
}

StatusOr<control::GetEnvironmentResponse> EnvironmentDirectory::get(
    std::string_view environment_id) const {
  // An entry found is served even before synchronization, since put may have stored it. Only a
  // miss depends on the flag: absence proves nothing until a full reset has been applied.
  if (auto it = entries_.find(environment_id); it != entries_.end()) return to_response(it->second);
  if (synchronized_) {
    return std::unexpected(make_status(StatusCode::NotFound, "instance not found"));
  }
  return std::unexpected(
      make_status(StatusCode::Unavailable, "environment directory not synchronized"));
}

StatusOr<void> EnvironmentDirectory::put(control::GetEnvironmentResponse owner) {
  control::PublishedEnvironment entry{std::move(owner.record), std::move(owner.node_address),
                                      std::move(owner.relay_address)};
  auto id = response(entry);
  if (!id) return std::unexpected(std::move(id.error()));
  auto stored = entries_.find(*id);
  if (stored != entries_.end()) {
    auto old_version = version(stored->second);
    if (!old_version) return std::unexpected(std::move(old_version.error()));
    auto new_version = version(entry);
    if (!new_version) return std::unexpected(std::move(new_version.error()));
    // An outdated record counts as success, because the directory already holds something newer.
    if (*old_version > *new_version) return {};
  }
  // Placed after the version check so that an old deletion cannot remove a newer entry. A deleted
  // record that still holds resources is stored like any other.
  if (entry.record->state == control::EnvironmentState::Deleted && !entry.record->resources_held) {
    if (stored != entries_.end()) entries_.erase(stored);
    return {};
  }
  if (stored != entries_.end()) {
    stored->second = std::move(entry);
  } else {
    entries_.emplace(std::move(*id), std::move(entry));
  }
  return {};
}

StatusOr<Page> EnvironmentDirectory::page(const std::optional<std::string>& after,
                                          std::size_t limit,
                                          const control::CallerContext& caller) const {
  if (!synchronized_) {
    return std::unexpected(
        make_status(StatusCode::Unavailable, "environment directory not synchronized"));
  }
  // A page holds at least one entry; without that, a full page would have no
  // last id to continue from.
  limit = std::max<std::size_t>(limit, 1);
  Page page;
  page.entries.reserve(std::min(limit, entries_.size()));
  // The search is strictly after the given id and does not need that id to exist, so paging
  // continues even if the entry was removed between calls.
  auto it = after ? entries_.upper_bound(*after) : entries_.begin();
  auto last = entries_.end();
  for (; it != entries_.end(); ++it) {
    auto visible = clients::is_visible(it->second.record, caller);
    // One entry whose visibility cannot be decided fails the whole page.
    if (!visible) return std::unexpected(std::move(visible.error()));
    if (!*visible) continue;
    // Checked only once a further visible entry is found. With limit 2 and visible ids a, b and d,
    // reaching d sets next to b, and the following page starts at d; without d, next stays empty.
    if (page.entries.size() == limit) {
      page.next = last->first;
      break;
    }
    page.entries.push_back(to_response(it->second));
    last = it;
  }
  return page;
}

void EnvironmentDirectory::clear() {
  synchronized_ = false;
  revision_ = 0;
  entries_.clear();
}

}  // namespace qor::apiserver::clients::environment_directory

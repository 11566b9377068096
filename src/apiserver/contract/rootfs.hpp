#pragma once
// Which root filesystem, runtime class and snapshot a create asks for. A
// create can name its root filesystem with `image`, with `rootfs` (an object,
// the JSON text of one, or an image reference) or not at all when it restores
// a snapshot or the server has a default runtime profile; the runtime can come
// from `runtime`, from the rootfs object, from that profile or from the fixed
// default "runsc". Contradictory combinations are refused.

#include <optional>
#include <string>
#include <string_view>

#include "apiserver/contract/create.hpp"
#include "apiserver/contract/status.hpp"
#include "apiserver/contract/storage.hpp"
#include "core/runtime_profile.hpp"

namespace qor::apiserver::contract {

inline constexpr std::string_view kDefaultRuntime = "runsc";

struct RootfsSelection {
  Rootfs rootfs;                           // the selected root filesystem
  std::string runtime;                     // may be empty for a snapshot restore
  std::optional<std::string> snapshot_id;  // trimmed; set for a snapshot restore
  std::string image;                       // the selected image reference, trimmed
};

// The checks of a rootfs object against the request's `image`, then its
// reading as a Rootfs.
StatusOr<Rootfs> validate_rootfs_object(const nlohmann::json& object, std::string_view image);

StatusOr<RootfsSelection> select_rootfs(
    const Create& create,
    const std::optional<core::runtime_profile::RuntimeProfile>& default_profile);

// The read-only flag of the selected root filesystem: the rootfs object's
// `readonly` when it gave one, else the default profile's, else false.
bool read_only(const RootfsSelection& selection,
               const std::optional<core::runtime_profile::RuntimeProfile>& default_profile);

}  // namespace qor::apiserver::contract

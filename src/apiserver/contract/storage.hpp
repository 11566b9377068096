#pragma once
// The root filesystem object, the mount object and the object-store location
// of a create request, and their translation into the execution types.
//
// The three objects are read from already parsed values: by key (unknown keys
// ignored) or by position in member order (an over-long array is refused).
// A Mount member may also be spelled with its alternative key (`image_url`,
// `s3_config`, `host_path`), but not both spellings at once.
//
// `accessKey`/`secretKey` are object-store credentials the client supplies;
// they travel on to the control plane unchanged, so nothing here prints them.

#include <optional>
#include <string>
#include <vector>

#include "apiserver/contract/status.hpp"
#include "core/execution.hpp"
#include "nlohmann/json_fwd.hpp"

namespace qor::apiserver::contract {

struct S3 {
  std::string endpoint;
  std::string bucket;
  std::string object;
  std::string access_key;
  std::string secret_key;
};

struct Rootfs {
  std::string runtime;
  std::string type;  // "image", "s3", "local" or empty
  std::string imageurl;
  std::optional<bool> readonly;  // null: not given
  std::string path;
  std::optional<S3> storage_info;  // null: not given
};

struct Mount {
  std::string type;
  std::string target;
  std::vector<std::string> options;
  std::string image_url;
  std::optional<S3> s3_config;  // null: not given
  std::string host_path;
  bool create_if_missing = false;
};

// The value as a Rootfs, or nothing when it is not one.
std::optional<Rootfs> read_rootfs(const nlohmann::json& value);
// The value as a Mount, or nothing when it is not one.
std::optional<Mount> read_mount(const nlohmann::json& value);

// The storage source of a selected root filesystem: none for an empty
// `type`, an image for "image", the checked location for "s3"; a public
// "local" root filesystem and every other type are refused.
StatusOr<std::optional<core::execution::StorageSource>> storage_source(const Rootfs& rootfs);

// One element of a create's `mounts`, read, given exactly one source and
// validated.
StatusOr<core::execution::Mount> mount(const nlohmann::json& value);

// The checked object-store location.
StatusOr<core::execution::S3Source> s3(S3 location);

}  // namespace qor::apiserver::contract

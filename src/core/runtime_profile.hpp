#pragma once
// How an environment's runtime boots: which root filesystem it mounts, how it
// bootstraps from it, which program it starts and with which environment.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "json/reader.hpp"

namespace qor::core::runtime_profile {

// "/etc/qor-image-process.json"
std::string_view default_image_process_config();

struct Rootfs {
  std::string runtime_class;  // runtime class that runs the environment
  std::string type;           // "local" (a node filesystem) or "image" (an OCI image)
  std::string path;           // node path of a "local" root filesystem
  std::string image;          // digest-pinned image of an "image" root filesystem
  bool readonly = false;

  bool operator==(const Rootfs&) const = default;
};

struct Bootstrap {
  std::string type;    // "erofs" (boot from a node path) or "image" (boot from an OCI image)
  std::string root;    // node path of an "erofs" bootstrap
  std::string image;   // digest-pinned image of an "image" bootstrap
  std::string target;  // absolute; the started program lies beneath it
  std::vector<std::string> entrypoint;  // argument vector; the first element is the program
  std::string image_process_config = std::string(default_image_process_config());

  bool operator==(const Bootstrap&) const = default;
};

struct RuntimeProfile {
  Rootfs rootfs;
  Bootstrap bootstrap;
  std::map<std::string, std::string> env;  // ordered bytewise by key

  // Success, or Invalid "runtime profile requires one matching local/EROFS or
  // OCI image source, an absolute target and an entrypoint beneath it".
  [[nodiscard]] Result<void> validate() const;

  bool operator==(const RuntimeProfile&) const = default;
};

// An image reference pinned by digest: "{name}@sha256:{64 lower-case hex}",
// surrounding Unicode whitespace ignored, no whitespace inside the name.
bool valid_image(std::string_view reference);

// An absolute path usable by the runtime: starts with "/", is not "/" alone,
// holds no NUL byte and no ".." component.
bool absolute(std::string_view path);

// JSON readers. Each object refuses unknown and repeated keys and may be
// given as an array of its values in field order, trailing defaults left off.
// An optional profile (std::optional<RuntimeProfile>) reads null as none.
[[nodiscard]] json::Status read_json(json::Reader& r, Rootfs& out);
[[nodiscard]] json::Status read_json(json::Reader& r, Bootstrap& out);
[[nodiscard]] json::Status read_json(json::Reader& r, RuntimeProfile& out);

}  // namespace qor::core::runtime_profile

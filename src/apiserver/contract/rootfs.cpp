/*
 * Decides which root filesystem, image and runtime a create request uses. select_rootfs accepts
 * the rootfs member as an image name, as JSON text or as an object; both object forms go through
 * validate_rootfs_object before being merged with the request's own image and runtime. A snapshot
 * or a default profile then lifts the demand for an image. read_only answers its question from the
 * finished selection.
 */
#include "apiserver/contract/rootfs.hpp"

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "json/reader.hpp"

namespace qor::apiserver::contract {

namespace {

namespace unicode = core::unicode;

// A member present as a JSON string that is not blank.
bool nonblank_string(const nlohmann::json& object, const char* key) {
  // The type test must precede get_ref, which throws when the value is not a string.
  const auto it = object.find(key);
  return it != object.end() && it->is_string() &&
         !unicode::is_blank(it->get_ref<const std::string&>());
}

Status refuse(const char* message) { return invalid(message); }

}  // namespace

// The raw JSON is checked before read_rootfs turns it into a Rootfs, so common mistakes get a
// precise message and the rest fall under "invalid rootfs". `image` is the create request's image,
// needed to refuse two competing sources.
StatusOr<Rootfs> validate_rootfs_object(const nlohmann::json& object, std::string_view image) {
  const auto present = [&object](const char* key) { return object.contains(key); };
  if (present("runtime") && !nonblank_string(object, "runtime")) {
    return std::unexpected(refuse("rootfs runtime must be a non-empty string"));
  }
  if (present("readonly") && !object.at("readonly").is_boolean()) {
    return std::unexpected(refuse("rootfs readonly must be a boolean"));
  }
  const bool typed = present("type");
  // Without a type the object is a mere overlay: {"readonly": true} beside image "app:1" is fine,
  // but a source field would be ambiguous.
  if (!typed && (present("imageurl") || present("path") || present("storageInfo"))) {
    return std::unexpected(refuse("rootfs source fields require type"));
  }
  if (typed) {
    if (!nonblank_string(object, "type")) {
      return std::unexpected(refuse("rootfs type must be a non-empty string"));
    }
    if (!unicode::is_blank(image)) {
      return std::unexpected(refuse("image and rootfs source are mutually exclusive"));
    }
    // nonblank_string has already shown this to be a string, so get_ref cannot throw. The match is
    // exact, and each type refuses the other types' source fields before asking for its own.
    const auto& type = object.at("type").get_ref<const std::string&>();
    if (type == "s3") {
      if (present("path") || present("imageurl")) {
        return std::unexpected(refuse("S3 rootfs cannot contain path or imageurl"));
      }
      if (!present("storageInfo") || !object.at("storageInfo").is_object()) {
        return std::unexpected(refuse("S3 rootfs requires an object storageInfo"));
      }
    } else if (type == "image") {
      if (present("path") || present("storageInfo")) {
        return std::unexpected(refuse("image rootfs cannot contain path or storageInfo"));
      }
      if (!nonblank_string(object, "imageurl")) {
        return std::unexpected(refuse("image rootfs requires non-empty imageurl"));
      }
    } else if (type == "local") {
      if (present("imageurl") || present("storageInfo")) {
        return std::unexpected(refuse("local rootfs cannot contain imageurl or storageInfo"));
      }
      if (!nonblank_string(object, "path")) {
        return std::unexpected(refuse("local rootfs requires non-empty path"));
      }
    } else {
      return std::unexpected(refuse("unsupported rootfs type"));
    }
  }
  auto rootfs = read_rootfs(object);
  if (!rootfs) return std::unexpected(refuse("invalid rootfs"));
  return std::move(*rootfs);
}

StatusOr<RootfsSelection> select_rootfs(
    const Create& create,
    const std::optional<core::runtime_profile::RuntimeProfile>& default_profile) {
  RootfsSelection selection;
  const nlohmann::json* object = nullptr;
  // Declared out here because `object` may point at it after the branch that fills it has ended.
  nlohmann::json parsed;
  if (create.rootfs.is_string()) {
    const auto& text = create.rootfs.get_ref<const std::string&>();
    // Leading white space is skipped, so " {...}" counts as JSON text; any other string is taken
    // as an image name.
    if (unicode::trim_start(text).starts_with('{')) {
      auto read = qor::json::parse_value(text);
      if (!read) return std::unexpected(refuse("invalid rootfs"));
      parsed = std::move(*read);
      if (!parsed.is_object()) return std::unexpected(refuse("rootfs overlay must be an object"));
      object = &parsed;
    } else {
      // An image name in rootfs excludes the request's image field even when both name the same
      // image.
      if (unicode::is_blank(text) || !unicode::is_blank(create.image)) {
        return std::unexpected(refuse("invalid or conflicting rootfs image"));
      }
      selection.rootfs.type = "image";
      selection.rootfs.imageurl = text;
    }
  } else if (create.rootfs.is_object()) {
    object = &create.rootfs;
  } else if (!create.rootfs.is_null()) {
    return std::unexpected(refuse("rootfs overlay must be an object"));
  }
  if (object != nullptr) {
    auto rootfs = validate_rootfs_object(*object, create.image);
    if (!rootfs) return std::unexpected(std::move(rootfs.error()));
    selection.rootfs = std::move(*rootfs);
  }

  Rootfs& rootfs = selection.rootfs;
  // Naming the runtime in both places is allowed as long as the two agree; either one alone is
  // enough.
  if (!create.runtime.empty() && !rootfs.runtime.empty() && create.runtime != rootfs.runtime) {
    return std::unexpected(refuse("conflicting runtime selections"));
  }
  selection.runtime = rootfs.runtime.empty() ? create.runtime : rootfs.runtime;

  // The image must be filled in before the type is derived from it: a request with just image
  // "app:1" ends up with type "image". With neither a type nor an image, both stay empty.
  if (rootfs.imageurl.empty()) rootfs.imageurl = create.image;
  if (rootfs.type.empty() && !rootfs.imageurl.empty()) rootfs.type = "image";

  // A snapshot comes first, then the default profile, then the plain case. With a snapshot the
  // runtime may remain empty, since neither the profile's runtime nor the built-in default is
  // applied.
  const auto snapshot = unicode::trim(create.snapshot_id);
  if (!snapshot.empty()) {
    selection.snapshot_id = std::string(snapshot);
  } else if (default_profile) {
    if (selection.runtime.empty()) selection.runtime = default_profile->rootfs.runtime_class;
  } else {
    // With no snapshot or profile to supply a filesystem, the request must name an image itself;
    // an s3 source is exempt because it is described by storageInfo.
    if (unicode::is_blank(rootfs.imageurl) && rootfs.type != "s3") {
      return std::unexpected(refuse("image required"));
    }
    if (selection.runtime.empty()) selection.runtime = std::string(kDefaultRuntime);
  }
  // Trimmed only here, so selection.rootfs.imageurl keeps the text as written: " app:1 " there,
  // "app:1" in selection.image.
  selection.image = std::string(unicode::trim(rootfs.imageurl));
  return selection;
}

bool read_only(const RootfsSelection& selection,
               const std::optional<core::runtime_profile::RuntimeProfile>& default_profile) {
  // Presence decides, not the value: an explicit false in the request overrides a profile that
  // says true.
  if (selection.rootfs.readonly) return *selection.rootfs.readonly;
  if (default_profile) return default_profile->rootfs.readonly;
  return false;
}

}  // namespace qor::apiserver::contract

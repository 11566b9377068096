/*
 * Reads the storage objects of a create from JSON and turns them into execution-layer sources and
 * mounts. The schema tables drive the reading: read_rootfs and read_mount give plain structs or
 * nothing, without a reason. storage_source and mount then pick one kind of source and name the
 * refusal, and both pass an object-store location through s3, so its rules are the same for a root
 * filesystem and a mount.
 */
#include "apiserver/contract/storage.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/unicode.hpp"
#include "json/schema.hpp"

namespace qor::apiserver::contract {

namespace {

namespace ce = core::execution;

// The S3, Rootfs and Mount tables list their entries in member order, which is also the order an
// array form is read in, so moving an entry changes what such a request means.
const json::Struct<S3> kS3{"S3",
                           json::UnknownKeys::Skip,
                           {
                               json::defaulted("endpoint", &S3::endpoint),
                               json::defaulted("bucket", &S3::bucket),
                               json::defaulted("object", &S3::object),
                               json::defaulted("accessKey", &S3::access_key),
                               json::defaulted("secretKey", &S3::secret_key),
                           }};

const json::Struct<Rootfs> kRootfs{
    "Rootfs",
    json::UnknownKeys::Skip,
    {
        json::defaulted("runtime", &Rootfs::runtime),
        json::defaulted("type", &Rootfs::type),
        json::defaulted("imageurl", &Rootfs::imageurl),
        json::defaulted("readonly", &Rootfs::readonly, json::nullable()),
        json::defaulted("path", &Rootfs::path),
        json::defaulted("storageInfo", &Rootfs::storage_info, json::nullable(kS3)),
    }};

const json::Struct<Mount> kMount{
    "Mount",
    json::UnknownKeys::Skip,
    {
        json::defaulted("type", &Mount::type),
        json::defaulted("target", &Mount::target),
        json::defaulted("options", &Mount::options),
        json::defaulted("imageUrl", &Mount::image_url),
        json::defaulted("s3Config", &Mount::s3_config, json::nullable(kS3)),
        json::defaulted("hostPath", &Mount::host_path),
        json::defaulted("create_if_missing", &Mount::create_if_missing),
    }};

// A pair of spellings for one Mount member: the key the schema knows, and the second one that
// read_mount rewrites to it.
struct Alternative {
  std::string_view key;
  std::string_view alternative;
};
constexpr std::array<Alternative, 3> kAlternatives = {{
    {"imageUrl", "image_url"},
    {"s3Config", "s3_config"},
    {"hostPath", "host_path"},
}};

// An absolute host path without control characters and without a "." or
// ".." piece; empty pieces ("//", a trailing "/") are allowed.
bool safe_host_path(std::string_view path) {
  // The leading slash is required here, so the substr(1) below always has a character to skip.
  if (!path.starts_with('/') || core::unicode::has_control(path)) return false;
  std::string_view rest = path.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    // Without a further slash, find gives npos and substr takes all that is left, so the last
    // piece is checked before the loop ends. "/a/../b" is refused at its second piece, while
    // "/a//b/" passes with the pieces "a", "", "b" and "".
    const auto piece = rest.substr(0, slash);
    if (piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

std::optional<Rootfs> read_rootfs(const nlohmann::json& value) {
  auto read = json::from_value<Rootfs>(value, kRootfs);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<Mount> read_mount(const nlohmann::json& value) {
  // Only an object has keys to respell, so an array or any other value goes straight to the
  // schema.
  if (!value.is_object()) {
    auto read = json::from_value<Mount>(value, kMount);
    if (!read) return std::nullopt;
    return std::move(*read);
  }
  // The alternative spellings are read as their main keys; both at once is
  // ambiguous and refused.
  const nlohmann::json* source = &value;
  nlohmann::json renamed;
  for (const auto& [key, alternative] : kAlternatives) {
    const auto alt = value.find(alternative);
    if (alt == value.end()) continue;
    // Presence alone counts: a main key holding null or "" still clashes with its alternative.
    if (value.contains(key)) return std::nullopt;
    // The copy is made at the first alternative found and edited further by later ones; a mount
    // without any is read in place. `alt` points into `value`, not the copy, so it outlives the
    // erase.
    if (source == &value) renamed = value;
    renamed.erase(std::string(alternative));
    renamed[std::string(key)] = *alt;
    source = &renamed;
  }
  auto read = json::from_value<Mount>(*source, kMount);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Taken by value so that the fields can be moved on; a caller that still needs its location passes
// a copy, as storage_source does.
StatusOr<ce::S3Source> s3(S3 location) {
  ce::S3Source source{
      .endpoint = std::move(location.endpoint),
      .bucket = std::move(location.bucket),
      .object = std::move(location.object),
      .access_key_id = std::move(location.access_key),
      .access_key_secret = std::move(location.secret_key),
  };
  if (auto valid = source.validate(); !valid) return std::unexpected(refused(valid.error()));
  return source;
}

StatusOr<std::optional<ce::StorageSource>> storage_source(const Rootfs& rootfs) {
  // An empty type wins over the other members: an imageurl or storageInfo given beside it is
  // ignored here.
  if (rootfs.type.empty()) return std::nullopt;
  if (rootfs.type == "image") return ce::StorageSource::image(rootfs.imageurl);
  if (rootfs.type == "s3") {
    if (!rootfs.storage_info) {
      return std::unexpected(invalid("S3 rootfs storageInfo is required"));
    }
    auto location = s3(*rootfs.storage_info);
    if (!location) return std::unexpected(std::move(location.error()));
    return ce::StorageSource::s3(std::move(*location));
  }
  if (rootfs.type == "local") {
    return std::unexpected(invalid("public local rootfs is not allowed"));
  }
  return std::unexpected(invalid("unsupported rootfs type"));
}

StatusOr<ce::Mount> mount(const nlohmann::json& value) {
  auto read = read_mount(value);
  if (!read) return std::unexpected(invalid("invalid mount"));
  Mount& m = *read;

  const bool image = !m.image_url.empty();
  const bool object_store = m.s3_config.has_value();
  const bool host = !m.host_path.empty();
  // An empty string counts as not given, but an s3Config counts as soon as it is present, whatever
  // its fields hold. An image with a host path adds up to 2 and no source at all to 0; both are
  // refused.
  if (int{image} + int{object_store} + int{host} != 1) {
    return std::unexpected(invalid("mount requires exactly one source"));
  }
  ce::StorageSource source;
  if (image) {
    source = ce::StorageSource::image(std::move(m.image_url));
  } else if (object_store) {
    auto location = s3(std::move(*m.s3_config));
    if (!location) return std::unexpected(std::move(location.error()));
    source = ce::StorageSource::s3(std::move(*location));
  } else {
    if (!safe_host_path(m.host_path)) {
      return std::unexpected(invalid("host_path must be an absolute path without traversal"));
    }
    source = ce::StorageSource::local(std::move(m.host_path));
  }

  ce::Mount out{
      .type = std::move(m.type),
      .target = std::move(m.target),
      .options = std::move(m.options),
      .source = std::move(source),
      .create_if_missing = m.create_if_missing,
  };
  // The whole mount is validated only now, after its source is settled, so a source error is
  // reported before one in the target or options.
  if (auto valid = out.validate(); !valid) return std::unexpected(refused(valid.error()));
  return out;
}

}  // namespace qor::apiserver::contract

#include "observability/files.hpp"

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "observability/env.hpp"

namespace qor::observability::logging::detail {

void stderr_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::string s = path.native();
  s += suffix;
  return std::filesystem::path(std::move(s));
}

MaybeIoError remove_file(const std::filesystem::path& path, bool ignore_missing) {
  if (::unlink(path.c_str()) == 0) return std::nullopt;
  int e = errno;
  if (e == ENOENT && ignore_missing) return std::nullopt;
  return IoError::from_errno(e);
}

MaybeIoError rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                         bool ignore_missing) {
  if (::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
  int e = errno;
  if (e == ENOENT && ignore_missing) return std::nullopt;
  return IoError::from_errno(e);
}

namespace {

std::string numbered(const std::filesystem::path& path, std::uint64_t n, std::string_view ext) {
  std::string s = path.native();
  s += '.';
  s += std::to_string(n);
  s += ext;
  return s;
}

// With many allowed files, only the indexes that exist are visited (found by
// one directory listing); the resulting names are those of the full walk.
constexpr std::uint64_t kWalkLimit = 4096;

std::set<std::uint64_t> existing_indexes(const std::filesystem::path& path, std::string_view ext,
                                         std::uint64_t max) {
  std::set<std::uint64_t> found;
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string prefix = path.filename().native() + ".";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with(prefix) || !name.ends_with(ext)) continue;
    name.remove_prefix(prefix.size());
    name.remove_suffix(ext.size());
    if (name.empty() || name.front() < '1' || name.front() > '9') continue;
    auto n = parse_u64(name);
    if (n && *n >= 1 && *n <= max) found.insert(*n);
  }
  ::closedir(d);
  return found;
}

}  // namespace

MaybeIoError shift_numbered(const std::filesystem::path& path, std::string_view ext,
                            std::uint64_t max) {
  if (auto err = remove_file(numbered(path, max, ext), true)) return err;
  if (max <= kWalkLimit) {
    for (std::uint64_t n = max; n >= 2; --n) {
      if (auto err = rename_file(numbered(path, n - 1, ext), numbered(path, n, ext), true)) {
        return err;
      }
    }
    return std::nullopt;
  }
  auto found = existing_indexes(path, ext, max - 1);
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    if (auto err = rename_file(numbered(path, *it, ext), numbered(path, *it + 1, ext), true)) {
      return err;
    }
  }
  return std::nullopt;
}

MaybeIoError await_worker(std::thread& thread, std::future<MaybeIoError>& answer,
                          const std::function<std::optional<std::string>()>& failure,
                          std::string_view timeout_text) {
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    thread.detach();
    return IoError::timed_out(std::string(timeout_text));
  }
  thread.join();
  if (auto failed = failure()) return IoError::other(std::move(*failed));
  return answer.get();
}

void set_thread_name(std::thread& thread, std::string_view name) {
  std::string n(name.substr(0, 15));
  // A name the system refuses leaves the inherited one: only a label.
  (void)::pthread_setname_np(thread.native_handle(), n.c_str());
}

}  // namespace qor::observability::logging::detail

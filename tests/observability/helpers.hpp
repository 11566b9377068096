/*
 * Gives tests scoped control over process-wide state and a way to read back what was logged. The
 * environment guard, the temporary directory and the descriptor 2 redirect each acquire in the
 * constructor and undo in the destructor, so a test holds them as locals for as long as it needs
 * them. Captured output is read as one string, from a file or from the in-memory sink, and can
 * then be split into lines for comparison.
 */
#pragma once
// Shared helpers of the observability tests: a clean environment, temporary
// directories, a capture of standard error and a sink that keeps what the
// logger writes.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "observability/logging.hpp"

namespace qor::observability::testing {

// Every variable the logging and tracing set-up reads; cleared for a test
// and restored after it.
inline const std::vector<std::string>& logging_variables() {
  static const std::vector<std::string> names = {
      "QOR_DATA_PLANE_LOG_DIR",
      "QOR_DATA_PLANE_LOG_MAX_SIZE_MB",
      "QOR_DATA_PLANE_LOG_MAX_FILES",
      "QOR_DATA_PLANE_LOG_QUEUE_CAPACITY",
      "QOR_DATA_PLANE_LOG_FLUSH_INTERVAL_MS",
      "QOR_DATA_PLANE_LOG_STDOUT",
      "QOR_DATA_PLANE_INGRESS_ACCESS_LOG_ENABLED",
      "QOR_DATA_PLANE_INGRESS_AUDIT_LOG_ENABLED",
      "QOR_DATA_PLANE_LOG_COMPRESSION",
      "QOR_TRACE_ENABLED",
      "QOR_TRACE_SAMPLE_RATIO",
      "QOR_LOG_FORMAT",
      "QOR_LOG",
      "NO_COLOR",
      "OTEL_EXPORTER_OTLP_ENDPOINT",
      "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
      "OTEL_EXPORTER_OTLP_HEADERS",
      "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
      "OTEL_EXPORTER_OTLP_TIMEOUT",
      "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT",
      "OTEL_EXPORTER_OTLP_COMPRESSION",
      "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION",
      "OTEL_BSP_SCHEDULE_DELAY",
      "OTEL_BSP_MAX_QUEUE_SIZE",
      "OTEL_BSP_MAX_EXPORT_BATCH_SIZE",
      "OTEL_BSP_EXPORT_TIMEOUT",
  };
  return names;
}

// Only names in logging_variables() are cleared and restored. A different name passed to set() or
// unset() keeps its changed value after the guard is gone.
class CleanEnv {
 public:
  CleanEnv() {
    for (const auto& name : logging_variables()) {
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. A
      // variable set to an empty string is saved too, so it comes back empty rather than unset.
      if (const char* v = std::getenv(name.c_str())) saved_[name] = v;
      ::unsetenv(name.c_str());
    }
  }
  ~CleanEnv() {
    // Clearing first removes what the test added: if QOR_LOG was absent before and the test set it
    // to "warn", saved_ has no entry for it and only this loop unsets it.
    for (const auto& name : logging_variables()) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) { ::unsetenv(name.c_str()); }

 private:
  std::map<std::string, std::string> saved_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "qor-obs-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // With an error code, a failed removal is reported here instead of thrown out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string, so a caller cannot tell a missing file
// from an empty one.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The names of a directory's entries, sorted.
inline std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // Directory iteration has no specified order; sorting makes the result comparable with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// A final newline adds no empty line: "a\nb\n" gives "a" and "b", while "a\n\nb" gives three
// entries.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Redirects file descriptor 2 into a temporary file for its lifetime.
class StderrCapture {
 public:
  StderrCapture() {
    // The process id separates test processes running side by side, and the counter separates
    // captures within one process.
    path_ = std::filesystem::temp_directory_path() /
            ("qor-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The original descriptor must be duplicated before dup2 replaces descriptor 2, or there would
    // be nothing to restore.
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    restore();
    std::filesystem::remove(path_);
  }
  // May be called early to end the redirect; the file stays readable through text() until
  // destruction.
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      // Marks the restore as done, so the destructor's call does nothing after an early one.
      saved_ = -1;
    }
  }
  std::string text() const { return read_file(path_); }
  std::vector<std::string> lines() const { return lines_of(text()); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

// A log sink that keeps every record written to it; the logger may write
// from its own thread while the test reads.
class CaptureSink final : public logging::Sink {
 public:
  void write(std::string_view record) override {
    std::lock_guard lock(mutex_);
    // Records are joined without a separator, so splitting into lines relies on each record
    // carrying its own newline.
    text_.append(record);
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace qor::observability::testing

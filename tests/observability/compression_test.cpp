// gzip compression of rotations, recovery of leftovers at start and the
// compression thread's failure reports.

#include "observability/compression.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <thread>

#include "observability/rolling_writer.hpp"
#include "tests/observability/helpers.hpp"

namespace qor::observability::logging {
namespace {

using testing::files_in;
using testing::read_file;
using testing::StderrCapture;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Checks log compression two ways: by running a whole AsyncRollingWriter, and by calling
// compress_rotation, recovery_scan and start_compression directly. Tests work in a temporary
// directory and judge the result by the files left there. The helpers fit together: a record is 60
// bytes and the size limit is 100, so a second record in the same file forces a rotation.
// Compression runs on its own thread, so writer tests shut the guard down before they look at any
// file.
std::string gunzip_file(const fs::path& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "<unreadable>";
  std::string out;
  char buf[4096];
  // gzread gives 0 at the end of the data and -1 on error, so n must be signed. Either value ends
  // the loop, and a damaged file yields only the text decoded before the error.
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

// gzread passes data without a gzip header through unchanged, so matching text alone doesn't prove
// that a file is compressed. The gzip tool checks the format and checksum independently of zlib.
bool gzip_test_ok(const fs::path& path) {
  std::string cmd = "gzip -t '" + path.string() + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

std::string record(const std::string& tag) {
  std::string r = tag;
  // Pads to 59 bytes, and the newline makes 60. Two records need 120 bytes, over the 100 set in
  // gz(), while one still fits.
  r.resize(59, '.');
  return r + "\n";
}

RollingSettings gz(std::uint64_t max_files) {
  RollingSettings s;
  s.max_bytes = 100;
  s.max_files = max_files;
  s.flush_interval = std::chrono::milliseconds(20);
  s.compression = true;
  return s;
}

// With max_files 2 and four records, r1 to r3 are rotated in turn and r4 stays in the live file.
// Each new archive takes .1.gz and pushes the others up, so r3 is .1.gz, r2 is .2.gz and r1 falls
// off the end.
TEST(Compression, RotationsBecomeNumberedGzipFilesNewestFirst) {
  struct Case {
    std::uint64_t max_files;
    int records;
    std::vector<std::string> gz;  // .1.gz, .2.gz, ...
  } cases[] = {
      {2, 4, {"r3", "r2"}},
      {1, 3, {"r2"}},
      {5, 3, {"r2", "r1"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto path = tmp.path() / "svc.log";
    {
      auto created = AsyncRollingWriter::create(path, gz(c.max_files));
      ASSERT_TRUE(created) << created.error().display();
      for (int i = 1; i <= c.records; ++i) created->writer.submit(record("r" + std::to_string(i)));
      // Shutdown has to come before the file checks, since rotations may still be waiting for
      // compression. An empty result means that no failure was reported.
      EXPECT_EQ(created->guard.shutdown(), std::nullopt);
    }
    std::vector<std::string> expected = {"svc.log"};
    for (std::size_t i = 1; i <= c.gz.size(); ++i)
      expected.push_back("svc.log." + std::to_string(i) + ".gz");
    std::sort(expected.begin(), expected.end());
    // Comparing the complete listing also proves that no temporary file, uncompressed rotation or
    // surplus archive remains.
    EXPECT_EQ(files_in(tmp.path()), expected) << "max files " << c.max_files;
    EXPECT_EQ(read_file(path), record("r" + std::to_string(c.records)));
    for (std::size_t i = 0; i < c.gz.size(); ++i) {
      auto file = fs::path(path.string() + "." + std::to_string(i + 1) + ".gz");
      EXPECT_EQ(gunzip_file(file), record(c.gz[i])) << file;
      EXPECT_TRUE(gzip_test_ok(file)) << file;
    }
  }
}

TEST(Compression, GzipHeaderHasNoNameAndZeroTime) {
  TempDir tmp;
  auto path = tmp.path() / "svc.log";
  auto source = tmp.path() / "source";
  write_file(source, "hello\n");
  ASSERT_EQ(compress_rotation(path, source, 3, 1), std::nullopt);
  auto bytes = read_file(compressed_rotated_path(path));
  // The fixed part of a gzip header is 10 bytes. The assertion stops the test before the indexing
  // below could run past a shorter file.
  ASSERT_GE(bytes.size(), 10u);
  // Plain char may be signed, in which case 0x8b would compare as a negative number without the
  // cast.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
  EXPECT_EQ(bytes[3], 0) << "no name, comment or extra field";
  EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << "modification time 0";
  EXPECT_FALSE(fs::exists(source));
  struct stat st {};
  ASSERT_EQ(::stat(compressed_rotated_path(path).c_str(), &st), 0);
  // The mask drops the file type bits, leaving owner read and write plus group read.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Compression, StaleTemporaryFileIsReplacedAndAFailedJobKeepsItsSource) {
  TempDir tmp;
  auto path = tmp.path() / "svc.log";
  auto source = tmp.path() / "source";
  write_file(source, "data\n");
  // The name carries this process id and the 7 passed as the last argument below, so the leftover
  // sits exactly where that job puts its temporary file.
  auto stale = fs::path(path.string() + ".1.gz.tmp." + std::to_string(::getpid()) + ".7");
  write_file(stale, "stale");
  ASSERT_EQ(compress_rotation(path, source, 3, 7), std::nullopt);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(gunzip_file(compressed_rotated_path(path)), "data\n");

  // A missing source must fail before existing archives are renumbered. Had the shift come first,
  // "data" would now be in .2.gz and .1.gz would be unreadable.
  auto missing = compress_rotation(path, tmp.path() / "gone", 3, 8);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind(), IoError::Kind::NotFound);
  EXPECT_EQ(gunzip_file(compressed_rotated_path(path)), "data\n") << "nothing shifted";
}

TEST(Compression, RecoveryCompressesNumberedRotationsHighestFirstThenCandidatesOldestFirst) {
  TempDir tmp;
  auto path = tmp.path() / "svc.log";
  write_file(path.string() + ".2", "two\n");
  write_file(path.string() + ".1", "one\n");
  write_file(path.string() + ".1.gz", "not really gzip");  // ignored by the scan, but shifted
  write_file(path.string() + ".x", "ignored\n");
  write_file(path.string() + ".rotate", "ignored\n");
  // The older candidate has the higher final number, so sorting by name would reverse the pair.
  // Only the modification times set below give the expected order.
  auto older = path.string() + ".rotate.999.9";
  auto newer = path.string() + ".rotate.999.1";
  write_file(older, "older candidate\n");
  write_file(newer, "newer candidate\n");
  auto set_mtime = [](const std::string& p, std::int64_t secs) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(secs));
  };
  set_mtime(older, 200);
  set_mtime(newer, 100);

  auto scan = recovery_scan(path);
  ASSERT_TRUE(scan);
  std::vector<std::string> order;
  for (const auto& p : *scan) order.push_back(p.filename().string());
  EXPECT_EQ(order, (std::vector<std::string>{"svc.log.2", "svc.log.1", "svc.log.rotate.999.9",
                                             "svc.log.rotate.999.1"}));

  {
    // Creating the writer is enough to start recovery; no record is submitted. The limit of 10
    // leaves room for all five archives.
    auto created = AsyncRollingWriter::create(path, gz(10));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->guard.shutdown(), std::nullopt);
  }
  // Every job puts its result in .1.gz and shifts the rest, so the last one handled gets the
  // lowest number. Order two, one, older, newer ends as .4, .3, .2 and .1, and the archive that
  // was there first moves four places to .5.gz.
  EXPECT_EQ(gunzip_file(path.string() + ".1.gz"), "newer candidate\n");
  EXPECT_EQ(gunzip_file(path.string() + ".2.gz"), "older candidate\n");
  EXPECT_EQ(gunzip_file(path.string() + ".3.gz"), "one\n");
  EXPECT_EQ(gunzip_file(path.string() + ".4.gz"), "two\n");
  EXPECT_EQ(read_file(path.string() + ".5.gz"), "not really gzip");
  EXPECT_EQ(read_file(path.string() + ".x"), "ignored\n");
  EXPECT_EQ(read_file(path.string() + ".rotate"), "ignored\n");
  EXPECT_FALSE(fs::exists(path.string() + ".1"));
  EXPECT_FALSE(fs::exists(older));
}

TEST(Compression, TakenCandidateNameIsSkippedByCountingOn) {
  TempDir tmp;
  auto path = tmp.path() / "svc.log";
  // A leftover candidate with our process id that cannot be compressed (a
  // directory) stays in place for the whole run.
  auto taken = path.string() + ".rotate." + std::to_string(::getpid()) + ".1";
  fs::create_directory(taken);
  // Capture must begin before create, because recovery of the leftover may report its failure as
  // soon as the compression thread runs.
  StderrCapture err;
  {
    auto created = AsyncRollingWriter::create(path, gz(3));
    ASSERT_TRUE(created);
    created->writer.submit(record("r1"));
    created->writer.submit(record("r2"));
    // One failed job doesn't stop the thread: r1 is still compressed afterwards, and the earlier
    // failure is handed back here.
    auto result = created->guard.shutdown();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->display(), "log compression failed: Is a directory (os error 21)");
  }
  err.restore();
  // Exactly one line is expected, so the leftover is reported once and the rotation of r1 adds no
  // message.
  EXPECT_EQ(err.lines(),
            (std::vector<std::string>{"data-plane log compression failed for " + path.string() +
                                      ": Is a directory (os error 21); retaining " + taken}));
  EXPECT_TRUE(fs::is_directory(taken));
  EXPECT_EQ(gunzip_file(path.string() + ".1.gz"), record("r1"));
  EXPECT_EQ(read_file(path), record("r2"));
}

TEST(CompressionGuard, ShutdownTwiceIsANoOpAndRecoveryFailsOnAnUnreadableDirectory) {
  TempDir tmp;
  auto started = start_compression(tmp.path() / "svc.log", 3);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->guard.shutdown(), std::nullopt);
  EXPECT_EQ(started->guard.shutdown(), std::nullopt);
  // A send after shutdown reports false instead of queueing a path that no thread would pick up.
  EXPECT_FALSE(started->sender.send(tmp.path() / "x")) << "the thread has ended";

  // The parent directory doesn't exist, so the error comes straight from start_compression and
  // there is no guard to shut down.
  auto missing = start_compression(tmp.path() / "nope" / "svc.log", 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qor::observability::logging

// The asynchronous rotating writer: rotation names and counts, oversized
// records, dropped-record reports and bounded shutdown.

#include "observability/rolling_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>
#include <thread>

#include "testing/timeout/factor.hpp"
#include "tests/observability/helpers.hpp"

namespace qor::observability::logging {
namespace {

using testing::files_in;
using testing::read_file;
using testing::StderrCapture;
using testing::TempDir;
namespace fs = std::filesystem;

// Feeds records of known size to a log writer that works on its own thread, then checks which
// files exist, what they hold and what was reported on standard error. Creation yields a writer,
// which queues records, and a guard, whose shutdown waits a bounded time for the queue to drain
// and returns the failure, if there is one. Files are therefore compared after shutdown, or after
// polling for the expected state. Sizes count the closing newline: with a maximum of 100, two
// 60-byte records cannot share a file, so the second forces a rotation. FIFOs and directories
// placed at the log's paths provoke blocking and failures.
std::string record(const std::string& tag, std::size_t size) {
  std::string r = tag;
  r.resize(size - 1, '.');
  r.push_back('\n');
  return r;
}

// Compression is off so that rotated files can be compared byte for byte; tests that need it
// switch it on themselves.
RollingSettings plain(std::uint64_t max_bytes, std::uint64_t max_files) {
  RollingSettings s;
  s.max_bytes = max_bytes;
  s.max_files = max_files;
  s.queue_capacity = 1024;
  s.flush_interval = std::chrono::milliseconds(20);
  s.compression = false;
  return s;
}

// Writes the records in order and drains the writer.
void write_all(const fs::path& path, const RollingSettings& settings,
               const std::vector<std::string>& records) {
  auto created = AsyncRollingWriter::create(path, settings);
  ASSERT_TRUE(created) << created.error().display();
  for (const auto& r : records) created->writer.submit(std::string(r));
  // Shutdown returns once the queue is written, so callers may read the files straight away; an
  // empty result means no failure.
  EXPECT_EQ(created->guard.shutdown(), std::nullopt);
}

// The limit counts the numbered files and not the log itself. Six records with a limit of 3 leave
// r6 in the log and r5, r4, r3 in .1 to .3, while r1 and r2 are deleted.
TEST(RollingWriter, RotationShiftsNumberedFilesAndKeepsMaxFiles) {
  struct Case {
    std::uint64_t max_files;
    int records;
    std::vector<std::string> expected_files;  // after the log itself, newest first
  } cases[] = {
      {3, 6, {"r6", "r5", "r4", "r3"}},
      {3, 3, {"r3", "r2", "r1"}},
      {1, 3, {"r3", "r2"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto path = tmp.path() / "svc.log";
    std::vector<std::string> records;
    for (int i = 1; i <= c.records; ++i) records.push_back(record("r" + std::to_string(i), 60));
    write_all(path, plain(100, c.max_files), records);
    std::vector<std::string> expected_names = {"svc.log"};
    for (std::size_t i = 1; i < c.expected_files.size(); ++i) {
      expected_names.push_back("svc.log." + std::to_string(i));
    }
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(files_in(tmp.path()), expected_names) << "max files " << c.max_files;
    for (std::size_t i = 0; i < c.expected_files.size(); ++i) {
      auto file = i == 0 ? path : fs::path(path.string() + "." + std::to_string(i));
      EXPECT_EQ(read_file(file), record(c.expected_files[i], 60)) << file;
    }
  }
}

// A record that brings the file to exactly the maximum stays in it; one byte
// more goes to a fresh file.
TEST(RollingWriter, FileOfExactlyTheMaximumSizeDoesNotRotateOneByteMoreDoes) {
  // The sums are 60 + 39 = 99, 60 + 40 = 100 and 60 + 41 = 101 against a maximum of 100.
  struct Case {
    std::size_t second;  // size of the record after a 60-byte one (maximum 100)
    bool rotates;
  } cases[] = {{39, false}, {40, false}, {41, true}};
  for (const auto& c : cases) {
    TempDir tmp;
    auto path = tmp.path() / "svc.log";
    write_all(path, plain(100, 3), {record("a", 60), record("b", c.second)});
    if (c.rotates) {
      EXPECT_EQ(read_file(path.string() + ".1"), record("a", 60)) << c.second;
      EXPECT_EQ(read_file(path), record("b", c.second)) << c.second;
    } else {
      EXPECT_FALSE(fs::exists(path.string() + ".1")) << c.second;
      EXPECT_EQ(read_file(path), record("a", 60) + record("b", c.second)) << c.second;
    }
  }
}

// An empty file takes a record of 150 bytes despite the maximum of 100, neither split nor preceded
// by a rotation. The two bytes that follow would make 152, so they go to a new file.
TEST(RollingWriter, OversizedFirstRecordIsWrittenWholeAndTheNextOneRotates) {
  TempDir tmp;
  auto path = tmp.path() / "svc.log";
  write_all(path, plain(100, 3), {record("big", 150), "x\n"});
  EXPECT_EQ(read_file(path.string() + ".1"), record("big", 150));
  EXPECT_EQ(read_file(path), "x\n");
}

TEST(RollingWriter, ExistingFileIsAppendedAndCountsTowardTheFirstRotation) {
  TempDir tmp;
  auto path = tmp.path() / "svc.log";
  testing::write_file(path, std::string(80, 'o'));
  // 80 + 10 = 90 still fits; 30 more would make 120, so b rotates. Had the old 80 bytes not been
  // counted, both records would have fitted in one file.
  write_all(path, plain(100, 3), {record("a", 10), record("b", 30)});
  EXPECT_EQ(read_file(path.string() + ".1"), std::string(80, 'o') + record("a", 10));
  EXPECT_EQ(read_file(path), record("b", 30));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // After the rotation this is a file the writer created itself, so the mode is the writer's own
  // choice and not that of the file prepared above.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(RollingWriter, LogDeletedByAnOperatorIsRecreatedAtTheNextRotation) {
  TempDir tmp;
  auto path = tmp.path() / "svc.log";
  auto created = AsyncRollingWriter::create(path, plain(100, 3));
  ASSERT_TRUE(created);
  created->writer.submit(record("r1", 60));
  // The record is written on another thread, so wait for it before deleting the file; the loop
  // gives up after 500 polls of 10 ms, before scaling.
  for (int i = 0; i < qor::testing::scaled(500) && read_file(path).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(read_file(path), record("r1", 60));
  fs::remove(path);
  StderrCapture err;
  // 60 + 60 exceeds 100, so this record rotates. There is no file left to rename, which must yield
  // neither a ".1" nor a message, only a fresh log.
  created->writer.submit(record("r2", 60));
  EXPECT_EQ(created->guard.shutdown(), std::nullopt);
  EXPECT_EQ(read_file(path), record("r2", 60));
  EXPECT_FALSE(fs::exists(path.string() + ".1"));
  EXPECT_EQ(err.text(), "");
}

TEST(RollingWriter, WriteFailuresAreReportedOncePerIntervalAndTheWriterGoesOn) {
  TempDir tmp;
  auto path = tmp.path() / "svc.log";
  auto settings = plain(100, 1);
  // r2 and r3 both fail, and with a short interval they could be reported on separate lines.
  settings.flush_interval = std::chrono::seconds(30);  // one interval for the whole test
  auto created = AsyncRollingWriter::create(path, settings);
  ASSERT_TRUE(created);
  StderrCapture err;
  // With one file kept, rotation first deletes "svc.log.1": a directory
  // there makes every rotation fail.
  fs::create_directory(path.string() + ".1");
  // The file inside matters: an empty directory could be removed like a file, and the rotation
  // would then succeed.
  testing::write_file(path.string() + ".1/keep", "x");
  created->writer.submit(record("r1", 60));
  created->writer.submit(record("r2", 60));
  created->writer.submit(record("r3", 60));
  // Write failures go to standard error and are not returned here, unlike the compression failures
  // in the WorkerGuard tests.
  EXPECT_EQ(created->guard.shutdown(), std::nullopt);
  err.restore();
  auto lines = err.lines();
  ASSERT_EQ(lines.size(), 1u) << err.text();
  EXPECT_TRUE(lines[0].starts_with("data-plane logging write failed for " + path.string() + ": "))
      << lines[0];
  // A record whose rotation fails is dropped and not appended, so the log stays within its
  // maximum.
  EXPECT_EQ(read_file(path), record("r1", 60)) << "r2 and r3 are lost, r1 stays";
}

// The log is a FIFO nobody reads yet, so the writer blocks and the flood
// certainly overflows the queue; then a reader drains it.
TEST(RollingWriter, FloodDropsRecordsAndReportsOneCountPerInterval) {
  // Writing to a pipe without a reader raises SIGPIPE, which would end the whole test process by
  // default.
  std::signal(SIGPIPE, SIG_IGN);
  TempDir tmp;
  auto path = tmp.path() / "svc.log";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Opened before the writer: opening a FIFO for writing waits for a reader, while a non-blocking
  // open for reading returns at once.
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // No size reaches this maximum, so the FIFO is not renamed by a rotation.
  auto settings = plain(UINT64_MAX, 3);
  settings.queue_capacity = 4;
  settings.flush_interval = std::chrono::milliseconds(50);
  StderrCapture err;
  auto created = AsyncRollingWriter::create(path, settings);
  ASSERT_TRUE(created);
  constexpr int kTotal = 20000;  // 800 KB: far more than the pipe holds
  for (int i = 0; i < kTotal; ++i) {
    // The event writer hands over its record when it goes out of scope, so each pass sends one.
    auto w = created->writer.make_writer();
    w.write(record("f" + std::to_string(i), 40));
  }
  std::string received;
  // Reading has to begin before shutdown is called, since the writer is blocked on the full pipe
  // and could not drain within the bound.
  std::thread drain([&] {
    ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) & ~O_NONBLOCK);
    char buf[65536];
    while (true) {
      ssize_t n = ::read(reader, buf, sizeof buf);
      if (n <= 0) break;  // end of file: the writer closed the log
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  EXPECT_EQ(created->guard.shutdown(), std::nullopt);
  drain.join();
  ::close(reader);
  err.restore();
  auto written = testing::lines_of(received).size();
  std::uint64_t dropped = 0;
  std::regex line("data-plane logging queue for " + path.string() + " dropped ([0-9]+) records");
  auto lines = err.lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    auto n = std::stoull(m[1]);
    EXPECT_GT(n, 0u) << "a line reports the count of its own interval";
    dropped += n;
  }
  // Every record is either written or counted as dropped, including drops since the last periodic
  // report, which shutdown must still print.
  EXPECT_EQ(written + dropped, static_cast<std::uint64_t>(kTotal));
  // Four queue places and one pipe buffer hold far fewer than 10,000 records of 40 bytes, so more
  // than half must be lost.
  EXPECT_GT(dropped, static_cast<std::uint64_t>(kTotal / 2));
}

TEST(RollingWriter, EmptyRecordsAreNotSent) {
  TempDir tmp;
  auto path = tmp.path() / "svc.log";
  auto created = AsyncRollingWriter::create(path, plain(100, 3));
  ASSERT_TRUE(created);
  { auto w = created->writer.make_writer(); }
  EXPECT_EQ(created->guard.shutdown(), std::nullopt);
  EXPECT_EQ(created->guard.shutdown(), std::nullopt) << "a second shutdown is a no-op";
  EXPECT_EQ(read_file(path), "");
}

TEST(RollingWriter, RecordsAfterShutdownAreDiscarded) {
  TempDir tmp;
  auto path = tmp.path() / "svc.log";
  auto created = AsyncRollingWriter::create(path, plain(100, 3));
  ASSERT_TRUE(created);
  created->writer.submit("before\n");
  EXPECT_EQ(created->guard.shutdown(), std::nullopt);
  // A late record neither fails the caller nor reopens the file, so code that still logs during
  // exit needs no check.
  created->writer.submit("after\n");
  EXPECT_EQ(read_file(path), "before\n");
}

TEST(RollingWriter, CreateFailsWhenTheLogCannotBeOpened) {
  TempDir tmp;
  // The parent directory does not exist and is not created. The error comes back from create
  // itself, before a record could be accepted and lost.
  auto created = AsyncRollingWriter::create(tmp.path() / "missing" / "svc.log", plain(100, 3));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().display(), "No such file or directory (os error 2)");
}

// A writer stuck in a write (a FIFO nobody reads) must not hold up shutdown
// beyond its bound, nor abort the process.
TEST(RollingWriter, BlockedWriterTimesOutAtShutdownWithoutHanging) {
  std::signal(SIGPIPE, SIG_IGN);
  TempDir tmp;
  auto path = tmp.path() / "svc.log";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Held open without being read: the writer can open the FIFO, then blocks once the pipe is full.
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto settings = plain(UINT64_MAX, 3);
  auto created = AsyncRollingWriter::create(path, settings);
  ASSERT_TRUE(created) << created.error().display();
  // 300,000 bytes exceed the pipe, yet 300 records fit in the queue of 1024, so the thread is
  // stuck in a write and nothing is dropped.
  for (int i = 0; i < 300; ++i) created->writer.submit(record("b", 1000));  // > pipe buffer
  auto result = created->guard.shutdown();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind(), IoError::Kind::TimedOut);
  EXPECT_EQ(result->display(), "logging worker did not drain within five seconds");
  // Unblock the abandoned thread so it can finish on its own.
  char buf[65536];
  // The reader is still non-blocking, so the inner loop stops when the pipe is empty for the
  // moment. The pauses, about a second in total, give the thread time to refill it.
  for (int i = 0; i < 200; ++i) {
    while (::read(reader, buf, sizeof buf) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(reader);
}

// Names of the process's live threads (Linux keeps 15 bytes of each).
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    auto comm = read_file(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.push_back(comm);
  }
  return names;
}

bool thread_running(const std::string& full_name) {
  auto names = thread_names();
  // Only the first 15 bytes are compared: "log-writer-last.log" is looked up as "log-writer-last".
  // A log name must therefore differ from other tests' names in its first four characters for the
  // writer, and in its first two for "log-compress-".
  return std::find(names.begin(), names.end(), full_name.substr(0, 15)) != names.end();
}

// Polls (bounded) until no thread carries the name.
bool thread_ends(const std::string& full_name) {
  // Gives up after 1000 polls of 10 ms, ten seconds before scaling, so a thread that does not end
  // fails the test instead of hanging it.
  for (int i = 0; i < qor::testing::scaled(1000); ++i) {
    if (!thread_running(full_name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Compression with one file kept, where every compression fails: it first
// deletes "{path}.1.gz", and a directory stands there.
RollingSettings failing_compression(const fs::path& path) {
  auto settings = plain(100, 1);
  settings.compression = true;
  fs::create_directory(path.string() + ".1.gz");
  // Keeps the directory from being removed as an empty one, which would let the compression
  // succeed.
  testing::write_file(path.string() + ".1.gz/keep", "x");
  return settings;
}

// The writer thread outlives every sender (writer copies and event writers),
// writes what they sent, then ends with its compressor; the guard then only
// joins them. Names unique to this test keep other tests' threads apart.
TEST(WorkerGuard, ThreadEndsWhenTheLastWriterHandleIsGone) {
  for (bool compression : {false, true}) {
    TempDir tmp;
    auto path = tmp.path() / (compression ? "lastgz.log" : "last.log");
    auto settings = plain(100, 3);
    settings.compression = compression;
    auto created = AsyncRollingWriter::create(path, settings);
    ASSERT_TRUE(created) << created.error().display();
    const std::string writer_name = "log-writer-" + path.filename().string();
    const std::string compress_name = "log-compress-" + path.filename().string();
    // create has already started and named the thread by the time it returns, so no polling is
    // needed here.
    ASSERT_TRUE(thread_running(writer_name)) << writer_name;
    EXPECT_EQ(thread_running(compress_name), compression) << compress_name;

    // Three kinds of sender are now released one after another: the original writer, this copy and
    // the pending event writer. The thread may end only after the last.
    auto copy = std::make_optional(created->writer);
    created->writer.submit(record("r1", 60));
    std::optional<EventWriter> pending(created->writer.make_writer());
    // r2 is held in the event writer until that is destroyed, so it is the last record sent and
    // the one that triggers the rotation.
    pending->write(record("r2", 60));
    { auto gone = std::move(created->writer); }
    copy.reset();
    EXPECT_TRUE(thread_running(writer_name)) << "an event writer is still pending";
    pending.reset();  // the last sender: its record goes out, then the threads end

    EXPECT_TRUE(thread_ends(writer_name)) << writer_name;
    // Without compression no thread had this name, so the check passes on its first poll.
    EXPECT_TRUE(thread_ends(compress_name)) << compress_name;
    // Shutdown has not been called yet: the ended thread alone must have written r2 and moved r1
    // aside.
    EXPECT_EQ(read_file(path), record("r2", 60));
    if (compression) {
      EXPECT_TRUE(fs::exists(path.string() + ".1.gz"));
    } else {
      EXPECT_EQ(read_file(path.string() + ".1"), record("r1", 60));
    }
    EXPECT_EQ(created->guard.shutdown(), std::nullopt);
  }
}

// A compressor that ended because its last sender went keeps its failure
// for the guard to report.
TEST(WorkerGuard, FailureOfAThreadThatEndedByItselfIsReportedAtShutdown) {
  TempDir tmp;
  auto path = tmp.path() / "selfend.log";
  // One rotation is enough to fail: r2 does not fit beside r1, so r1 is rotated out and its
  // compression meets the directory.
  auto settings = failing_compression(path);
  StderrCapture err;
  auto created = AsyncRollingWriter::create(path, settings);
  ASSERT_TRUE(created);
  created->writer.submit(record("r1", 60));
  created->writer.submit(record("r2", 60));
  { auto gone = std::move(created->writer); }
  EXPECT_TRUE(thread_ends("log-writer-selfend.log"));
  // Waiting for both threads proves that the failure happened before shutdown was called, so the
  // guard must have kept it.
  EXPECT_TRUE(thread_ends("log-compress-selfend.log"));
  auto result = created->guard.shutdown();
  err.restore();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->display(), "log compression failed: Is a directory (os error 21)");
}

TEST(WorkerGuard, DropReportsACompressionFailureOnStandardError) {
  TempDir tmp;
  auto path = tmp.path() / "svc.log";
  auto settings = failing_compression(path);
  // Declared outside the inner block so that it still captures what the guard prints while being
  // destroyed.
  StderrCapture err;
  {
    auto created = AsyncRollingWriter::create(path, settings);
    ASSERT_TRUE(created);
    created->writer.submit(record("r1", 60));
    // Nobody calls shutdown in this block; the guard's destructor has to finish the work and, with
    // no caller to return to, print the failure.
    created->writer.submit(record("r2", 60));
  }
  err.restore();
  // The rotated file waits under this name while it is compressed, so this is where r1 remains
  // when that fails.
  auto candidate = path.string() + ".rotate." + std::to_string(::getpid()) + ".1";
  auto lines = err.lines();
  // The same failure appears twice: first when the compression fails, naming the file kept, then
  // from the guard as the result of the shutdown.
  std::vector<std::string> expected = {
      "data-plane log compression failed for " + path.string() +
          ": Is a directory (os error 21); retaining " + candidate,
      "data-plane logging shutdown failed: log compression failed: Is a directory (os error 21)"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(read_file(candidate), record("r1", 60)) << "the source is retained";
  EXPECT_EQ(read_file(path), record("r2", 60));
}

}  // namespace
}  // namespace qor::observability::logging

/*
 * Checks request and operation ids as they are read from headers, written by inject and generated.
 * from_headers keeps a usable request id and otherwise makes a new UUID, while an unusable
 * operation id is dropped. The later tests draw many ids from new_uuid_v4 and new_request_id and
 * look for repeats across threads and, for the first, across a fork.
 */
#include "transport/request.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/http/fields.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/transport/inject.hpp"

namespace qor::transport {
namespace {

namespace http = boost::beast::http;

// Tests the text form only, with lower-case digits. Index 14 holds the version and index 19 the
// variant, whose top bits 10 leave 8, 9, a or b.
bool looks_like_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

TEST(RequestContext, RequestIdTable) {
  struct Case {
    std::optional<std::string> header;
    bool kept;
  };
  // Tab and printable ASCII are kept as they are. One bad byte makes the whole value unusable: it
  // is replaced by a new id, not repaired.
  const Case cases[] = {
      {std::nullopt, false},
      {"abc", true},
      {"", false},
      {"caf\xc3\xa9", false},
      {"a\x7f", false},
      {"a\nb", false},
      {"tab\there ~ok", true},
      {"inner space kept", true},
  };
  for (const auto& c : cases) {
    http::fields h;
    // A nullopt row sends no header at all, which is a different input from the empty value.
    if (c.header) h.insert(REQUEST_ID, *c.header);
    const auto ctx = RequestContext::from_headers(h);
    if (c.kept) {
      EXPECT_EQ(ctx.request_id, *c.header);
    } else {
      EXPECT_TRUE(looks_like_uuid_v4(ctx.request_id)) << ctx.request_id;
    }
    EXPECT_FALSE(ctx.operation_id.has_value());
  }
}

TEST(RequestContext, FirstValueCountsAndIdsAreFresh) {
  http::fields h;
  // insert adds another field under the same name, where set would replace the first.
  h.insert(REQUEST_ID, "first");
  h.insert(REQUEST_ID, "second");
  EXPECT_EQ(RequestContext::from_headers(h).request_id, "first");
  http::fields none;
  EXPECT_NE(RequestContext::from_headers(none).request_id,
            RequestContext::from_headers(none).request_id);
}

TEST(RequestContext, UnusableOperationIdIsDroppedAndNotWrittenBack) {
  http::fields h;
  h.insert(REQUEST_ID, "r1");
  h.insert(OPERATION_ID, "op\x7f");
  const auto ctx = RequestContext::from_headers(h);
  EXPECT_FALSE(ctx.operation_id.has_value());
  http::fields out;
  ASSERT_TRUE(inject(ctx, out).has_value());
  EXPECT_EQ(out[REQUEST_ID], "r1");
  EXPECT_EQ(out.count(OPERATION_ID), 0u);
}

TEST(RequestContext, InjectReplacesEveryEarlierValue) {
  http::fields out;
  // With two old values, replacing just one of them would leave a count of 2.
  out.insert(REQUEST_ID, "old-1");
  out.insert(REQUEST_ID, "old-2");
  out.insert(OPERATION_ID, "old-op");
  const RequestContext ctx{"new", std::string("op-7")};
  ASSERT_TRUE(inject(ctx, out).has_value());
  EXPECT_EQ(out.count(REQUEST_ID), 1u);
  EXPECT_EQ(out[REQUEST_ID], "new");
  EXPECT_EQ(out.count(OPERATION_ID), 1u);
  EXPECT_EQ(out[OPERATION_ID], "op-7");
}

TEST(RequestContext, InjectRefusesControlBytes) {
  http::fields out;
  // The request id is checked before anything is written, so this failure leaves the headers
  // untouched.
  const RequestContext bad_request{"a\rb", std::string("op")};
  EXPECT_FALSE(inject(bad_request, out).has_value());
  EXPECT_EQ(out.count(REQUEST_ID), 0u);

  // inject writes the request id before it checks the operation id, so a caller that gets this
  // error holds partly updated headers.
  const RequestContext bad_operation{"ok", std::string("x\x01")};
  EXPECT_FALSE(inject(bad_operation, out).has_value());
  EXPECT_EQ(out[REQUEST_ID], "ok");  // the request id stays written
  EXPECT_EQ(out.count(OPERATION_ID), 0u);
}

}  // namespace
// Adds `n` ids of `next` to `seen`, each checked to be a version 4 UUID.
void draw_ids(std::string (*next)(), int n, std::set<std::string>& seen) {
  for (int i = 0; i < n; ++i) {
    const std::string id = next();
    // A failed ASSERT leaves only this helper; the caller goes on and then sees too few ids in the
    // set.
    ASSERT_TRUE(looks_like_uuid_v4(id)) << id;
    seen.insert(id);
  }
}

// Ids from the system's secure source (environment ids, generations) have
// the same text form as request ids.
TEST(RequestContext, SecureIdsAreVersionFourUuidsAndDistinctAcrossThreads) {
  std::set<std::string> seen;
  draw_ids(new_uuid_v4, 2000, seen);
  EXPECT_EQ(seen.size(), 2000u);
  // Threads drawing at once each get bytes of their own.
  std::vector<std::set<std::string>> drawn(4);
  std::vector<std::thread> threads;
  // Each thread fills its own set, so no lock is needed, and the vector is not resized while they
  // hold references into it.
  for (auto& set : drawn) threads.emplace_back([&set] { draw_ids(new_uuid_v4, 2000, set); });
  for (auto& t : threads) t.join();
  for (const auto& set : drawn) {
    EXPECT_EQ(set.size(), 2000u);
    seen.insert(set.begin(), set.end());
  }
  // 2000 from the first draw and 4 * 2000 from the threads; an id shared by any two sets would
  // lower the sum.
  EXPECT_EQ(seen.size(), 10000u);
}

// A forked child draws none of the ids its parent goes on to draw, though
// the parent had random bytes on hand when it forked.
TEST(RequestContext, SecureIdsOfAForkedChildDifferFromTheParents) {
  (void)new_uuid_v4();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string ids;
    // Eight ids of 36 characters are 288 bytes, small enough for the pipe to take in one write
    // while the parent is not yet reading.
    for (int i = 0; i < 8; ++i) ids += new_uuid_v4();
    const auto written = ::write(pipe_fds[1], ids.data(), ids.size());
    ::_exit(written == static_cast<ssize_t>(ids.size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::set<std::string> parent;
  // Drawn after the fork, so two processes going on from the same copied random bytes would
  // produce equal ids.
  for (int i = 0; i < 8; ++i) parent.insert(new_uuid_v4());
  std::string got(8 * 36, '\0');
  std::size_t have = 0;
  // A read may return less than was asked for. The parent has closed its write end, so a child
  // that dies early makes read return 0 and the loop ends instead of blocking.
  while (have < got.size()) {
    const auto n = ::read(pipe_fds[0], got.data() + have, got.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(have, got.size());
  // The ids were sent without separators, so each one starts at a multiple of 36.
  for (std::size_t at = 0; at < got.size(); at += 36) {
    const std::string id = got.substr(at, 36);
    EXPECT_TRUE(looks_like_uuid_v4(id)) << id;
    EXPECT_EQ(parent.count(id), 0u) << id;
  }
}

TEST(RequestContext, RequestIdsAreVersionFourUuidsAndDistinctAcrossThreads) {
  std::set<std::string> seen;
  draw_ids(new_request_id, 2000, seen);
  // Another thread seeds a generator of its own: it repeats none of these.
  std::set<std::string> other;
  // Joined in the same statement, so the set is complete before it is read below.
  std::thread([&] { draw_ids(new_request_id, 2000, other); }).join();
  seen.insert(other.begin(), other.end());
  EXPECT_EQ(other.size(), 2000u);
  EXPECT_EQ(seen.size(), 4000u);
}

}  // namespace qor::transport

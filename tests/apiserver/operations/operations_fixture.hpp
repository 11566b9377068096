/*
 * Tests seed the directory through one set of clients, build an executor over those same clients
 * and run operations on it. Seeding has to follow SetUp, which creates the clients, and precede
 * the operation that should find the record. Seeded records name the plane's own address as owner,
 * so calls to an owner lead back to the same loopback server. The movable clock and the canned
 * results let a test fix time and outcome.
 */
#pragma once
// The operations executor over a real client set against the test control
// plane (a gRPC++ server on loopback that plays both the Coordinator and the
// node): records to seed the environment directory with, and the control
// plane's replies the executor accepts.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "apiserver/operations/operations.hpp"
#include "control/messages/methods.hpp"
#include "proto/codec.hpp"
#include "tests/apiserver/clients/clients_fixture.hpp"
#include "tests/apiserver/operations/operations_peer.hpp"
#include "tests/apiserver/records.hpp"

namespace qor::apiserver::testing {

namespace methods = control::methods;
using control::EnvironmentState;
using control::OperationKind;
using net::grpc::StatusCode;
using nlohmann::json;
using qor::testing::ControlStatus;
using qor::testing::Reply;

inline const std::string kPause{methods::kNodePauseEnvironment.path};
inline const std::string kDelete{methods::kNodeDeleteEnvironment.path};
inline const std::string kSnapshot{methods::kNodeCreateSnapshot.path};
inline const std::string kNetwork{methods::kNodeUpdateNetworkPolicy.path};
inline const std::string kReload{methods::kNodeReloadEnvironment.path};
inline const std::string kGet{methods::kCoordinatorGetEnvironment.path};
inline const std::string kRetire{methods::kCoordinatorRetireDormant.path};
inline const std::string kEnsure{methods::kCoordinatorEnsureRunning.path};
inline const std::string kGetSnapshot{methods::kSnapshotGetSnapshot.path};
inline const std::string kListSnapshots{methods::kSnapshotListSnapshots.path};
inline const std::string kDeleteSnapshot{methods::kSnapshotDeleteSnapshot.path};

// The result a node gives for a committed operation on `before`.
inline control::EnvironmentResult committed(control::EnvironmentRecord before, OperationKind kind,
                                            const std::string& operation_id,
                                            std::uint64_t expected_revision) {
  // The revision moves by two, so a record at revision 5 comes back at 7. `before` is a copy, so
  // the caller's record keeps its own revision.
  before.revision += 2;
  if (kind == OperationKind::Delete) {
    // A deleted record gives up its resources and gets no new last_operation. Kinds other than
    // Delete and Pause keep the state they came in with.
    before.state = EnvironmentState::Deleted;
    before.resources_held = false;
  } else {
    before.last_operation = control::CompletedOperation{operation_id, kind, expected_revision};
  }
  if (kind == OperationKind::Pause) {
    before.state = EnvironmentState::Paused;
    control::RestorePoint point;
    // The restore point reuses the operation id, so a test can predict it from the id it sent.
    point.id = operation_id;
    point.artifact = control::CheckpointArtifact{"local", "x", 4096};
    point.expires_at_unix_seconds = 1'900'000'000;
    before.checkpoint = point;
  }
  return control::EnvironmentResult{std::move(before), control::Durability::Confirmed};
}

// A monotonic clock the test moves.
class SharedClock {
 public:
  void advance(std::chrono::nanoseconds span) { offset_->fetch_add(span.count()); }
  base::MonotonicClock clock() const {
    // Capturing the shared_ptr by value keeps the offset alive after the SharedClock is gone, and
    // lets clocks already handed out see later advances. Time starts at 1000 h, so advance(5s)
    // makes them read 1000 h 5 s.
    return [offset = offset_] {
      return base::MonotonicInstant(std::chrono::hours(1000)) +
             std::chrono::nanoseconds(offset->load());
    };
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> offset_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

template <class M>
M decoded(const std::string& bytes) {
  auto m = proto::decode<M>(bytes);
  // EXPECT, since ASSERT cannot be used in a function that returns a value; a failed decode fails
  // the test and hands back a default M.
  EXPECT_TRUE(m);
  return m ? std::move(*m) : M{};
}

class OperationsFixture : public ClientsFixture {
 protected:
  void SetUp() override {
    ClientsFixture::SetUp();
    clients_ = make_static();
    ASSERT_TRUE(clients_);
  }

  std::shared_ptr<operations::Operations> executor(operations::OperationLimits limits = {}) {
    return std::make_shared<operations::Operations>(clients_, std::move(limits));
  }

  // The owner response the directory and the Coordinator give for `record`.
  control::GetEnvironmentResponse owner_of(const control::EnvironmentRecord& record) const {
    return {record, plane_.address(), plane_.address()};
  }

  // Makes the environment directory hold exactly these records.
  void seed(std::initializer_list<control::EnvironmentRecord> records) {
    control::EnvironmentDirectoryFrame frame;
    frame.epoch = 1;
    // Counts up under a fixed epoch, 1 for the first seed and 2 for the second, so a later frame
    // is newer than the one before.
    frame.revision = ++directory_revision_;
    frame.reset = true;
    for (const auto& r : records) {
      frame.upserts.push_back({r, plane_.address(), plane_.address()});
    }
    // Both arguments are taken by value so that the coroutine frame owns them while it waits for
    // the lock.
    auto apply = [](std::shared_ptr<clients::Clients> c,
                    control::EnvironmentDirectoryFrame f) -> boost::asio::awaitable<bool> {
      auto directory = co_await c->lock_environment_directory();
      auto done = directory->update(std::move(f));
      co_return done.has_value();
    };
    ASSERT_TRUE(run(apply(clients_, std::move(frame))));
  }

  StatusOr<json> execute(operations::Operations& ops, OperationKind kind, const std::string& env,
                         const std::string& op, const control::CallerContext& caller,
                         json arguments = json::object()) {
    return run(ops.run(CallContext{}, kind, env, op, caller, std::move(arguments)));
  }

  std::size_t in_flight(operations::Operations& ops) {
    return run(operations::OperationsPeer::in_flight(ops));
  }

  std::shared_ptr<clients::Clients> clients_;
  std::uint64_t directory_revision_ = 0;
};

}  // namespace qor::apiserver::testing

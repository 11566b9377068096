/*
 * Runs environment creates so that repeats under one key share an operation and its answer. A
 * create finds or inserts its operation, locks it, compares fingerprints, then claims the
 * environment id and dispatches, or waits for the claim's holder and answers from the owner
 * record. A final answer moves the operation from active_ to completed_; an unknown one leaves it
 * in active_ for a repeat, until the sweeper drops it once its retention has passed. The owner
 * lookups and lifecycle calls touch neither the tables nor the claims.
 */
#include "apiserver/environment/environment_service.hpp"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <variant>
#include <vector>

#include "apiserver/environment/spec_matching.hpp"
#include "async/failure.hpp"
#include "async/race.hpp"
#include "control/convert/convention.hpp"

namespace qor::apiserver::environment {

namespace asio = boost::asio;
using net::grpc::StatusCode;

namespace {

constexpr std::size_t kMaxRequestIdBytes = 256;
// How long a finished operation in completed_ can answer repeats; creates without a final answer
// follow create_unknown_retention instead.
constexpr auto kCompletedTtl = std::chrono::seconds(600);
// Added to the create deadline before the response timer fires, so a dispatch that ends right at
// its deadline can still deliver its own answer.
constexpr auto kResponseGrace = std::chrono::seconds(3);
// How often a create that met another key's claim, and then found no
// environment, tries to claim the id itself before giving up.
constexpr int kClaimAttempts = 3;
// Where a create that failed by an exception is reported.
constexpr std::string_view kCreateTarget = "qor_apiserver_process";
constexpr std::string_view kCreateFailed = "environment create failed";

// Drops a claim when the create that made it leaves, by any path: an answer,
// an error, or the caller abandoning the create (the coroutine is destroyed).
class ClaimRelease {
 public:
  ClaimRelease(std::function<void()> release) : release_(std::move(release)) {}
  // A copy would run the release a second time when it is destroyed.
  ClaimRelease(const ClaimRelease&) = delete;
  ClaimRelease& operator=(const ClaimRelease&) = delete;
  // Destructors are noexcept by default, so a release_ that is empty or throws would end the
  // process.
  ~ClaimRelease() { release_(); }

 private:
  std::function<void()> release_;
};

}  // namespace

Fingerprint request_fingerprint(const nlohmann::json& request) {
  // nlohmann::json keeps object members in byte order of their keys, so the
  // compact text is the same for bodies that differ only in member order.
  std::string text;
  text.reserve(128);
  text = request.dump();
  // Fingerprint's 32 bytes are exactly the length of a SHA-256 digest, so EVP_Digest fills the
  // array and the size it reports is not needed.
  Fingerprint digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

// Decides whether finish_create stores an answer for repeats or leaves the operation open.
// Successes are final, and so are errors such as InvalidArgument that fall to the default branch.
bool is_final_answer(const CreateAnswer& answer) {
  if (answer) return true;
  const Status& status = answer.error();
  // These two checks must come before the switch: a failure they recognise is final even if its
  // code is among those listed below as unknown.
  if (control::convert::deadline_failure(status)) return true;
  if (control::convert::admission::scheduling_failure(status)) return true;
  // With these codes the environment may or may not have been made, so storing the error would
  // keep a repeat from finding out. NotFound is not listed and counts as final, which is why
  // create overrides it when its claim attempts run out.
  switch (status.code) {
    case StatusCode::Cancelled:
    case StatusCode::Unknown:
    case StatusCode::DeadlineExceeded:
    case StatusCode::Internal:
    case StatusCode::Unavailable:
      return false;
    default:
      return true;
  }
}

// completed_ is built from parts_, which works because parts_ is declared before it in the class;
// members are initialised in declaration order.
EnvironmentService::EnvironmentService(Parts parts)
    : parts_(std::move(parts)), completed_(parts_.settings.cache_entries, parts_.clock) {}

std::shared_ptr<EnvironmentService> EnvironmentService::make(asio::any_io_executor executor,
                                                             Parts parts) {
  // Read from parts before it is moved into the service below. The default 600 s retention gives a
  // 60 s period, 20 s gives 20 s, and 0 is raised to 1 s so that the loop cannot spin.
  auto retention = std::max(parts.settings.create_unknown_retention, std::chrono::seconds(1));
  std::chrono::milliseconds period =
      parts.sweep_period.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min(retention, std::chrono::seconds(60))));
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<EnvironmentService> service(new EnvironmentService(std::move(parts)));
  std::weak_ptr<EnvironmentService> weak = service;
  // The weak pointer and period are passed as arguments, which the coroutine frame copies.
  // Captures would live in the temporary lambda and dangle after the first suspension.
  service->tasks_.spawn(executor,
                        [](std::weak_ptr<EnvironmentService> weak,
                           std::chrono::milliseconds period) -> asio::awaitable<void> {
                          asio::steady_timer timer(co_await asio::this_coro::executor);
                          for (;;) {
                            timer.expires_after(period);
                            auto [ec] =
                                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                            // Cancelling tasks_ ends the wait with an error code, which leaves the
                            // loop without an exception.
                            if (ec) co_return;
                            // The strong reference lasts for one sweep only. During the wait none
                            // is held, so the loop does not keep the service alive.
                            auto strong = weak.lock();
                            if (!strong) co_return;
                            strong->sweep();
                          }
                        }(weak, period));
  return service;
}

// The cancel must come first: the loop has no other end while the service lives, so the join would
// use up the whole bound.
asio::awaitable<bool> EnvironmentService::stop_within(std::chrono::milliseconds bound) {
  tasks_.cancel();
  const bool ended = co_await tasks_.join_within(bound);
  co_return ended;
}

void EnvironmentService::sweep() {
  const auto retention =
      std::max(parts_.settings.create_unknown_retention, std::chrono::seconds(1));
  // Collected here so that claims_mutex_ is taken only after replays_mutex_ is released; the two
  // are never held together.
  std::vector<std::pair<std::string, CreateKey>> removed;
  {
    std::lock_guard lock(replays_mutex_);
    const auto now = parts_.clock();
    for (auto it = active_.begin(); it != active_.end();) {
      const OperationPtr& op = it->second;
      bool remove = false;
      // References are only taken under this lock, so a count of one means
      // no request is using the operation.
      if (op.use_count() == 1) {
        if (auto guard = op->mutex().try_lock()) {
          // Retention runs from the first unknown outcome, or from creation if the create was
          // abandoned before it had one. Unknown at 100 s and again after a repeat at 500 s, with
          // 600 s retention, the operation can go from 700 s, not 1100 s.
          const auto since = op->unknown_since().value_or(op->created_at());
          const auto idle = now > since ? now - since : base::MonotonicInstant::duration::zero();
          remove = idle >= retention;
        }
      }
      if (remove) {
        // The id and key are copied out before the erase destroys the entry they belong to.
        removed.emplace_back(op->spec().id, it->first);
        // The guard's scope has ended by now. Erasing inside it would destroy the mutex while the
        // guard still held it.
        it = active_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (removed.empty()) return;
  std::lock_guard lock(claims_mutex_);
  for (const auto& [id, key] : removed) {
    auto it = claims_.find(id);
    // The key is compared because another create may have claimed the id since the table lock was
    // dropped, and its claim must stay.
    if (it != claims_.end() && it->second == key) claims_.erase(it);
  }
}

StatusOr<contract::PreparedCreate> EnvironmentService::prepare_create(
    const nlohmann::json& request, const control::CallerContext& caller) const {
  return contract::prepare_create(request, caller, parts_.default_profile);
}

// Lookup and insertion share one lock, so two first requests under the same key cannot both
// insert. replay is true only for an operation found in active_; one from completed_ already has
// its result, so create returns before the flag matters.
StatusOr<EnvironmentService::Found> EnvironmentService::find_or_insert(
    const CreateKey& key, const contract::PreparedCreate& prepared,
    const Fingerprint& fingerprint) {
  std::lock_guard lock(replays_mutex_);
  if (auto it = active_.find(key); it != active_.end()) return Found{it->second, true};
  if (auto cached = completed_.get(key)) return Found{std::move(*cached), false};
  // Made before anything is inserted, so a budget that yields no deadline returns an error and
  // leaves no entry behind.
  auto deadline = base::Deadline::after(base::Duration(prepared.timeouts.create_seconds, 0));
  if (!deadline) {
    return std::unexpected(net::grpc::to_status(deadline.error()));
  }
  auto op = std::make_shared<CreateOperation>(prepared.spec, fingerprint, *deadline, parts_.clock);
  active_.emplace(key, op);
  return Found{std::move(op), false};
}

EnvironmentService::OperationPtr EnvironmentService::find(const CreateKey& key) {
  std::lock_guard lock(replays_mutex_);
  if (auto it = active_.find(key); it != active_.end()) return it->second;
  if (auto cached = completed_.get(key)) return std::move(*cached);
  return nullptr;
}

// Returns nothing when the caller now holds the claim, including when its own key already held it.
// Otherwise try_emplace leaves the holder in place, and its key is returned as a copy because the
// map may change once the lock is gone.
std::optional<CreateKey> EnvironmentService::claim(const std::string& environment_id,
                                                   const CreateKey& key) {
  std::lock_guard lock(claims_mutex_);
  auto [it, inserted] = claims_.try_emplace(environment_id, key);
  if (inserted || it->second == key) return std::nullopt;
  return it->second;
}

// Does nothing when the claim is gone or belongs to another key, so a late release cannot drop
// someone else's claim.
void EnvironmentService::release_claim(const std::string& environment_id, const CreateKey& key) {
  std::lock_guard lock(claims_mutex_);
  auto it = claims_.find(environment_id);
  if (it != claims_.end() && it->second == key) claims_.erase(it);
}

asio::awaitable<CreateAnswer> EnvironmentService::create(CallContext context,
                                                         contract::PreparedCreate prepared,
                                                         nlohmann::json request,
                                                         std::string request_id,
                                                         control::CallerContext caller) {
  if (request_id.size() > kMaxRequestIdBytes) {
    co_return std::unexpected(make_status(StatusCode::InvalidArgument, "request ID too long"));
  }
  CreateKey key{caller.tenant_id, request_id};
  // dump throws on text that is not valid UTF-8, so hashing before find_or_insert means such a
  // body leaves no operation in the table.
  const Fingerprint fingerprint = request_fingerprint(request);
  auto found = find_or_insert(key, prepared, fingerprint);
  if (!found) co_return std::unexpected(std::move(found.error()));
  OperationPtr op = std::move(found->operation);
  const bool replay = found->replay;

  // Held until the coroutine ends. A concurrent repeat waits here through the whole dispatch, then
  // finds the stored result below or, if the outcome stayed unknown, runs its own attempt.
  auto guard = co_await op->mutex().lock();
  // Checked before the stored result, so a different body under the same key is refused even when
  // an answer exists.
  if (op->fingerprint() != fingerprint) {
    co_return std::unexpected(
        make_status(StatusCode::AlreadyExists, "request ID reused with different arguments"));
  }
  if (op->result()) {
    CreateAnswer stored = *op->result();
    co_return stored;
  }

  // Taken from the stored operation, not from prepared: a repeat must work on the environment id
  // that the first request was given.
  const std::string environment_id = op->spec().id;
  std::optional<CreateAnswer> answer;
  bool may_be_final = true;
  // Each pass either claims the id and dispatches, or waits for the holder and looks for its
  // environment. If that environment does not exist, the next pass tries the claim again; after
  // three such passes answer is still empty.
  for (int attempt = 0; attempt < kClaimAttempts && !answer; ++attempt) {
    auto other = claim(environment_id, key);
    if (!other) {
      // The lambda refers to locals declared earlier in this frame, so they outlive the release
      // object. The claim is dropped at the end of this block, before finish_create runs.
      ClaimRelease release([this, &environment_id, &key] { release_claim(environment_id, key); });
      auto dispatched = co_await dispatch_limited(context, *op, request, prepared.timeouts,
                                                  request_id, caller, replay);
      answer = std::move(dispatched);
      break;
    }
    auto reused = co_await reuse_existing(context, *op, *other, request, request_id, caller);
    if (reused) answer = std::move(*reused);
  }
  if (!answer) {
    // The environment kept vanishing under other keys' creates: no answer is
    // known for this key, so nothing may be cached for it.
    answer = std::unexpected(make_status(StatusCode::NotFound, "instance not found"));
    may_be_final = false;
  }
  // Must run while guard is held, because it writes the operation's result or unknown_since.
  finish_create(key, op, *answer, may_be_final);
  CreateAnswer result = std::move(*answer);
  co_return result;
}

asio::awaitable<CreateAnswer> EnvironmentService::create_request(CallContext context,
                                                                 nlohmann::json request,
                                                                 std::string request_id,
                                                                 control::CallerContext caller) {
  auto prepared = prepare_create(request, caller);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto answer = co_await create(std::move(context), std::move(*prepared), std::move(request),
                                std::move(request_id), std::move(caller));
  co_return answer;
}

namespace {

// A create that fails by an exception is a failed create (Internal), never a
// branch the race below would wait past until its deadline: the race takes
// the first branch that completes without an exception. The client is told
// no more than "internal error", so what was thrown is reported here, unless
// it is the race's cancellation of the branch the deadline beat.
asio::awaitable<CreateAnswer> contained(asio::awaitable<CreateAnswer> create) {
  std::optional<CreateAnswer> answer;
  // co_await is not allowed inside a catch handler, so the exception is kept here and reported
  // after the handler has ended.
  std::exception_ptr failure;
  try {
    CreateAnswer done = co_await std::move(create);
    answer = std::move(done);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    async::report_unless_cancelled(kCreateTarget, failure, cancellation, kCreateFailed);
  }
  if (!answer) answer = std::unexpected(make_status(StatusCode::Internal, "internal error"));
  co_return std::move(*answer);
}

}  // namespace

asio::awaitable<CreateAnswer> EnvironmentService::dispatch_limited(
    const CallContext& context, CreateOperation& operation, const nlohmann::json& request,
    const contract::CreateTimeouts& timeouts, const std::string& request_id,
    const control::CallerContext& caller, bool replay) {
  const auto now = std::chrono::steady_clock::now();
  // With a deadline at 30 s the timer fires at 33 s. A repeat that starts at 40 s is already past
  // that and, with the default 10 s RPC timeout, gets 40 + 10 + 3 = 53 s. The instants are on
  // steady_clock because the timer below runs on it.
  auto limit = base::saturating_after(operation.deadline().instant(), kResponseGrace);
  if (limit <= now) {
    // The stored deadline of a repeat has passed: no create will be sent, but
    // the owner lookups may still find what the first attempt made, so give
    // them their own RPC bound instead of failing at once.
    limit = base::saturating_after(now, parts_.settings.rpc_timeout + kResponseGrace);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(limit);
  // Raced on a strand: the bare operator on the shared io_context lets both
  // branches finish on two threads at once.
  auto raced = co_await async::first_of(
      contained(perform_create(*parts_.link, context, parts_.settings.create_mode, operation,
                               request, request_id, caller, replay, timeouts)),
      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 0 is the dispatch. Otherwise the timer won, and the create may still have taken effect,
  // so the message points the client to the same environment.
  if (raced.index() == 0) {
    CreateAnswer answer = std::move(std::get<0>(raced));
    co_return answer;
  }
  co_return std::unexpected(make_status(
      StatusCode::DeadlineExceeded,
      "create response deadline exceeded while waiting for scheduling/node initialization "
      "result; query the same environment"));
}

asio::awaitable<std::optional<CreateAnswer>> EnvironmentService::reuse_existing(
    const CallContext& context, CreateOperation& operation, const CreateKey& other,
    const nlohmann::json& request, const std::string& request_id,
    const control::CallerContext& caller) {
  // The shared pointer keeps the other operation alive and, by raising its use count, keeps the
  // sweeper from removing it. If it is already gone, the owner lookup alone decides.
  if (OperationPtr held = find(other)) {
    // create holds this mutex across its dispatch, so the lock is granted only once the other
    // attempt has ended. It is released at the end of this block, before the owner lookups.
    auto wait = co_await held->mutex().lock();
    if (!matches_spec(operation.spec(), held->spec())) {
      std::optional<CreateAnswer> refused = std::unexpected(make_status(
          StatusCode::AlreadyExists, "environment create in progress with different arguments"));
      co_return refused;
    }
  }
  // The last argument selects the source: false reads the directory, true asks the Coordinator.
  // The second read is made only on NotFound, since a missing directory entry does not prove that
  // the environment is missing.
  auto owner = co_await parts_.link->owner(context, operation.spec().id, caller, false);
  if (!owner && owner.error().code == StatusCode::NotFound) {
    owner = co_await parts_.link->owner(context, operation.spec().id, caller, true);
    // The other create made nothing: this create may run its own dispatch.
    if (!owner && owner.error().code == StatusCode::NotFound) co_return std::nullopt;
    if (!owner) {
      std::optional<CreateAnswer> failed = std::unexpected(std::move(owner.error()));
      co_return failed;
    }
  } else if (!owner) {
    std::optional<CreateAnswer> failed =
        std::unexpected(map_create_owner_error(std::move(owner.error())));
    co_return failed;
  }
  // The record is dereferenced below, so an owner reply without one has to end here.
  if (!owner->record) {
    std::optional<CreateAnswer> failed = std::unexpected(
        make_status(StatusCode::DataLoss, "environment directory returned no record"));
    co_return failed;
  }
  std::optional<CreateAnswer> answer =
      existing_running_response(operation.spec(), request, request_id, *owner->record);
  co_return answer;
}

void EnvironmentService::finish_create(const CreateKey& key, const OperationPtr& operation,
                                       const CreateAnswer& answer, bool may_be_final) {
  if (!may_be_final || !is_final_answer(answer)) {
    // The operation stays in active_ without a result, so a repeat finds it there, dispatches
    // again and keeps the first deadline.
    operation->mark_unknown(parts_.clock());
    return;
  }
  // Set before the operation enters completed_, whose entries are expected to carry a result.
  operation->set_result(answer);
  std::lock_guard lock(replays_mutex_);
  // Erase and insert share one lock, so no lookup can miss the key in both tables and start a
  // second operation.
  if (active_.erase(key) > 0) completed_.insert(key, operation, kCompletedTtl);
}

bool EnvironmentService::forget_created(const std::string& tenant_id,
                                        const std::string& request_id) {
  const CreateKey key{tenant_id, request_id};
  std::lock_guard lock(replays_mutex_);
  auto cached = completed_.get(key);
  // Tests in turn for a cached entry, a non-null operation, a result, and a result that is a
  // success. A stored failure is therefore kept, and a create still in active_ is not affected.
  if (!cached || !*cached || !(*cached)->result() || !*(*cached)->result()) return false;
  return completed_.remove(key);
}

asio::awaitable<StatusOr<std::optional<control::GetEnvironmentResponse>>>
EnvironmentService::inspect(std::string tenant_id, std::string environment_id) {
  control::CallerContext caller{std::move(tenant_id), false};
  // Only the directory mirror is read: no control-plane call, no request span.
  const CallContext context;
  auto owner = co_await parts_.link->owner(context, environment_id, caller, false);
  using Out = StatusOr<std::optional<control::GetEnvironmentResponse>>;
  if (!owner) {
    if (owner.error().code == StatusCode::NotFound) {
      // An environment that does not exist is a success holding an empty optional, which callers
      // can tell apart from a failed lookup.
      Out none = std::optional<control::GetEnvironmentResponse>{};
      co_return none;
    }
    co_return std::unexpected(std::move(owner.error()));
  }
  Out found = std::optional<control::GetEnvironmentResponse>(std::move(*owner));
  co_return found;
}

asio::awaitable<StatusOr<std::optional<control::GetEnvironmentResponse>>>
EnvironmentService::look_up_owner(std::string tenant_id, std::string environment_id) {
  control::CallerContext caller{std::move(tenant_id), false};
  const CallContext context;
  using Out = StatusOr<std::optional<control::GetEnvironmentResponse>>;
  auto mirrored = parts_.link->owner(context, environment_id, caller, false);
  auto owner = co_await std::move(mirrored);
  // Only NotFound leads to the second read; another directory error skips it and is returned
  // below.
  if (!owner && owner.error().code == StatusCode::NotFound) {
    auto read = parts_.link->owner(context, environment_id, caller, true);
    owner = co_await std::move(read);
  }
  if (!owner) {
    if (owner.error().code == StatusCode::NotFound) {
      Out none = std::optional<control::GetEnvironmentResponse>{};
      co_return none;
    }
    co_return std::unexpected(std::move(owner.error()));
  }
  Out found = std::optional<control::GetEnvironmentResponse>(std::move(*owner));
  co_return found;
}

asio::awaitable<StatusOr<nlohmann::json>> EnvironmentService::execute(control::CallerContext caller,
                                                                      std::string environment_id,
                                                                      std::string request_id,
                                                                      control::OperationKind kind,
                                                                      nlohmann::json arguments) {
  // Takes no lock and stores nothing here; repeats of an operation are the executor's concern.
  auto result =
      co_await parts_.operations->execute(std::move(caller), std::move(environment_id),
                                          std::move(request_id), kind, std::move(arguments));
  co_return result;
}

}  // namespace qor::apiserver::environment

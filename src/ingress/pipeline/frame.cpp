/*
 * Runs the steps around one ingress request: begin_request settles the deadline and the request
 * id, access_fields and span_route classify the request for logs and spans, and close_request
 * counts it and writes its closing events. The view-based begin_request leaves the id out of the
 * head, so carry_request_id has to follow it for a request that goes on. Counters are spread over
 * shards: a thread claims an index at its first count and keeps it until it ends, and snapshot
 * sums all shards without a lock.
 */
#include "ingress/pipeline/frame.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/message.hpp>
#include <iterator>
#include <mutex>
#include <vector>

#include "observability/log.hpp"
#include "observability/trace.hpp"
#include "transport/request.hpp"

namespace qor::ingress::pipeline {

namespace http = boost::beast::http;

namespace {

// Lets the trace functions write their context straight into header fields. It holds only a
// reference, so the fields must outlive it; inject_trace keeps one on the stack for a single call.
class FieldsCarrier final : public observability::trace::Carrier {
 public:
  explicit FieldsCarrier(Fields& fields) : fields_(fields) {}
  std::optional<std::string_view> get(std::string_view key) const override {
    // The returned view points into the stored field, so it is valid only until that field is
    // replaced or erased.
    auto it = fields_.find(key);
    if (it == fields_.end()) return std::nullopt;
    return std::string_view(it->value());
  }
  void set(std::string_view key, std::string_view value) override {
    if (value.empty()) return;  // an empty trace state carries nothing
    // A request forwarded on carries the context the frame wrote into it
    // already: the same value is kept rather than made again.
    const auto it = fields_.find(key);
    // Keeping the field is right only when the key occurs once. Beast stores fields of equal name
    // next to each other, so looking at the next one is enough; with a duplicate, set below
    // collapses them all into one.
    if (it != fields_.end() && std::string_view(it->value()) == value) {
      auto next = std::next(it);
      if (next == fields_.end() || !boost::beast::iequals(next->name_string(), key)) return;
    }
    fields_.set(key, value);
  }

 private:
  Fields& fields_;
};

}  // namespace

void inject_trace(const observability::trace::SpanContext& span, Fields& fields) {
  // With an invalid span the fields stay as they are, including a trace context the client sent.
  if (!span.valid()) return;
  FieldsCarrier carrier(fields);
  observability::trace::inject_context(span, carrier);
}

std::expected<FrameStart, std::string> begin_request(Fields& headers,
                                                     ProcessingDeadline::Clock::time_point now) {
  auto deadline = ProcessingDeadline::from_headers(headers, now);
  // A bad deadline returns before the erase and the request id are reached.
  if (!deadline) return std::unexpected(std::move(deadline.error()));
  FrameStart start{
      std::move(*deadline), headers.find(ProcessingDeadline::kHeader) != headers.end(), {}};
  // Must come after the find above: once the header is gone, client_deadline would be false for
  // every request.
  headers.erase(ProcessingDeadline::kHeader);
  start.request_id = RequestIdText(ensure_request_id(headers));
  return start;
}

std::expected<FrameStart, std::string> begin_request(RequestHead& head, const RequestView& view,
                                                     ProcessingDeadline::Clock::time_point now) {
  auto deadline = ProcessingDeadline::unshared_from_header_value(view.timeout_occurrences,
                                                                 view.timeout_value, now);
  if (!deadline) return std::unexpected(std::move(deadline.error()));
  FrameStart start{std::move(*deadline), view.timeout_occurrences > 0, {}};
  // The count from the view spares a search of the head when the client sent no deadline, so the
  // view must have been read from this same head.
  if (start.client_deadline) head.erase(ProcessingDeadline::kHeader);
  // As ensure_request_id, from the values the view read (copied: the field
  // they are in is replaced later).
  std::string_view given = header_text(view.qor_request_id);
  if (given.empty()) given = header_text(view.request_id);
  // The id is not generated here but at the first view() of it.
  start.request_id = given.empty() ? RequestIdText::made_when_read() : RequestIdText(given);
  return start;
}

void carry_request_id(RequestHead& head, const RequestView& view, std::string_view id) {
  // A head without the field (the view found none) gets it added, with no
  // search for one to replace first.
  if (view.request_id) {
    head.set("x-request-id", id);
  } else {
    // Beast's insert adds a field even when one of that name exists. A view of another head, or a
    // second call with the same view, would therefore leave two ids in the request.
    head.insert("x-request-id", id);
  }
}

RequestIdText RequestIdText::make() {
  RequestIdText id;
  id.make_now();
  return id;
}

// Const because view() is, so a first read writes to the object and must not run on two threads at
// once. Clearing pending_ makes later reads return the same id. A copy taken while the id is still
// pending makes a different id of its own, and a view points into the object it was read from.
void RequestIdText::make_now() const {
  transport::write_request_id(made_text_);
  made_ = true;
  pending_ = false;
}

bool bounds_body_by_deadline(bool client_deadline, bool answered_by_dispatch,
                             const ProcessingDeadline& deadline, unsigned status) {
  // After a 101 the connection carries another protocol with no answer body to bound. A forwarded
  // 200 from the dispatch under a client deadline gives true, the same with 101 gives false.
  return client_deadline && answered_by_dispatch && deadline.is_forwarded() && status != 101;
}

std::string ensure_request_id(Fields& headers) {
  std::string id = header_string(headers, "x-qor-request-id");
  if (id.empty()) id = header_string(headers, "x-request-id");
  if (id.empty()) id = transport::new_request_id();
  // The local string keeps the value alive while set replaces the field it may have come from. Any
  // "x-qor-request-id" field stays in the headers.
  headers.set("x-request-id", id);
  return id;
}

// The first match wins, so the order of the checks is part of the result: a path that fits both an
// application route and a path route is classified as "reverse-proxy".
AccessFields access_fields(const RouteSettings& settings, const RequestView& view) {
  if (view.is_connect()) {
    AccessFields out;
    // A target that does not parse leaves the instance empty and the port 0, while the access kind
    // is still filled in below.
    if (auto target = external_connect_target(view.authority, view.host)) {
      out.instance_id = std::move(target->instance_id);
      out.target_port = target->port;
    }
    const std::string_view kind = header_text(view.access_kind);
    if (kind.empty()) {
      out.access_kind = "port-forwarding";
    } else {
      auto parsed = config::parse_access_kind(kind);
      // "direct" is a known kind but not one a CONNECT may ask for, so it ends as
      // "invalid-connect" just like text that does not parse.
      out.access_kind = parsed && *parsed != AccessKind::Direct
                            ? config::label(*parsed)
                            : std::string_view("invalid-connect");
    }
    return out;
  }
  if (const auto& route = view.port_host) {
    return {route->environment, config::label(route->kind), route->port};
  }
  if (any_application_route(settings, view.path, view.host)) return {{}, "reverse-proxy", 0};
  if (view.control_plane) return {{}, "control-plane", 0};
  if (const auto& route = view.path_route) {
    return {route->environment, config::label(route->kind), route->port};
  }
  return {{}, "unmatched", 0};
}

AccessFields access_fields(const RouteSettings& settings, const RequestHead& head) {
  return access_fields(settings, RequestView::read(settings, head));
}

std::string_view span_route(const RequestView& view, const AccessFields& fields) {
  if (fields.access_kind == "tunnel") return "/tunnel/*";
  if (fields.access_kind == "reverse-proxy") return "/application/*";
  if (fields.access_kind == "port-forwarding") return "/{environment}/{port}/*";
  if (fields.access_kind == "direct") {
    // A "direct" classification without a direct route in the view gets a fixed template instead
    // of the raw path.
    if (const ParsedDirectPath* route = view.direct_route()) {
      return observability::trace::http_route(route->path);
    }
    return "/unmatched";
  }
  return observability::trace::http_route(view.path);
}

std::string span_route(const RouteSettings& settings, const RequestHead& head,
                       const AccessFields& fields) {
  // Copied into a string because the view read here is a temporary, and the route may point into
  // it.
  return std::string(span_route(RequestView::read(settings, head), fields));
}

bool should_log_access(std::uint16_t status, std::uint64_t latency_us) {
  // 100'000 microseconds are 100 ms: a 200 after 99,999 is not logged, after 100,000 it is. A 304
  // is logged at any latency.
  return latency_us >= 100'000 || status < 200 || status > 299;
}

// Has to stay in step with the conditions in close_request: a line added there but not here could
// be written from values the caller did not prepare.
bool close_logs(std::uint16_t status, std::uint64_t latency_us) {
  using observability::log::interested;
  using observability::log::Level;
  // As close_request decides, each line also by its own level's check.
  return (should_log_access(status, latency_us) && interested(Level::Info, "qor_access")) ||
         ((status == 401 || status == 403) && interested(Level::Warn, "qor_audit"));
}

namespace {

// Which shard index each thread owns while it lives: an index is handed to
// one thread at a time (a thread that ends gives it back, its counts stay),
// and the mutex orders the last writes of one owner before the first of the
// next. Made once and never destroyed: threads may end after static
// destruction began.
class ShardOwners {
 public:
  static ShardOwners& instance() {
    static ShardOwners* owners = new ShardOwners;
    return *owners;
  }
  std::size_t claim(std::size_t owned) {
    const std::lock_guard lock(mutex_);
    // Returned indexes are reused before new ones are handed out, so short-lived threads do not
    // use up the owned shards.
    if (!free_.empty()) {
      const std::size_t index = free_.back();
      free_.pop_back();
      return index;
    }
    // When all are taken the result is `owned` itself, the index of the shared shard: with 16
    // owned, a 17th live thread gets 16, and next_ stays at 16.
    return next_ < owned ? next_++ : owned;
  }
  void give_back(std::size_t index) {
    const std::lock_guard lock(mutex_);
    free_.push_back(index);
  }

 private:
  std::mutex mutex_;
  std::vector<std::size_t> free_;
  std::size_t next_ = 0;
};

struct ThreadShard {
  explicit ThreadShard(std::size_t owned)
      : owned(owned), index(ShardOwners::instance().claim(owned)) {}
  ~ThreadShard() {
    // The shared index is not given back: in the free list it could be handed out in place of an
    // owned one.
    if (index < owned) ShardOwners::instance().give_back(index);
  }
  // A copy would give the same index back twice, and two threads would then write one shard with
  // plain stores and lose counts.
  ThreadShard(const ThreadShard&) = delete;
  ThreadShard& operator=(const ThreadShard&) = delete;
  std::size_t owned;
  std::size_t index;
};

}  // namespace

IngressRequestMetrics::Mine IngressRequestMetrics::shard() {
  // One index per thread serves every IngressRequestMetrics object, since a thread_local in a
  // member function belongs to the thread and not to the object.
  thread_local const ThreadShard mine(kOwned);
  return {shards_[mine.index], mine.index < kOwned};
}

void IngressRequestMetrics::observe(std::uint16_t status, std::uint64_t latency_us) {
  const Mine mine = shard();
  Shard& s = mine.shard;
  add(s.total, std::uint64_t{1}, mine.owned);
  add(s.latency_sum, latency_us, mine.owned);
  const unsigned cls = status / 100;
  // Slots 0 to 3 hold 2xx to 5xx and slot 4 the rest: 404 gives class 4 and slot 2, 101 gives
  // class 1 and slot 4. The range is checked first because cls is unsigned and cls - 2 would wrap.
  add(s.classes[cls >= 2 && cls <= 5 ? cls - 2 : 4], std::uint64_t{1}, mine.owned);
  for (std::size_t i = 0; i < kBucketBoundsUs.size(); ++i) {
    // Bounds are inclusive and only the first that fits is counted: 1000 goes to bucket 0, 1001 to
    // bucket 1.
    if (latency_us <= kBucketBoundsUs[i]) {
      add(s.buckets[i], std::uint64_t{1}, mine.owned);
      return;
    }
  }
  add(s.over_120s, std::uint64_t{1}, mine.owned);
}

IngressRequestMetrics::Snapshot IngressRequestMetrics::snapshot() const {
  Snapshot s;
  // Signed, as a single shard can be negative: a request that enters on one (+1) and leaves on
  // another (-1) adds up to 0 only over both.
  std::int64_t in_flight = 0;
  for (const Shard& shard : shards_) {
    for (std::size_t i = 0; i < shard.buckets.size(); ++i) {
      s.buckets[i] += shard.buckets[i].load(std::memory_order_relaxed);
    }
    in_flight += shard.in_flight.load(std::memory_order_relaxed);
    // Each counter is loaded on its own while threads go on counting, so total may differ from the
    // sum of the buckets in one snapshot.
    s.total += shard.total.load(std::memory_order_relaxed);
    s.class_2xx += shard.classes[0].load(std::memory_order_relaxed);
    s.class_3xx += shard.classes[1].load(std::memory_order_relaxed);
    s.class_4xx += shard.classes[2].load(std::memory_order_relaxed);
    s.class_5xx += shard.classes[3].load(std::memory_order_relaxed);
    s.class_other += shard.classes[4].load(std::memory_order_relaxed);
    s.latency_sum_us += shard.latency_sum.load(std::memory_order_relaxed);
    s.over_120s += shard.over_120s.load(std::memory_order_relaxed);
  }
  // The shards are read one after another: a request that entered on one
  // and left on another in between may show as a departure only.
  s.in_flight = in_flight > 0 ? static_cast<std::uint64_t>(in_flight) : 0;
  return s;
}

void log_access(const RequestRecord& r, std::uint16_t status, std::uint64_t duration_us) {
  QOR_INFO("qor_access", "Ingress access", {"event", "request"}, {"request_id", r.request_id},
           {"peer", r.peer}, {"method", r.method}, {"path", r.path},
           {"ingress_security", r.tls ? "tls" : "plaintext"}, {"access_kind", r.access.access_kind},
           {"instance_id", r.access.instance_id}, {"target_port", r.access.target_port},
           {"status", status}, {"duration_us", duration_us});
}

void log_authorization_denied(const RequestRecord& r, std::uint16_t status) {
  QOR_WARN("qor_audit", "Ingress authorization denied", {"event", "authorization"},
           {"decision", "deny"}, {"request_id", r.request_id}, {"peer", r.peer},
           {"method", r.method}, {"path", r.path}, {"access_kind", r.access.access_kind},
           {"instance_id", r.access.instance_id}, {"target_port", r.access.target_port},
           {"status", status});
}

void log_ingress_denied(std::string_view peer) {
  QOR_WARN("qor_audit", "Ingress ingress denied", {"event", "ingress_acl"}, {"decision", "deny"},
           {"peer", peer}, {"reason", "source_outside_allowed_cidrs"});
}

void log_tls_handshake_denied(std::string_view peer, std::string_view error) {
  QOR_WARN("qor_audit", "Ingress TLS handshake denied", {"event", "tls_handshake"},
           {"decision", "deny"}, {"peer", peer}, {"error", error});
}

void log_tls_peer_closed(std::string_view peer, std::string_view error) {
  QOR_DEBUG("data_plane_gateway::ingress::server", "Ingress TLS peer closed before sending data",
            {"event", "tls_handshake"}, {"peer", peer}, {"error", error});
}

void close_request(IngressRequestMetrics& metrics, const RequestRecord& record,
                   std::uint16_t status, std::uint64_t latency_us) {
  // Counted whether or not a line is written. A 401 or 403 can then write two: the access event,
  // being outside 2xx, and the audit event.
  metrics.observe(status, latency_us);
  if (should_log_access(status, latency_us)) log_access(record, status, latency_us);
  if (status == 401 || status == 403) log_authorization_denied(record, status);
}

}  // namespace qor::ingress::pipeline

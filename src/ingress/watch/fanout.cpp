#include "ingress/watch/fanout.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "net/stream/frames.hpp"

namespace qor::ingress::watch {

namespace {

constexpr std::size_t kFramesPerUnit = 64;
constexpr std::size_t kBytesPerUnit = 8 << 10;

std::size_t times(std::uint64_t n, std::size_t unit) {
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  if (n > kMax / unit) return kMax;
  return static_cast<std::size_t>(n) * unit;
}

std::size_t size_of(const OutboxItem& item) { return item.frame ? item.frame->size() : 0; }

}  // namespace

OutboxLimits outbox_limits(std::uint64_t queue_capacity) {
  return OutboxLimits{times(queue_capacity, kFramesPerUnit), times(queue_capacity, kBytesPerUnit)};
}

Outbox::Push Outbox::push(OutboxItem item) {
  std::deque<OutboxItem> dropped;  // released outside the lock
  std::lock_guard lock(mu_);
  if (closed_ || let_go_.load(std::memory_order_relaxed)) return Push::Gone;
  const std::size_t size = size_of(item);
  // A closing item ends the connection: it is taken whatever the bounds.
  if (!item.closes &&
      (items_.size() >= limits_.frames || size > limits_.bytes || bytes_ > limits_.bytes - size)) {
    let_go_.store(true, std::memory_order_release);
    dropped.swap(items_);
    bytes_ = 0;
    // The session learns of it at its next take; wake it if it waits.
    const bool wake = waiting_;
    waiting_ = false;
    return wake ? Push::Wake : Push::Gone;
  }
  items_.push_back(std::move(item));
  bytes_ += size;
  if (!waiting_) return Push::Queued;
  waiting_ = false;
  return Push::Wake;
}

Outbox::Taken Outbox::take() {
  Taken out;
  std::lock_guard lock(mu_);
  out.let_go = let_go_.load(std::memory_order_relaxed);
  out.items.swap(items_);
  bytes_ = 0;
  if (out.items.empty() && !out.let_go) waiting_ = true;
  return out;
}

void Outbox::close() {
  std::deque<OutboxItem> dropped;
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(items_);
  bytes_ = 0;
}

std::size_t Outbox::frames() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::size_t Outbox::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

bool Router::add(std::shared_ptr<Subscriber> subscriber) {
  if (closed_) return false;
  auto& route = routes_[subscriber->command_id];
  route.push_back(std::move(subscriber));
  return true;
}

void Router::remove(const Subscriber& subscriber) {
  auto it = routes_.find(subscriber.command_id);
  if (it == routes_.end()) return;
  auto& route = it->second;
  std::erase_if(route, [&](const auto& s) { return s.get() == &subscriber; });
  if (route.empty()) routes_.erase(it);
}

void Router::deliver(std::vector<std::shared_ptr<Subscriber>>& route,
                     const std::shared_ptr<const std::string>& frame, bool closes) {
  for (std::size_t i = 0; i < route.size();) {
    Subscriber& s = *route[i];
    Outbox::Push pushed = Outbox::Push::Gone;
    if (!s.stopped.load(std::memory_order_acquire)) {
      pushed = s.outbox->push(OutboxItem{frame, route[i], closes});
    }
    if (pushed == Outbox::Push::Wake) due_.push_back(s.outbox);
    // Let go, ended or stopped: its place goes at once, so that the
    // session's close costs the others nothing. The order of a route's
    // subscriptions does not matter.
    if (pushed == Outbox::Push::Gone || s.outbox->let_go()) {
      route[i] = std::move(route.back());
      route.pop_back();
      continue;
    }
    ++i;
  }
}

void Router::publish(const WatchState& state) {
  auto it = routes_.find(state.command_id);
  if (it == routes_.end()) return;
  const bool closes = state.closes_connection();
  std::shared_ptr<const std::string> frame;
  if (!closes) {
    frame = std::make_shared<const std::string>(net::stream::text_frame(
        encode_state(WatchState::with_environment(state, environment_id_))));
  }
  deliver(it->second, frame, closes);
  if (it->second.empty()) routes_.erase(it);
}

void Router::ring() {
  auto due = std::move(due_);
  due_.clear();
  for (const auto& outbox : due) outbox->ring();
}

void Router::close() {
  closed_ = true;
  auto routes = std::move(routes_);
  routes_.clear();
  for (auto& [command, route] : routes) deliver(route, nullptr, true);
  ring();
}

std::size_t Router::routed(const std::string& command_id) const {
  auto it = routes_.find(command_id);
  return it == routes_.end() ? 0 : it->second.size();
}

}  // namespace qor::ingress::watch

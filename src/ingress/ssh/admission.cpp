#include "ingress/ssh/admission.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace qor::ingress::ssh {

AdmissionLimits AdmissionLimits::for_max_connections(std::uint64_t max_connections) {
  AdmissionLimits limits;
  limits.total = max_connections;
  // (n + 1) / 2 without the overflow at the top of the range.
  limits.unauthenticated = std::max<std::uint64_t>(1, max_connections / 2 + max_connections % 2);
  limits.per_source =
      std::max(std::min(limits.unauthenticated, kPerSourceFloor), limits.unauthenticated / 4);
  return limits;
}

bool Admission::Rank::operator<(const Rank& o) const {
  if (count != o.count) return count > o.count;
  if (oldest != o.oldest) return oldest < o.oldest;
  return std::less<const Source*>{}(source, o.source);
}

Admission::Admission(AdmissionLimits limits) : limits_(limits) {}

Admission::Source& Admission::source_of(std::string_view address) {
  auto [it, inserted] = sources_.try_emplace(std::string(address));
  if (inserted) it->second.address = it->first;
  return it->second;
}

void Admission::unrank(Source& source) {
  if (source.rank) {
    ranks_.erase(*source.rank);
    source.rank.reset();
  }
}

void Admission::rerank(Source& source) {
  if (!source.candidates.empty()) {
    source.rank = ranks_.insert(Rank{source.count, *source.candidates.begin(), &source}).first;
  } else if (source.count == 0) {
    // Nothing of it is left: it is forgotten (the reference dies here; the
    // key is copied first, as it lives in what is erased).
    const std::string address = source.address;
    sources_.erase(address);
  }
}

void Admission::add_candidate(ConnectionId id, Source& source) {
  unrank(source);
  source.candidates.insert(id);
  rerank(source);
  candidates_.insert(id);
}

void Admission::start_unauthenticated(ConnectionId id, Source& source, Clock::time_point arrived) {
  Record& record = records_[id];
  record.state = State::Unauthenticated;
  record.source = &source;
  record.partner = 0;
  record.arrived = arrived;
  add_candidate(id, source);
  ++unauthenticated_;
}

void Admission::leave_source(ConnectionId id, Record& record) {
  Source& source = *record.source;
  record.source = nullptr;
  unrank(source);
  // Waiting ones are not among the candidates: this erases nothing then.
  source.candidates.erase(id);
  candidates_.erase(id);
  --source.count;
  rerank(source);
}

Admitted Admission::admit(std::string_view source, Clock::time_point now) {
  return decide(next_id_++, source, now, now);
}

ConnectionId Admission::victim_for(const Source& source) const {
  if (candidates_.empty()) return 0;
  // A source holding none may take from any source holding some; one
  // holding some only from a source holding at least two more, so that two
  // sources never trade places back and forth.
  const std::uint64_t need = source.count == 0 ? 1 : source.count + 2;
  const ConnectionId oldest = *candidates_.begin();
  if (records_.at(oldest).source->count >= need) return oldest;
  const Rank& busiest = *ranks_.begin();
  if (busiest.count >= need) return busiest.oldest;
  return 0;
}

Admitted Admission::decide(ConnectionId id, std::string_view address, Clock::time_point arrived,
                           Clock::time_point now) {
  Admitted out;
  out.id = id;
  Source& source = source_of(address);
  if (source.count >= limits_.per_source) {
    out.refusal = Admitted::Refusal::SourceLimit;
    return out;
  }
  const bool room = held() < limits_.total && unauthenticated_ + waiting_ < limits_.unauthenticated;
  if (room) {
    ++source.count;
    start_unauthenticated(id, source, arrived);
    out.kind = Admitted::Kind::Start;
    return out;
  }
  const ConnectionId displaced = victim_for(source);
  if (displaced == 0) {
    out.refusal = Admitted::Refusal::Full;
    // A source with nothing held is not kept.
    unrank(source);
    rerank(source);
    return out;
  }
  Record& old = records_.at(displaced);
  // The victim's source holds more than `source`: forgetting it in
  // leave_source leaves `source` as it was.
  leave_source(displaced, old);
  --unauthenticated_;
  old.state = State::Closing;
  old.partner = id;
  ++closing_;
  unrank(source);
  ++source.count;
  rerank(source);
  Record& record = records_[id];
  record.state = State::Waiting;
  record.source = &source;
  record.partner = displaced;
  record.arrived = arrived;
  ++waiting_;
  out.kind = Admitted::Kind::Wait;
  out.displaced = displaced;
  out.displace_at = std::max(now, old.arrived + kDisplaceAfter);
  return out;
}

std::optional<Admitted> Admission::authenticated(ConnectionId id, Clock::time_point now) {
  const auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  Record& record = it->second;
  switch (record.state) {
    case State::Unauthenticated:
      leave_source(id, record);
      --unauthenticated_;
      record.state = State::Authenticated;
      ++authenticated_;
      return std::nullopt;
    case State::Closing: {
      // Its login came before its closing: it stays, with its permit.
      --closing_;
      record.state = State::Authenticated;
      ++authenticated_;
      const ConnectionId waiter = std::exchange(record.partner, 0);
      if (waiter == 0) return std::nullopt;
      Record& waiting = records_.at(waiter);
      const std::string address = waiting.source->address;
      const auto arrived = waiting.arrived;
      leave_source(waiter, waiting);
      --waiting_;
      records_.erase(waiter);
      return decide(waiter, address, arrived, now);
    }
    case State::Waiting:
    case State::Authenticated:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Admitted> Admission::ended(ConnectionId id) {
  const auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  Record& record = it->second;
  std::optional<Admitted> out;
  switch (record.state) {
    case State::Unauthenticated:
      leave_source(id, record);
      --unauthenticated_;
      break;
    case State::Authenticated:
      --authenticated_;
      break;
    case State::Closing: {
      --closing_;
      const ConnectionId waiter = record.partner;
      if (waiter != 0) {
        // The permit passes on; counted in its source already, it may now
        // be displaced too.
        Record& next = records_.at(waiter);
        --waiting_;
        next.partner = 0;
        next.state = State::Unauthenticated;
        add_candidate(waiter, *next.source);
        ++unauthenticated_;
        Admitted started;
        started.kind = Admitted::Kind::Start;
        started.id = waiter;
        out = started;
      }
      break;
    }
    case State::Waiting:
      // Not a task yet: given up through drop_waiting.
      return std::nullopt;
  }
  records_.erase(id);
  return out;
}

void Admission::drop_waiting(ConnectionId id) {
  const auto it = records_.find(id);
  if (it == records_.end() || it->second.state != State::Waiting) return;
  Record& record = it->second;
  const auto predecessor = records_.find(record.partner);
  if (predecessor != records_.end()) predecessor->second.partner = 0;
  leave_source(id, record);
  --waiting_;
  records_.erase(it);
}

AdmissionCounts Admission::counts() const {
  AdmissionCounts out;
  out.authenticated = authenticated_;
  out.unauthenticated = unauthenticated_;
  out.closing = closing_;
  out.waiting = waiting_;
  if (!ranks_.empty()) {
    out.busiest_source = ranks_.begin()->source->address;
    out.busiest_count = ranks_.begin()->count;
  }
  return out;
}

}  // namespace qor::ingress::ssh

#pragma once
// The request families and their handlers: what a handler is given for one
// request (`RequestCall`), the handler itself, the probe the dispatch asks
// before it classifies, and the table of the installed handlers that the
// dispatch (`server::Ingress`) looks them up in.
//
//   table.with_handler(pipeline::Family::Connect, std::make_shared<const ConnectTunnel>(...));
//   if (const FamilyHandler* h = table.handler(family)) answer = co_await h->handle(call);
//
// A handler is given what it uses of the ingress when it is built (streams to
// environments, the settings, ...); the call carries the request and the
// task group where work that outlives it runs. Filled once at start-up and
// then shared; after that nothing in it is replaced.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "async/task_group.hpp"
#include "ingress/pipeline/classify.hpp"
#include "ingress/pipeline/frame.hpp"
#include "ingress/pipeline/headers.hpp"
#include "ingress/pipeline/request_view.hpp"
#include "ingress/pipeline/responses.hpp"
#include "observability/trace.hpp"

namespace qor::net::http1 {
class Exchange;
}

namespace qor::ingress::services {

// One request as a family handler sees it, inside the request frame.
struct RequestCall {
  pipeline::RequestHead& head;
  const pipeline::FrameStart& frame;
  const pipeline::Dispatch& decided;  // the classification (the proxy route, ...)
  bool tls;
  std::string_view peer;  // "1.2.3.4:5" or "[::1]:5"
  // The connection's exchange: the handler may read the request body from
  // it, answer it itself (and then return a Reply with `answered` set) or take
  // the connection over for an upgrade. Null when the request came without a
  // connection; a handler that needs one answers 502 then.
  net::http1::Exchange* exchange;
  // The request's server span, whose context goes on with forwarded requests.
  const observability::trace::SpanContext& span;
  // Where a tunnel or an upgraded connection runs once the request has
  // handed it over: the ingress's tasks, which its drain joins.
  async::TaskGroup& tasks;
  // The head as the frame read it (see pipeline/request_view.hpp); null
  // when the head was changed for this call (its target rewritten), so that
  // what is needed of it is read from the head itself.
  const pipeline::RequestView* view = nullptr;
};

// The handler of one request family. Installed once before the ingress is
// shared; called concurrently from every connection.
class FamilyHandler {
 public:
  virtual ~FamilyHandler() = default;
  virtual boost::asio::awaitable<pipeline::Reply> handle(RequestCall& call) const = 0;
};

// Fills the classification inputs that depend on parts installed at start-up
// (the agent API, managed access): asked by the dispatch before it classifies.
class DispatchProbe {
 public:
  virtual ~DispatchProbe() = default;
  virtual void probe(const pipeline::RequestHead& head, const pipeline::RequestView& view,
                     pipeline::DispatchInputs& inputs) const = 0;
};

// The installed handler of each family, and the dispatch probe. A handler
// that hands a request on to another family, or reads the probe, keeps a
// reference to the table that holds it: the table is neither copied nor
// moved, and outlives what it holds.
class FamilyTable {
 public:
  FamilyTable() = default;
  FamilyTable(const FamilyTable&) = delete;
  FamilyTable& operator=(const FamilyTable&) = delete;

  // Builders, for start-up only (before the table is shared).
  // Installs the handler of one request family (replacing an earlier one).
  FamilyTable& with_handler(pipeline::Family family, std::shared_ptr<const FamilyHandler> handler) {
    handlers_.at(static_cast<std::size_t>(family)) = std::move(handler);
    return *this;
  }
  // Installs the probe the dispatch asks before classifying (replacing an earlier one).
  FamilyTable& with_dispatch_probe(std::shared_ptr<const DispatchProbe> probe) {
    probe_ = std::move(probe);
    return *this;
  }

  // The installed handler of a family, or null.
  const FamilyHandler* handler(pipeline::Family family) const {
    return handlers_.at(static_cast<std::size_t>(family)).get();
  }
  const DispatchProbe* dispatch_probe() const { return probe_.get(); }

 private:
  std::array<std::shared_ptr<const FamilyHandler>, pipeline::kFamilyCount> handlers_{};
  std::shared_ptr<const DispatchProbe> probe_;
};

}  // namespace qor::ingress::services

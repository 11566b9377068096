#pragma once
// Swaps the process-wide log subscriber, whatever is installed, so a test can
// read what the code under test logs and put the previous one back.

#include <memory>
#include <utility>

#include "observability/logging.hpp"

namespace qor::observability::logging {

class SubscriberPeer {
 public:
  // Returns the previous subscriber. Every subscriber ever published stays
  // alive until the process ends (an event on another thread may still use it).
  static std::shared_ptr<Subscriber> replace_global(std::shared_ptr<Subscriber> subscriber) {
    return Subscriber::replace_global(std::move(subscriber));
  }
};

}  // namespace qor::observability::logging

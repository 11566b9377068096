#pragma once
// A counting gate that admits callers first come, first served, each waiting
// at most until its own deadline. With one permit it is an asynchronous mutex.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

namespace qor::net::redis {

class Admission {
 public:
  enum class Refusal : std::uint8_t { TimedOut, Closed };

  // Returns its permit to the gate when destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Admission;
    struct State;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Admission(std::size_t permits);
  ~Admission();

  // Waits for a permit until `deadline`. A permit that is handed over at the
  // moment the deadline passes is taken, not refused.
  [[nodiscard]] boost::asio::awaitable<std::expected<Permit, Refusal>> acquire(
      std::chrono::steady_clock::time_point deadline);
  // Refuses every waiter and every later caller with Closed. Permits already
  // handed out stay valid.
  void close();

 private:
  // Without waiting, a permit now, or an empty Permit.
  Permit try_acquire_now();
  // Permits not handed out now.
  std::size_t available_now() const;

  std::shared_ptr<Permit::State> state_;

  friend class AdmissionPeer;  // tests/net/redis/admission_peer.hpp
};

}  // namespace qor::net::redis

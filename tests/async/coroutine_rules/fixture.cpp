// Read by scripts/check-coroutines in coroutine_rules_check, never compiled
// into a target. A line ending in `// breach: ruleN` (or several rules) must be reported with
// that rule and every other line must not: the right forms stand beside the
// wrong ones so a matcher that grows too wide fails as well.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "async/operation.hpp"
#include "async/task_group.hpp"
#include "testing/coroutine/framed.hpp"

namespace asio = boost::asio;

namespace fixture {

struct End {
  std::string name;
  std::vector<int> early;
};
struct Answer {
  std::string body;
  int status = 0;
};

asio::awaitable<bool> ready() { co_return true; }
asio::awaitable<std::string> text() { co_return std::string("x"); }
asio::awaitable<int> relay(End first, End second) {
  co_return static_cast<int>(first.name.size() + second.name.size());
}
asio::awaitable<int> take(std::string s) { co_return static_cast<int>(s.size()); }
asio::awaitable<std::error_code> code() { co_return std::error_code{}; }
asio::awaitable<std::size_t> count(std::shared_ptr<std::string> p) { co_return p->size(); }
struct Holder {
  std::string name;
};
struct Plain {
  int a = 0;
  int b = 0;
};
asio::awaitable<int> hold(Holder h) { co_return static_cast<int>(h.name.size()); }
asio::awaitable<int> look(const Holder& h) { co_return static_cast<int>(h.name.size()); }
asio::awaitable<int> sum(Plain p) { co_return p.a + p.b; }
asio::awaitable<int> each(const std::function<void(int)>& f) {
  f(1);
  co_return 1;
}
template <class F>
asio::awaitable<int> visit(F f) {
  co_return f();
}
int size_of(Holder h) { return static_cast<int>(h.name.size()); }
asio::awaitable<void> step() { co_return; }

asio::awaitable<int> rule1(bool flag) {
  std::string a = "a", b = "b";
  int n = co_await relay({a, {}}, {b, {}});  // breach: rule1
  n += co_await take(flag ? a : b);          // breach: rule1
  End first{a, {}};
  End second{b, {}};
  n += co_await relay(std::move(first), std::move(second));
  std::string chosen = flag ? a : b;
  n += co_await take(std::move(chosen));
  auto ec = co_await code();  // a trivial temporary is no breach
  co_return n + ec.value();
}

asio::awaitable<int> rule1_through_implicit_nodes(std::shared_ptr<std::string> p) {
  std::string a = "a";
  int n = co_await hold(Holder{"x"});            // breach: rule1
  n += co_await look(Holder{"x"});               // breach: rule1
  n += co_await each([p](int) { p->clear(); });  // breach: rule1
  n += co_await each([&a](int) { a.clear(); });  // breach: rule1
  Holder held{"x"};
  n += co_await hold(std::move(held));
  const std::function<void(int)> named = [&a](int) { a.clear(); };
  n += co_await each(named);
  // A conditional with a branch built in place: that branch is the
  // temporary, though the conditional initializes the parameter itself.
  n += co_await hold(p ? held : Holder{a});      // breach: rule1
  n += co_await sum(p ? Plain{} : Plain{1, 2});  // trivially destructible: no breach
  Holder other{"y"};
  Holder& chosen = p ? held : other;
  n += co_await look(chosen);
  n += co_await sum(Plain{1, 2});  // trivially destructible: no breach
  // A lambda's body is a function of its own: the braces there are no
  // temporary of this co_await.
  n += co_await visit([&a] { return size_of(Holder{a}); });
  co_return n;
}

asio::awaitable<Answer> rule2_braced() {
  co_return Answer{"body", 200};  // breach: rule2
}

asio::awaitable<Answer> rule2_await_in_braces() {
  Answer answer{co_await text(), 200};  // breach: rule2
  co_return answer;
}

// Coroutine lambdas in a braced table await in their own bodies.
asio::awaitable<std::size_t> rule2_table_of_coroutines() {
  std::vector<std::function<asio::awaitable<std::string>()>> table{
      []() -> asio::awaitable<std::string> { co_return co_await text(); },
      []() -> asio::awaitable<std::string> { co_return std::string("y"); },
  };
  std::size_t n = 0;
  for (auto& f : table) {
    auto got = co_await f();
    n += got.size();
  }
  co_return n;
}

asio::awaitable<std::error_code> rule2_trivial() {
  co_return std::error_code{};  // no destructor: no breach
}

asio::awaitable<Answer> rule2_right() {
  auto body = co_await text();
  Answer out{std::move(body), 200};
  co_return out;
}

asio::awaitable<int> rule3(bool stopping) {
  int n = 0;
  if (co_await ready()) ++n;               // breach: rule3
  if (!co_await ready()) ++n;              // breach: rule3
  if (stopping || co_await ready()) ++n;   // breach: rule3
  while (co_await ready() && n < 3) ++n;   // breach: rule3
  n += stopping ? co_await take("a") : 0;  // breach: rule3
  if (auto ec = co_await code()) ++n;      // breach: rule3
  const bool alive = co_await ready();
  if (!alive) co_return n;
  if (auto ec = co_await code(); ec) ++n;  // the init statement names it
  co_return n;
}

// Runs a task to its end before returning (a test's `run`); never called.
template <class T>
T run_now(asio::awaitable<T>) {
  return T{};
}

// A co_await in the body of a lambda written inside a condition is the
// lambda's, and a task handed to a call that runs it before the statement
// ends keeps its closure: neither is a breach.
bool rule3_in_a_lambda(std::shared_ptr<std::string> p) {
  if (!run_now([&p]() -> asio::awaitable<bool> {
        const bool up = co_await ready();
        co_return up && !p->empty();
      }())) {
    return false;
  }
  return run_now([p]() -> asio::awaitable<int> { co_return co_await take(*p); }()) > 0;
}

asio::awaitable<std::size_t> rule4(asio::io_context& io, std::shared_ptr<std::string> p) {
  auto n = co_await asio::co_spawn(  // breach: rule1 rule4
      io,
      [p]() -> asio::awaitable<std::size_t> {
        co_await ready();
        co_return p->size();
      },
      asio::use_awaitable);
  auto counting = count(p);
  n += co_await asio::co_spawn(io, std::move(counting), asio::use_awaitable);
  // A capturing completion handler is no coroutine.
  asio::co_spawn(io, count(p), [p](std::exception_ptr, std::size_t) { p->clear(); });
  co_return n;
}

// The closure of a lambda called in place ends with its statement; the task
// it made runs later, reading captures that are gone.
void rule4_called_in_place(asio::io_context& io, qor::async::TaskGroup& group,
                           std::shared_ptr<std::string> p) {
  auto later = [p]() -> asio::awaitable<void> {  // breach: rule4
    co_await step();
    p->clear();
  }();
  group.spawn(io.get_executor(), std::move(later));
  qor::async::start_operation(  // breach: rule4
      io,
      [p]() -> asio::awaitable<void> {
        co_await step();
        p->clear();
      }(),
      [](std::exception_ptr) {});
  auto counting = count(p);
  qor::async::start_operation(io, std::move(counting), [](std::exception_ptr, std::size_t) {});
  // A lambda without captures has nothing to lose.
  auto plain = []() -> asio::awaitable<void> { co_await step(); }();
  group.spawn(io.get_executor(), std::move(plain));
}

// A named closure called at the spawn: the task reads the captures of a
// variable that ends with its scope, before the task does.
void rule4_named_closure(asio::io_context& io, qor::async::TaskGroup& group,
                         std::shared_ptr<std::string> p) {
  auto fn = [p]() -> asio::awaitable<void> {
    co_await step();
    p->clear();
  };
  group.spawn(io.get_executor(), fn());                 // breach: rule4
  group.spawn(io.get_executor(), std::move(fn)());      // breach: rule4
  asio::co_spawn(io, fn(), [](std::exception_ptr) {});  // breach: rule4
  auto plain = []() -> asio::awaitable<void> { co_await step(); };
  group.spawn(io.get_executor(), plain());
  group.spawn(io.get_executor(), step());
  auto with_value = [p](std::string s) -> asio::awaitable<void> {
    co_await step();
    p->assign(s);
  };
  group.spawn(io.get_executor(), with_value("y"));  // breach: rule4
  // The closure moved into a frame of its own lives as long as its task, and
  // so do the arguments it is called with.
  group.spawn(io.get_executor(), qor::testing::framed(with_value, std::string("y")));
  group.spawn(io.get_executor(), qor::testing::framed(std::move(fn)));
  asio::co_spawn(io, qor::testing::framed([p]() -> asio::awaitable<void> {
                   co_await step();
                   p->clear();
                 }),
                 [](std::exception_ptr) {});
  std::string local = "x";
  asio::co_spawn(io, qor::testing::framed([&local]() -> asio::awaitable<std::size_t> {
                   co_await step();
                   co_return local.size();
                 }),
                 [](std::exception_ptr, std::size_t) {});
}

// A lambda called in place whose task is assigned or kept in a container:
// the closure ends with the statement.
asio::awaitable<void> rule4_kept(std::shared_ptr<std::string> p) {
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back([p]() -> asio::awaitable<void> {  // breach: rule4
    co_await step();
    p->clear();
  }());
  tasks.emplace_back([p]() -> asio::awaitable<void> {  // breach: rule4
    co_await step();
    p->clear();
  }());
  asio::awaitable<void> later = step();
  later = [p]() -> asio::awaitable<void> {  // breach: rule4
    co_await step();
    p->clear();
  }();
  tasks.push_back(step());
  tasks.push_back([]() -> asio::awaitable<void> { co_await step(); }());
  // Called by name and awaited at once: the variable outlives the await.
  auto fn = [p]() -> asio::awaitable<void> {
    co_await step();
    p->clear();
  };
  co_await fn();
  for (auto& t : tasks) co_await std::move(t);
  co_await std::move(later);
}

asio::awaitable<void> rule4_returned(std::shared_ptr<std::string> p) {
  return [p]() -> asio::awaitable<void> {  // breach: rule4
    co_await step();
    p->clear();
  }();
}

}  // namespace fixture

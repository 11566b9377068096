#pragma once
// The one place where the ingress turns a failure into an HTTP answer: small
// answer constructors, the header reader shared by the pipeline, and the
// mappings of open errors, resuming environments, processing time-outs and
// backend pool failures.
//
// `Reply` is a complete, fully buffered answer; the HTTP layer writes its
// status, headers in order and body as they are.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingress/pipeline/frame.hpp"
#include "ingress/pipeline/open_error.hpp"

namespace qor::ingress::pipeline {

// The header lines of an answer, in writing order: a list of its own, or a
// fixed list that lives as long as the process and that it does not own
// (the usual answers' lines, which then cost no allocation per answer).
// Read it as the list; a change first makes the list its own.
class ReplyHeaders {
 public:
  using Header = std::pair<std::string, std::string>;
  using List = std::vector<Header>;
  using value_type = Header;
  using size_type = List::size_type;
  using const_iterator = List::const_iterator;
  using iterator = List::const_iterator;

  ReplyHeaders() = default;
  ReplyHeaders(List list) : own_(std::move(list)) {}  // NOLINT(google-explicit-constructor)
  ReplyHeaders(std::initializer_list<Header> list) : own_(list) {}
  // `list` must live as long as the process (a function's static).
  static ReplyHeaders fixed(const List& list) {
    ReplyHeaders out;
    out.fixed_ = &list;
    return out;
  }

  const List& list() const { return fixed_ != nullptr ? *fixed_ : own_; }
  operator const List&() const { return list(); }  // NOLINT(google-explicit-constructor)
  // The list to change, made its own first.
  List& edit() {
    if (fixed_ != nullptr) {
      own_ = *fixed_;
      fixed_ = nullptr;
    }
    return own_;
  }

  const_iterator begin() const { return list().begin(); }
  const_iterator end() const { return list().end(); }
  const Header* data() const { return list().data(); }
  size_type size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const Header& front() const { return list().front(); }
  const Header& back() const { return list().back(); }
  const Header& operator[](size_type i) const { return list()[i]; }

  template <class... Args>
  Header& emplace_back(Args&&... args) {
    return edit().emplace_back(std::forward<Args>(args)...);
  }
  void push_back(Header header) { edit().push_back(std::move(header)); }
  void clear() {
    fixed_ = nullptr;
    own_.clear();
  }
  ReplyHeaders& operator=(List list) {
    fixed_ = nullptr;
    own_ = std::move(list);
    return *this;
  }
  ReplyHeaders& operator=(std::initializer_list<Header> list) {
    fixed_ = nullptr;
    own_ = list;
    return *this;
  }

  friend bool operator==(const ReplyHeaders& a, const ReplyHeaders& b) {
    return a.list() == b.list();
  }
  friend bool operator==(const ReplyHeaders& a, const List& b) { return a.list() == b; }

 private:
  List own_;
  const List* fixed_ = nullptr;
};

struct Reply {
  unsigned status = 200;
  ReplyHeaders headers;  // in writing order
  std::string body;
  // The family handler already wrote this answer on the connection (a
  // streamed or upgraded answer): `status` is what it sent, for the request
  // record, and nothing more is written.
  bool answered = false;

  // The first value of a header (names compared without case).
  std::optional<std::string_view> header(std::string_view name) const;
  bool operator==(const Reply&) const = default;
};

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// `status` with "content-type: text/plain; charset=utf-8" and `text`.
Reply plain(unsigned status, std::string text);
// `status` and `text` without a content type.
Reply response_text(unsigned status, std::string text);
// `status` without headers or body.
Reply empty(unsigned status);
// 426 "this route requires the Ingress TLS listener".
Reply tls_required();

// A failure to open a stream to an environment.
Reply error_response(IngressOpenError error);
// 503 ENV_RESUMING with the request's identifiers.
Reply resuming_response(std::string_view request_id, std::string_view instance_id);
// Whether the dispatch's answer says "environment resuming" without this
// request's identifiers, so that the frame answers resuming_response with
// them instead: an answer not yet written whose first "x-qor-error-code"
// value is exactly "ENV_RESUMING".
bool is_resuming_answer(const Reply& answer);
// 503 ENV_RESUMING while the request waited for a resume, else 504.
Reply processing_timeout_response(const ProcessingDeadline& deadline, std::string_view request_id,
                                  std::string_view instance_id);

// A failure of the pooled HTTP/1.1 backend client.
struct BackendPoolError {
  enum class Kind : std::uint8_t {
    Saturated,  // no connection could be taken within the pool's limits
    Open,       // opening the stream for a new pooled connection failed
    Http,       // the HTTP exchange on the pooled connection failed
  };
  Kind kind = Kind::Saturated;
  StreamError open;  // Open
  std::string http;  // Http: the HTTP error's text
};
Reply backend_pool_error_response(BackendPoolError error);

// The HTTP status with which an authentication failure is answered, and the answer.
Reply auth_error_response(const auth::AuthError& error);

}  // namespace qor::ingress::pipeline

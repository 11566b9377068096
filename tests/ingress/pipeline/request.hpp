/*
 * Builds bodiless request heads from a verb, a raw target and header pairs; get and connect only
 * choose the verb and go through head.
 */
#pragma once
// Request heads for the pipeline tests.

#include <boost/beast/http/message.hpp>
#include <string>
#include <utility>
#include <vector>

#include "ingress/pipeline/headers.hpp"

namespace qor::ingress::pipeline::testing {

inline RequestHead head(boost::beast::http::verb method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  RequestHead h;
  h.method(method);
  h.target(target);
  // Beast writes a version as ten times major plus minor, so 11 is HTTP/1.1.
  h.version(11);
  // Unlike set, insert keeps earlier fields of the same name.
  for (const auto& [name, value] : headers) h.insert(name, value);
  return h;
}

inline RequestHead get(const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return head(boost::beast::http::verb::get, target, headers);
}

inline RequestHead connect(const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return head(boost::beast::http::verb::connect, target, headers);
}

}  // namespace qor::ingress::pipeline::testing

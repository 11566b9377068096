#pragma once
// Builds a span nested under another; the server makes root spans only.

#include <initializer_list>
#include <memory>
#include <string_view>

#include "observability/log.hpp"

namespace qor::observability::log {

class SpanPeer {
 public:
  static Span child(const Span& parent, std::string_view name,
                    std::initializer_list<Field> fields = {}) {
    const Span alone = Span::root(name, fields);
    Span s;
    s.data_ = std::make_shared<const SpanData>(
        SpanData{alone.data_->name, alone.data_->fields, parent.data_});
    return s;
  }
};

}  // namespace qor::observability::log

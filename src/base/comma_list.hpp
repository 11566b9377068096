#pragma once
// The elements of a comma-separated list (a header's list value, a setting of
// several items), in order and as written: blanks around an element and
// empty elements are kept, since callers differ in what they trim and in
// whether an empty element is an error. A list of n commas has n + 1
// elements; an empty text has one, empty.
//
//   for (auto element : base::comma_list(value)) use(base::trim_blanks(element));

#include <cstddef>
#include <iterator>
#include <string_view>

namespace qor::base {

class CommaList {
 public:
  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    iterator() = default;
    std::string_view operator*() const { return rest_.substr(0, comma_); }
    iterator& operator++() {
      if (comma_ == std::string_view::npos) {
        done_ = true;
      } else {
        rest_.remove_prefix(comma_ + 1);
        comma_ = rest_.find(',');
      }
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) {
      return a.done_ == b.done_ && (a.done_ || a.rest_.data() == b.rest_.data());
    }

   private:
    friend class CommaList;
    explicit iterator(std::string_view text) : rest_(text), comma_(text.find(',')), done_(false) {}
    std::string_view rest_;
    std::size_t comma_ = std::string_view::npos;
    bool done_ = true;
  };

  explicit constexpr CommaList(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_); }
  iterator end() const { return iterator(); }

 private:
  std::string_view text_;
};

inline CommaList comma_list(std::string_view text) { return CommaList(text); }

}  // namespace qor::base

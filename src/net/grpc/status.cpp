/*
 * Keeps metadata as one flat list scanned from the front, comparing keys byte for byte, so a key
 * must already be lower-case to match. Text values of a status are read through that lookup.
 * Deadline failures become statuses with fixed messages.
 */
#include "net/grpc/status.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qor::net::grpc {

void Metadata::append(std::string key, std::string value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

void Metadata::insert(std::string key, std::string value) {
  // Must come before the next line moves `key` away.
  remove(key);
  entries_.emplace_back(std::move(key), std::move(value));
}

void Metadata::replace(std::string_view key, std::string value) {
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.first == key; });
  if (first == entries_.end()) {
    entries_.emplace_back(std::string(key), std::move(value));
    return;
  }
  first->second = std::move(value);
  entries_.erase(std::remove_if(std::next(first), entries_.end(),
                                [&](const Entry& e) { return e.first == key; }),
                 entries_.end());
}

std::size_t Metadata::remove(std::string_view key) {
  auto before = entries_.size();
  std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
  return before - entries_.size();
}

const std::string* Metadata::get(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

void Metadata::merge_replacing(const Metadata& other) {
  // All removals come first: if `other` holds a key twice, one combined pass would delete the
  // first copy on reaching the second.
  for (const auto& e : other.entries_) remove(e.first);
  for (const auto& e : other.entries_) entries_.push_back(e);
}

// The view points into the metadata's own string, so changing the entries can invalidate it.
std::optional<std::string_view> Status::text_value(std::string_view key) const {
  if (is_binary_key(key)) return std::nullopt;
  const auto* value = metadata.get(key);
  if (value == nullptr) return std::nullopt;
  return std::string_view(*value);
}

Status to_status(base::DeadlineError error) {
  switch (error) {
    case base::DeadlineError::Exceeded:
      return Status(Code::DeadlineExceeded, "operation deadline exceeded");
    case base::DeadlineError::Overflow:
      return Status(Code::InvalidArgument, "operation deadline overflow");
    case base::DeadlineError::ClockBeforeEpoch:
      break;
  }
  return Status(Code::Internal, "system clock before epoch");
}

std::string Status::display() const {
  // `:?` quotes and escapes the message, so a line break in it prints as \n.
  return fmt::format("status: {}, message: {:?}", code_name(code), message);
}

}  // namespace qor::net::grpc

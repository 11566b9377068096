#pragma once
// Tests on eight bytes at once, for scanners that pass over runs of ordinary
// bytes before looking at the few that need work. Each test is nonzero when
// at least one byte of the word matches; which one is not said, so a scanner
// stops at the word and finds the byte one at a time.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace qor::base::word_scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The eight bytes of `text` from `at`, which must be in range.
inline std::uint64_t load(std::string_view text, std::size_t at) {
  std::uint64_t word;
  std::memcpy(&word, text.data() + at, sizeof word);
  return word;
}

// A byte of `word` is below `bound` (at most 0x80).
constexpr std::uint64_t any_below(std::uint64_t word, unsigned char bound) {
  return (word - kOnes * bound) & ~word & kHighs;
}

// A byte of `word` equals `byte`.
constexpr std::uint64_t any_equal(std::uint64_t word, unsigned char byte) {
  return any_below(word ^ (kOnes * byte), 1);
}

// A byte of `word` has its high bit set (is not ASCII).
constexpr std::uint64_t any_high(std::uint64_t word) { return word & kHighs; }

// How far `text` runs in whole words in which `stops` finds nothing: those
// bytes need no look of their own, and a scanner goes on one byte at a time
// from there (the word `stops` found something in included).
template <class Stops>
std::size_t plain_words(std::string_view text, Stops stops) {
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    if (stops(load(text, at)) != 0) break;
  }
  return at;
}

}  // namespace qor::base::word_scan

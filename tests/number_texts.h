#pragma once

// Texts of numbers for the tests of the reader, its scanners and the whole tool, with the values
// a reader must take from them worked out here by plain arithmetic, apart from the reader.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

struct number {
  std::string text;
  std::optional<int32_t> value;  // none where the text is outside the signed 32-bit range
};

// The value of an optionally signed run of decimal digits, or none outside the 32-bit range.
std::optional<int32_t> value_of(std::string_view text);

// One number of each kind a text may hold: 1 to 30 digits, with and without leading zeros, at
// and past the ends of the range, with no sign, a minus and a plus.
std::vector<number> every_kind_of_number();

// A number as they come in real files: short (-1000 to 1000) but for `long_per_mille` in a
// thousand, which are mostly of the full range, some with leading zeros (up to 30 digits), and,
// if `out_of_range` allows, now and then one of 10 to 30 digits that doesn't fit.
number realistic_number(std::mt19937& random, unsigned long_per_mille, bool out_of_range);

// Whitespace between numbers as real files have it: mostly a space, now and then a newline, a
// CR LF, a tab or a run of several.
std::string realistic_separator(std::mt19937& random);

// The values a reader takes from `numbers` read in order: up to the first that doesn't fit.
struct expected_values {
  std::vector<int32_t> values;
  bool out_of_range;  // whether a number that doesn't fit stops them
};
expected_values values_read(const std::vector<number>& numbers);

// An area of `count` 32-bit slots that ends where a page that can't be
// touched begins, so that a store past its end faults at once on every target, emulated ones
// too.
class guarded_slots {
 public:
  explicit guarded_slots(std::size_t count);
  ~guarded_slots();
  guarded_slots(const guarded_slots&) = delete;
  guarded_slots& operator=(const guarded_slots&) = delete;

  int32_t* data() { return slots_; }
  // The last `count` slots, which end at the guard as the whole area does.
  int32_t* last(std::size_t count) { return slots_ + count_ - count; }

 private:
  void* mapping_;
  std::size_t length_;
  std::size_t count_;
  int32_t* slots_;
};

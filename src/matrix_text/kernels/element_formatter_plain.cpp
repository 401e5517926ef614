// The plain formatter, which every machine runs: one element at a time from tables of digits.

#include <array>
#include <type_traits>

#include "matrix_text/element_formatter.h"
#include "matrix_text/text_words.h"

namespace {

// The ASCII digits of every number below 10^4, four to an entry, and of every number below 100,
// two to an entry, zero-padded, the first digit in the lowest byte. A number is written by
// looking up its groups of digits rather than by dividing it down digit by digit: the chain of
// dependent operations per number is short, so that consecutive numbers overlap in the core.
template <int digits>
constexpr auto digit_groups() {
  using group = std::conditional_t<digits == 4, uint32_t, uint16_t>;
  constexpr int count = digits == 4 ? 10000 : 100;
  std::array<group, count> groups{};
  for (int value = 0; value < count; ++value) {
    uint32_t chars = 0;
    for (int i = 0, rest = value; i < digits; ++i, rest /= 10) {
      chars |= static_cast<uint32_t>('0' + rest % 10) << (8 * (digits - 1 - i));
    }
    groups[static_cast<std::size_t>(value)] = static_cast<group>(chars);
  }
  return groups;
}
constexpr auto four_digits = digit_groups<4>();
constexpr auto two_digits = digit_groups<2>();

// The eight digits of a number below 10^8, zero-padded, the first in the lowest byte.
inline uint64_t eight_digits(uint32_t number) {
  return four_digits[number / 10000] | uint64_t{four_digits[number % 10000]} << 32;
}

// Writes `value` and one space at `out`, storing up to 12 bytes (a sign, ten digits and the
// space; bytes past the space are left for the next element to overwrite), and returns the end
// of what it wrote. The digits are stored straight from registers.
inline char* put_element(char* out, int32_t value) {
  *out = '-';
  out += value < 0;
  const uint32_t magnitude =
      value < 0 ? 0 - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  int count;
  if (magnitude < 100000000) {
    // The digit count comes from the magnitude by comparisons rather than from the looked-up
    // digits: where the next element is stored then waits on no table load, and consecutive
    // elements overlap in the core. Only a number of nine or ten digits is divided by 10^8.
    count = 1 + (magnitude >= 10) + (magnitude >= 100) + (magnitude >= 1000) +
            (magnitude >= 10000) + (magnitude >= 100000) + (magnitude >= 1000000) +
            (magnitude >= 10000000);
    store_word(out, eight_digits(magnitude) >> (8 * (8 - count)));
  } else {
    const uint32_t top = magnitude / 100000000;  // the first two of ten digits, at most 21
    const uint32_t rest = magnitude % 100000000;
    const int zero = top < 10;
    count = 10 - zero;
    store_pair(out, static_cast<uint16_t>(two_digits[top] >> (8 * zero)));
    store_word(out + count - 8, eight_digits(rest));
  }
  out[count] = ' ';
  return out + count + 1;
}

}  // namespace

// One element at a time, with the position kept in a register: the reference for the vector
// formatters, and the way of every target that has none.
char* format_elements_plain(char* out, const int32_t* elements, std::size_t count,
                            row_position& row) {
  int64_t left_in_row = row.left_in_row;
  for (std::size_t i = 0; i < count; ++i) {
    out = put_element(out, elements[i]);
    if (--left_in_row == 0) {
      *out++ = '\n';
      left_in_row = row.cols;
    }
  }
  row.left_in_row = left_in_row;
  return out;
}

extern const element_formatter plain_formatter{"plain", portable, format_elements_plain};

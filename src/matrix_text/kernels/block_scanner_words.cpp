// The word scanner, which every machine runs: one number at a time from two words each.

#include "matrix_text/block_scanner.h"
#include "matrix_text/text_words.h"

namespace {

// The number of decimal digits that begin the 16 bytes `low` then `high`, first byte lowest.
// A byte below '0' borrows from the byte above it and one above '9' carries into it, so only
// the bytes up to the first non-digit are judged right: enough to find that one.
inline int leading_digits(uint64_t low, uint64_t high) {
  const auto non_digits = [](uint64_t word) {
    return ((word - every_byte('0')) | (word + every_byte(0x7f - '9'))) & every_byte(0x80);
  };
  const uint64_t low_mask = non_digits(low);
  const uint64_t high_mask = non_digits(high) | uint64_t{1} << 63;
  return (low_mask != 0 ? __builtin_ctzll(low_mask) : 64 + __builtin_ctzll(high_mask)) / 8;
}

// Bits `from` to `from + 63` of the 16 bytes `low` then `high` shifted up by `shift` bits
// (40 to 120, whole bytes), with zeros above the 128th.
#ifdef __SIZEOF_INT128__
inline uint64_t shifted_bits(uint64_t low, uint64_t high, int shift, int from) {
  using u128 = unsigned __int128;
  return static_cast<uint64_t>(((u128{high} << 64 | low) << shift) >> from);
}
#else
// Without 128-bit integers (32-bit targets), the same made of two words; `from` is 48 or 112.
inline uint64_t shifted_bits(uint64_t low, uint64_t high, int shift, int from) {
  const bool past_low = shift >= 64;
  const uint64_t upper = past_low ? low << (shift - 64) : high << shift | low >> (64 - shift);
  const uint64_t lower = past_low ? 0 : low << shift;
  return from >= 64 ? upper >> (from - 64) : upper << (64 - from) | lower >> from;
}
#endif

// The value of the first `count` (1 to 11) digit bytes of `low` then `high`, of which only the
// last ten may be nonzero, without a branch: the digits are shifted to the top of 16 bytes,
// whose last ten are then read as a number.
inline uint64_t decimal_value(uint64_t low, uint64_t high, int count) {
  // Per-word subtraction keeps any borrow from the bytes after the digits out of them.
  low -= every_byte('0');
  high -= every_byte('0');
  const int shift = 8 * (16 - count);
  const uint64_t first_eight = eight_digits_value(shifted_bits(low, high, shift, 48));
  const uint64_t last_two = shifted_bits(low, high, shift, 112);
  return first_eight * 100 + (last_two & 0xff) * 10 + (last_two >> 8);
}

// The bytes a token read a word at a time may look at.
constexpr std::ptrdiff_t word_token_room = 2 * static_cast<std::ptrdiff_t>(sizeof(uint64_t));

// Reads the common token at `p`, an optional sign and at most ten digits whose value is in
// range and which ends within `word_token_room` bytes, from two words, with no branch on its
// digits or sign. Returns its length, or 0 for any other token, which is left to the careful way.
inline int read_word_token(const char* p, int32_t& slot) {
  // The words are loaded from the token's first byte, sign or not, so that where the token
  // ends depends on no earlier decision; a sign is read as a leading zero.
  uint64_t low = load_word(p);
  const uint64_t high = load_word(p + sizeof(uint64_t));
  const auto first = static_cast<unsigned char>(low);
  const bool negative = first == '-';
  const uint64_t sign = negative | (first == '+');
  low = (low & ~(sign * 0xff)) | (sign * '0');
  const int length = leading_digits(low, high);
  if (length > static_cast<int>(sign) && length - static_cast<int>(sign) <= 10) {
    // Arithmetic on the sign rather than a choice: a random sign costs no branch.
    const uint64_t magnitude = decimal_value(low, high, length);
    const uint64_t minus = negative;
    if (magnitude <= max_magnitude + minus) {
      slot = static_cast<int32_t>((magnitude ^ (0 - minus)) + minus);
      return length;
    }
  }
  return 0;
}

// One number at a time from two words each, after whitespace skipped a byte at a time: the
// reference for the block scanners, and the way of every target that has none.
scan_result scan_words(const char* text, const char* end, int32_t* slots, std::size_t room) {
  std::size_t count = 0;
  const char* p = text;
  while (count < room) {
    const char* token = p;
    while (is_space(static_cast<unsigned char>(*token))) ++token;
    if (end - token <= word_token_room) break;
    const int length = read_word_token(token, slots[count]);
    if (length == 0) break;
    p = token + length;
    ++count;
  }
  return {count, p};
}

}  // namespace

extern const block_scanner words_scanner{"words", portable, scan_words, count_newlines_by_words};

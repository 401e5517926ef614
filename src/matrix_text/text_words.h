#pragma once

// Helpers that the reader, the block scanners and the writer share: the C locale's whitespace,
// and text handled eight bytes to a word, the first byte in the word's lowest bits whatever the
// machine's byte order.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The whitespace of the C locale: space, \t, \n, \v, \f and \r.
constexpr bool is_space(unsigned char c) { return c == ' ' || static_cast<unsigned>(c - '\t') < 5; }

constexpr bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10; }

// The largest magnitude of a positive 32-bit integer; a negative one may be one more.
constexpr uint64_t max_magnitude = 2147483647;

constexpr uint64_t every_byte(uint8_t byte) { return uint64_t{0x0101010101010101} * byte; }

// A big-endian machine swaps each word as it loads or stores it; a little-endian one (where
// speed is measured) needs no swap.
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "words of text need a machine of one byte order");
constexpr bool swap_bytes = std::endian::native == std::endian::big;

inline uint64_t load_word(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return swap_bytes ? __builtin_bswap64(word) : word;
}

inline void store_word(char* p, uint64_t word) {
  if (swap_bytes) word = __builtin_bswap64(word);
  std::memcpy(p, &word, sizeof word);
}

inline void store_pair(char* p, uint16_t pair) {
  if (swap_bytes) pair = __builtin_bswap16(pair);
  std::memcpy(p, &pair, sizeof pair);
}

// The value of the eight digits of `word` (each byte 0 to 9, the first digit in the lowest
// byte), by pairs, then fours, then the whole, without a branch.
inline uint64_t eight_digits_value(uint64_t word) {
  word = (word * (1 + (10 << 8))) >> 8 & 0x00ff00ff00ff00ff;
  word = (word * (1 + (100 << 16))) >> 16 & 0x0000ffff0000ffff;
  return (word * (1 + (uint64_t{10000} << 32))) >> 32;
}

// The number of newlines in [from, to), a word at a time.
int64_t count_newlines_by_words(const char* from, const char* to);

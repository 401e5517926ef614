#pragma once

// The part of every block scanner that works on masks: the scanner of an instruction set
// classifies 64 bytes at a time into digits, whitespace and signs, one bit a byte, and this
// finds where every number begins and ends from the masks' transitions before converting any,
// so that the conversions of different numbers don't wait on each other. Included only by the
// scanners' files, each of which gets its own copy built with its own flags.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "block_scanner.h"
#include "text_words.h"

static_assert(std::endian::native == std::endian::little,
              "the block scanners number the bytes of a block from the lowest bit");

namespace {

struct block_masks {
  uint64_t digits;
  uint64_t spaces;
  uint64_t signs;
};

constexpr int block_bytes = 64;

// For every byte of a mask, the positions of its set bits, lowest first, one to a byte: a
// table lookup per byte rather than a loop per bit, whose exit a dense mask would mispredict.
constexpr auto bit_positions = [] {
  std::array<uint64_t, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    int found = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if ((mask >> bit & 1) != 0) table[mask] |= uint64_t(bit) << (8 * found++);
    }
  }
  return table;
}();
constexpr auto bit_counts = [] {
  std::array<uint8_t, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask)
    table[mask] = static_cast<uint8_t>(std::popcount(mask));
  return table;
}();

// The top `count` (0 to 8) bytes of a word.
constexpr auto top_bytes = [] {
  std::array<uint64_t, 9> table{};
  for (std::size_t count = 1; count <= 8; ++count) table[count] = ~uint64_t{0} << (64 - 8 * count);
  return table;
}();

constexpr unsigned max_block_digits = 16;

// The digit count of number `k` of a group, whose bounds are `before` then `last`; the bounds
// past a block's numbers give any count below 256.
inline unsigned digit_count(const uint8_t* bounds, std::size_t k) {
  return static_cast<uint8_t>(bounds[2 * k + 1] - bounds[2 * k]);
}

// Which of the four numbers of a group have more digits than a block scanner converts.
inline unsigned too_long(const uint8_t* bounds) {
  unsigned mask = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    mask |= unsigned{digit_count(bounds, k) > max_block_digits} << k;
  }
  return mask;
}

// Which of the four numbers of a group have a minus sign, one bit each.
inline unsigned minus_signs(const char* p, const uint8_t* bounds) {
  unsigned mask = 0;
  for (std::size_t k = 0; k < 4; ++k) mask |= unsigned{p[bounds[2 * k]] == '-'} << k;
  return mask;
}

// Converts the four numbers of a group at `p`, whose bounds are `bounds`, a word at a time, and
// returns which of them don't fit: the conversion of a scanner with no vector one, and of a
// block that holds a number of more than sixteen digits.
inline unsigned convert_four_by_words(const char* p, const uint8_t* bounds, int32_t* values) {
  unsigned unfit = too_long(bounds);
  for (std::size_t k = 0; k < 4; ++k) {
    const char* last = p + bounds[2 * k + 1];
    const unsigned count = digit_count(bounds, k);
    const unsigned high_count = count < 8 ? count : 8;
    const unsigned low_count = count < 16 ? count - high_count : 8;
    const uint64_t high = (load_word(last - 7) ^ every_byte('0')) & top_bytes[high_count];
    const uint64_t low = (load_word(last - 15) ^ every_byte('0')) & top_bytes[low_count];
    const uint64_t magnitude = eight_digits_value(low) * 100000000 + eight_digits_value(high);
    const uint64_t minus = p[bounds[2 * k]] == '-';
    unfit |= unsigned{magnitude > max_magnitude + minus} << k;
    values[k] = static_cast<int32_t>((magnitude ^ (0 - minus)) + minus);
  }
  return unfit;
}

// The bits where a run of eight digits or more begins.
inline uint64_t runs_of_eight(uint64_t digits) {
  uint64_t runs = digits & digits >> 1;
  runs &= runs >> 2;
  return runs & runs >> 4;
}

// Scans `text` a block at a time with `kernel`'s classify, and its convert_four (at most
// sixteen digits), convert_two (the same for the first two of a group) and convert_four_short
// (at most eight digits, which always fit) for a group of four numbers.
// A block's numbers are taken up to the first byte that only the careful way reads: a byte that
// is not whitespace, sign or digit, a sign with no digit after it or one right after a digit,
// or a number that ends the block or stands at its start, since it may have begun or go on
// outside it. The NUL at the text's end is such a byte, so the end itself needs no check.
template <typename kernel>
scan_result scan_blocks(const char* text, int32_t* slots, std::size_t room) {
  std::size_t count = 0;
  const char* p = text;
  // The bounds of a block's numbers, and room for a last group of four that runs past them;
  // every byte always holds a position within the block, so that group reads only the block.
  std::array<uint8_t, block_bytes + 8> at{};
  std::array<int32_t, block_bytes / 2 + 4> values;
  while (count < room) {
    const block_masks m = kernel::classify(p);
    const uint64_t odd = ~(m.digits | m.spaces | m.signs) | (m.signs & ~(m.digits >> 1)) |
                         (m.signs & (m.digits << 1)) | (~m.spaces & 1);
    const uint64_t before_odd = (odd & (0 - odd)) - 1;
    // Each number's last digit, with whitespace after it, and the byte before its first digit.
    const uint64_t lasts = m.digits & (m.spaces >> 1) & before_odd;
    const uint64_t befores = ((m.digits & ~(m.digits << 1)) >> 1) & before_odd;
    if (lasts == 0) break;

    // The bounds alternate, before then last, number by number; a number begun but not ended
    // in the block adds one last `before`, which is dropped.
    const uint64_t bounds = befores | lasts;
    std::size_t found = 0;
    for (int i = 0; i < 8; ++i) {
      const auto byte = static_cast<uint8_t>(bounds >> (8 * i));
      const uint64_t positions = bit_positions[byte] + every_byte(static_cast<uint8_t>(8 * i));
      std::memcpy(at.data() + found, &positions, sizeof positions);
      found += bit_counts[byte];
    }
    std::size_t numbers = found / 2;
    if (numbers > room - count) numbers = room - count;

    // Numbers of at most eight digits always fit, and go straight to their slots, four at a
    // time; the rest, and the last group, which may run past the numbers, go through `values`.
    // One branch per block for the range: the first number that doesn't fit is found after.
    uint64_t unfit = 0;
    std::size_t stored = 0;
    const uint64_t eights = runs_of_eight(m.digits);
    if ((eights & (m.digits >> 8) & before_odd) == 0) {
      for (; stored + 4 <= numbers; stored += 4) {
        kernel::convert_four_short(p, at.data() + 2 * stored, slots + count + stored);
      }
      if (stored < numbers) kernel::convert_four_short(p, at.data() + 2 * stored, values.data());
    } else {
      // Numbers of more than sixteen digits, which only leading zeros keep in range, are rare
      // enough to go a word at a time, with the rest of their block.
      const bool any_too_long = (eights & (eights >> 8) & (m.digits >> 16) & before_odd) != 0;
      for (std::size_t k = 0; k < numbers; k += 4) {
        const uint8_t* group = at.data() + 2 * k;
        const unsigned group_unfit =
            any_too_long       ? convert_four_by_words(p, group, values.data() + k)
            : numbers - k <= 2 ? kernel::convert_two(p, group, values.data() + k)
                               : kernel::convert_four(p, group, values.data() + k);
        unfit |= uint64_t{group_unfit} << k;
      }
      unfit &= (uint64_t{1} << numbers) - 1;
      if (unfit != 0) numbers = static_cast<std::size_t>(__builtin_ctzll(unfit));
    }
    const int32_t* rest = values.data();
    if (unfit == 0 && stored == 0) {
      // A copy of fixed size per group, which the compiler makes a move through a register.
      for (; stored + 4 <= numbers; stored += 4, rest += 4) {
        std::memcpy(slots + count + stored, rest, 4 * sizeof(int32_t));
      }
    }
    for (; stored < numbers; ++stored) slots[count + stored] = *rest++;
    if (numbers == 0) break;
    count += numbers;
    p += at[2 * numbers - 1] + 1;
    if (unfit != 0) break;
  }
  return {count, p};
}

}  // namespace

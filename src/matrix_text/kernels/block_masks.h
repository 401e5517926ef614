#pragma once

// The part of every block scanner that works on masks: the scanner of an instruction set
// classifies 64 bytes at a time into digits, whitespace and signs, one bit a byte, and this
// finds where every number ends from the masks' transitions, block after block at fixed
// offsets, before converting any, so that the conversions of different numbers don't wait on
// each other. Included only by the scanners' files, each of which defines GRIDSUM_KERNEL_SETS
// first and gets its own copy compiled for those sets.

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#ifdef __x86_64__
#include <immintrin.h>
#endif

#include "instruction_sets.h"
#include "matrix_text/block_scanner.h"
#include "matrix_text/text_words.h"

static_assert(std::endian::native == std::endian::little,
              "the block scanners number the bytes of a block from the lowest bit");

#ifndef GRIDSUM_KERNEL_SETS
#error "a kernel's file names the sets it is compiled for before it includes its shared bodies"
#endif

GRIDSUM_TARGET_BEGIN(GRIDSUM_KERNEL_SETS)

// The sets the shared bodies are compiled for, as data.
constexpr instruction_sets kernel_sets = instruction_sets_of(GRIDSUM_KERNEL_SETS);

struct block_masks {
  uint64_t digits;
  uint64_t spaces;
  uint64_t signs;
};

constexpr std::size_t block_bytes = 64;

// A run of consecutive byte values.
struct byte_range {
  uint8_t first;
  uint8_t count;
};

// The `count` runs of the bytes that `in_class` takes, lowest first: the classes of the vector
// scanners come from the careful way's own (text_words.h), so that each takes exactly its bytes.
template <std::size_t count, typename predicate>
consteval std::array<byte_range, count> ranges_of(predicate in_class) {
  std::array<byte_range, count> ranges{};
  std::size_t found = 0;
  for (unsigned byte = 0; byte < 256; ++byte) {
    if (!in_class(static_cast<unsigned char>(byte))) continue;
    if (found > 0 && ranges[found - 1].first + ranges[found - 1].count == byte) {
      ++ranges[found - 1].count;
    } else {
      ranges.at(found++) = {static_cast<uint8_t>(byte), 1};  // past `count`: no constant
    }
  }
  if (found != count) std::abort();  // fewer: no constant either
  return ranges;
}
constexpr auto digit_ranges = ranges_of<1>(is_digit);
constexpr auto space_ranges = ranges_of<2>(is_space);

// All ones in the bytes of `text` that are in one of `ranges`, with the vocabulary of `bytes`:
// a range of one byte by a compare, a longer one by the vocabulary's range test.
template <typename bytes, std::size_t count>
inline typename bytes::vector in_class(typename bytes::vector text,
                                       const std::array<byte_range, count>& ranges) {
  const auto in = [&](byte_range range) {
    return range.count == 1 ? bytes::equal(text, bytes::splat(range.first))
                            : bytes::in_range(text, range.first, range.count);
  };
  typename bytes::vector found = in(ranges[0]);
  for (std::size_t i = 1; i < count; ++i) found = bytes::either(found, in(ranges[i]));
  return found;
}

// A conversion reads the sixteen bytes before a number's end, which hold every digit that can
// count: a number that fills them may go on before them, with zeros alone (see
// long_number_head).
constexpr unsigned window_bytes = 16;

// What stands before the window of a number whose window holds digits alone: whether every digit
// there is a zero, so that the window's digits give the value, and whether a minus sign leads.
// Only numbers written with leading zeros come here, at a cost of a byte a digit.
struct long_number_head {
  bool zeros;
  bool minus;
};

// `window` is the first byte of the window. The number began after the first byte of the text,
// which a scanner takes a number after only if it is whitespace, so the walk back stops within
// the text.
inline long_number_head head_of_long_number(const char* window) {
  const char* p = window - 1;
  bool zeros = true;
  for (; is_digit(static_cast<unsigned char>(*p)); --p) zeros &= *p == '0';
  return {zeros, *p == '-'};
}

// The top `count` (0 to 8) bytes of a word.
constexpr auto top_bytes = [] {
  std::array<uint64_t, 9> table{};
  for (std::size_t count = 1; count <= 8; ++count) table[count] = ~uint64_t{0} << (64 - 8 * count);
  return table;
}();

// The bytes of a word that are not decimal digits, by their top bits: a digit byte XOR '0' is
// 0 to 9 and every other byte is more, and no sum below carries out of its byte.
inline uint64_t non_digit_bytes(uint64_t digits_xor_zero) {
  return (((digits_xor_zero & every_byte(0x7f)) + every_byte(0x7f - 9)) | digits_xor_zero) &
         every_byte(0x80);
}

// Converts the four numbers that end right before the offsets `ends` from `text`, a word at a
// time, and returns which of them don't fit: out of range. The conversion of a scanner with no
// vector one.
inline unsigned convert_four_by_words(const char* text, const uint32_t* ends, int32_t* values) {
  unsigned unfit = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const char* end = text + ends[k];
    const uint64_t high = load_word(end - 8) ^ every_byte('0');
    const uint64_t low = load_word(end - 16) ^ every_byte('0');
    const uint64_t high_odd = non_digit_bytes(high);
    const uint64_t low_odd = non_digit_bytes(low);
    const auto count = static_cast<unsigned>(high_odd != 0 ? std::countl_zero(high_odd) / 8
                                                           : 8 + std::countl_zero(low_odd) / 8);
    const unsigned high_count = count < 8 ? count : 8;
    const unsigned low_count = count - high_count;
    const uint64_t magnitude = eight_digits_value(low & top_bytes[low_count]) * 100000000 +
                               eight_digits_value(high & top_bytes[high_count]);
    uint64_t minus = end[-1 - static_cast<int>(count)] == '-';
    bool long_unfit = false;
    if (count >= window_bytes) {
      const long_number_head head = head_of_long_number(end - window_bytes);
      minus = head.minus;
      long_unfit = !head.zeros;
    }
    unfit |= unsigned{long_unfit || magnitude > max_magnitude + minus} << k;
    values[k] = static_cast<int32_t>((magnitude ^ (0 - minus)) + minus);
  }
  return unfit;
}

// The number of set bits of `mask`. Where x86-64 lacks POPCNT, std::popcount is a call into the
// compiler's runtime library, which would have the dynamically linked tool load libgcc_s: there
// the bits are counted in registers instead, two, four, then eight at a time.
template <instruction_sets sets>
inline unsigned count_set_bits(uint64_t mask) {
#ifdef __x86_64__
  if constexpr (!sets.has(instruction_set::popcnt)) {
    mask -= mask >> 1 & 0x5555555555555555;
    mask = (mask & 0x3333333333333333) + (mask >> 2 & 0x3333333333333333);
    mask = (mask + (mask >> 4)) & 0x0f0f0f0f0f0f0f0f;
    return static_cast<unsigned>((mask * 0x0101010101010101) >> 56);
  }
#endif
  return static_cast<unsigned>(std::popcount(mask));
}

// Appends the offsets of the set bits of `mask`, plus `offset`, lowest first, to `out`, and
// returns how many there are: the way of every scanner with no instruction that does it whole. Six
// are written whether or not there are so many (a block of full-range numbers holds five or six),
// and where there are more, ten more (a block of numbers in -1000..1000 holds 14 to 16), then the
// rest one by one; none with a branch of its own, so `out` has room for ten past the last. Those
// past the last get a value with no branch on the mask's running out either: BMI1's count of
// trailing zeros gives 64 for none, and without it the top bit is or'd in. Six first took 0.96 of
// the time of eight on full-range text; ten more rather than eight, whose branch on the rest is
// taken by about half the blocks of -1000..1000, took 0.96 of the time there.
template <instruction_sets sets>
inline std::size_t append_offsets_by_bits(uint64_t mask, uint32_t offset, uint32_t* out) {
  const auto count = static_cast<std::size_t>(count_set_bits<sets>(mask));
  const auto put = [&](std::size_t i) {
#ifdef __x86_64__
    if constexpr (sets.has(instruction_set::bmi)) {
      out[i] = offset + static_cast<uint32_t>(_tzcnt_u64(mask));
      mask = _blsr_u64(mask);
      return;
    }
#endif
    out[i] = offset + static_cast<uint32_t>(__builtin_ctzll(mask | uint64_t{1} << 63));
    mask &= mask - 1;
  };
  for (std::size_t i = 0; i < 6; ++i) put(i);
  if (count > 6) {
    for (std::size_t i = 6; i < 16; ++i) put(i);
    for (std::size_t i = 16; i < count; ++i) put(i);
  }
  return count;
}

// The bits where a run of four set bits or more begins, and where one of eight or more does.
struct digit_runs {
  uint64_t four;
  uint64_t eight;
};

inline digit_runs runs_of(uint64_t bits) {
  uint64_t runs = bits & bits >> 1;
  runs &= runs >> 2;
  return {runs, runs & runs >> 4};
}

// The part of a kernel of `sets` that lists the numbers' ends a bit at a time.
template <instruction_sets sets>
struct offsets_by_bits {
  static std::size_t append_offsets(uint64_t mask, uint32_t offset, uint32_t* out) {
    return append_offsets_by_bits<sets>(mask, offset, out);
  }
};

// The part of such a kernel that converts four numbers at a time.
template <instruction_sets sets>
struct group_of_four : offsets_by_bits<sets> {
  static constexpr std::size_t group = 4;
};

// How long the longest number of a group is, as far as a conversion that judges it tells: at
// most three digits, at most seven, or longer than the conversion takes.
enum class group_length { tiny, short_, longer };

// A kernel whose convert_tiny and convert_short judge their own groups, storing nothing for a
// group with a number too long for them, so that the scan tracks no runs of digits: a group
// is tried the way the group before needed, and the next way up where it must.
template <typename kernel>
concept judges_lengths = requires(const char* text, const uint32_t* ends, int32_t* values) {
  { kernel::convert_tiny(text, ends, values) } -> std::same_as<group_length>;
  { kernel::convert_short(text, ends, values) } -> std::same_as<group_length>;
};

// Converts the `numbers` numbers that end before the offsets `ends` of `text` into `slots`, a
// group of `kernel::group` at a time by the conversion that `long_runs` allows, or, for a
// kernel that judges its groups, the one each group needs; returns how many fit: all, or those
// before the first that doesn't. `ends` has room for a last group past the numbers.
template <typename kernel>
std::size_t convert_found(const char* text, const uint32_t* ends, std::size_t numbers,
                          digit_runs long_runs, int32_t* slots) {
  constexpr std::size_t group = kernel::group;
  std::size_t k = 0;
  if constexpr (judges_lengths<kernel>) {
    // Each way in a loop of its own, which keeps its constants in registers. Once a group needs
    // the full conversion, the rest of the batch takes it.
    group_length needed = group_length::tiny;
    while (k + group <= numbers && needed != group_length::longer) {
      while (k + group <= numbers &&
             kernel::convert_tiny(text, ends + k, slots + k) == group_length::tiny) {
        k += group;
      }
      needed = group_length::short_;
      while (k + group <= numbers && needed == group_length::short_) {
        needed = kernel::convert_short(text, ends + k, slots + k);
        if (needed != group_length::longer) k += group;
      }
    }
    // The numbers past the last whole group the same ways, if the batch's numbers all went
    // them: the ends past the numbers are in the text's first block.
    if (k < numbers && needed != group_length::longer) {
      std::array<int32_t, group> last;
      if (kernel::convert_tiny(text, ends + k, last.data()) == group_length::tiny ||
          kernel::convert_short(text, ends + k, last.data()) != group_length::longer) {
        std::memcpy(slots + k, last.data(), (numbers - k) * sizeof(int32_t));
        return numbers;
      }
    }
  } else if (long_runs.four == 0) {
    for (; k + group <= numbers; k += group) kernel::convert_tiny(text, ends + k, slots + k);
  } else if (long_runs.eight == 0) {
    for (; k + group <= numbers; k += group) kernel::convert_short(text, ends + k, slots + k);
  }
  for (; k + group <= numbers; k += group) {
    // A slot keeps its value unless a number is stored in it.
    std::array<int32_t, group> kept;
    std::memcpy(kept.data(), slots + k, sizeof kept);
    if (const unsigned unfit = kernel::convert(text, ends + k, slots + k); unfit != 0) {
      const auto fit = static_cast<std::size_t>(std::countr_zero(unfit));
      std::memcpy(slots + k + fit, kept.data() + fit, (group - fit) * sizeof(int32_t));
      return k + fit;
    }
  }
  if (k == numbers) return numbers;
  std::array<int32_t, group> last{};
  const unsigned unfit = kernel::convert(text, ends + k, last.data()) & ((1U << (numbers - k)) - 1);
  const std::size_t fit =
      unfit != 0 ? static_cast<std::size_t>(std::countr_zero(unfit)) : numbers - k;
  std::memcpy(slots + k, last.data(), fit * sizeof(int32_t));
  return k + fit;
}

// Scans `text` a block at a time with `kernel`'s classify, its append_offsets to list where the
// numbers end, and its convert for the group of numbers that end before a group of offsets, or
// convert_short where no run of eight digits or more stands among the numbers found, or
// convert_tiny where no run of four does (a kernel that judges its groups tries them on each
// group instead, and the scan tracks no runs). The numbers are taken up to the first byte that only
// the careful way reads: a byte that is not whitespace, sign or digit, a sign with no digit
// after it or one right after a digit, a first byte that is not whitespace (a number there may
// have begun before the text), or a number that doesn't fit, which ends the reading. A number
// of any length converts in the vector path, so no text makes a scanner list numbers it then
// leaves. A number is taken where whitespace ends it, so one that runs into
// the NUL at the text's end, which is such a byte, is left too: the end itself needs no check.
//
// What the scan carries across its edges, each tested with a number of every kind on both
// sides of it at every byte:
// - a block: the block's digit bits, for the numbers whose digits run on into the next and for
//   the runs of digits that cross the edge; whether its last byte was a sign; and, after the
//   first block only, that the first byte need no longer be whitespace;
// - a batch of numbers found before any is converted: the ends and the runs of digits that
//   choose the conversion start afresh, but a number whose end is in the batch may have its
//   digits in the block before, which belongs to the batch before: the runs are judged over
//   the batch's blocks and the last eight bytes of the block before it, all the digits that
//   the conversion of a number ending at the batch's first byte must see (a kernel that
//   judges its groups reads those digits itself, from the 4, 8 or 16 bytes before each end);
// - a group of numbers converted together, for a kernel that judges its groups: the way the
//   group before needed, tried first; a batch's first group tries the tiny way;
// - a call: nothing. A call begins afresh and takes no number at its text's first byte, since
//   the number may have begun before it; the reader's own edges (a refill, a call's last
//   element, the switch between two inputs) are the reader's, listed in matrix_reader.h.
template <typename kernel>
scan_result scan_blocks(const char* text, int32_t* slots, std::size_t room) {
  // The numbers found before any is converted, at most a block's worth past this; few enough
  // that their offsets stay in the core's nearest cache. A block ends at most 32 numbers, and
  // a kernel may write offsets for all 32 whatever it finds, then a last group past them.
  constexpr std::size_t batch = 256;
  std::array<uint32_t, batch + block_bytes + 8> ends;
  static_assert((batch - 1) + block_bytes / 2 + 8 <= std::tuple_size_v<decltype(ends)>);
  std::size_t count = 0;
  const char* rest = text;
  uint64_t digits_before = 0;  // the digits of the block before
  uint64_t after_sign = 0;     // the last byte of the block before was a sign
  uint64_t needs_space = 1;    // the first byte must be whitespace
  uint32_t offset = 0;
  bool stopped = false;
  while (!stopped && count < room) {
    const std::size_t wanted = room - count < batch ? room - count : batch;
    std::size_t found = 0;
    digit_runs long_runs{0, 0};
    do {
      const block_masks m = kernel::classify(text + offset);
      const uint64_t follows_digit = m.digits << 1 | digits_before >> 63;
      const uint64_t follows_sign = m.signs << 1 | after_sign;
      const uint64_t odd = ~(m.digits | m.spaces | m.signs) | (m.signs & follows_digit) |
                           (follows_sign & ~m.digits) | (needs_space & ~m.spaces);
      // Each number's end: whitespace right after a digit.
      uint64_t number_ends = m.spaces & follows_digit;
      if (odd != 0) {
        number_ends &= (odd & (0 - odd)) - 1;
        stopped = true;
      }
      found += kernel::append_offsets(number_ends, offset, ends.data() + found);
      // The runs of the numbers that end in this batch: those within the block, and those that
      // end in it or at its first byte but begin in the block before, which may belong to the
      // batch before. A number whose last digit ends that block and whose space opens this one
      // is this batch's, so all eight of its last digits must be seen from here: the top eight
      // bytes of the block before come along, not seven. Once a run of eight is found, the rest
      // needn't be.
      if constexpr (!judges_lengths<kernel>) {
        if (long_runs.eight == 0) {
          const digit_runs within = runs_of(m.digits);
          const digit_runs across = runs_of(m.digits << 8 | digits_before >> 56);
          long_runs.four |= within.four | across.four;
          long_runs.eight = within.eight | across.eight;
        }
      }
      digits_before = m.digits;
      after_sign = m.signs >> 63;
      needs_space = 0;
      offset += block_bytes;
    } while (!stopped && found < wanted);

    // Any offset the last group reads past the numbers found is one within the text's first
    // block, which was read.
    for (std::size_t i = found; i < found + kernel::group; ++i) ends[i] = window_bytes;
    const std::size_t numbers = found < room - count ? found : room - count;
    const std::size_t taken =
        convert_found<kernel>(text, ends.data(), numbers, long_runs, slots + count);
    if (taken < numbers) stopped = true;
    if (taken > 0) rest = text + ends[taken - 1];
    count += taken;
  }
  return {count, rest};
}

GRIDSUM_TARGET_END

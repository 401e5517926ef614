#pragma once

// The one body of the x86-64 scanners that hold 16 or 32 bytes to a register (SSE2's, AVX2's):
// the classification of a block and the count of newlines, over a small vocabulary of vector
// operations. byte_vectors holds those that the compilers give every width alike; a scanner's file
// adds, for its width, `bits` (the top bit of each byte, the first lowest, as movemask gives
// them) and `total` (the sum of the bytes), compiled for its sets.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "block_convert_x86.h"

GRIDSUM_TARGET_BEGIN(GRIDSUM_KERNEL_SETS)
namespace {

template <std::size_t bytes>
struct byte_vectors {
  typedef uint8_t vector __attribute__((vector_size(bytes)));

  static vector load(const char* p) {
    vector v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static vector splat(uint8_t byte) { return vector{} + byte; }
  static vector zero() { return vector{}; }
  // All ones where the bytes are equal, or where `a` is less as a signed byte.
  static vector equal(vector a, vector b) { return vector(a == b); }
  static vector less(vector a, vector b) {
    typedef int8_t signed_vector __attribute__((vector_size(bytes)));
    return vector(signed_vector(a) < signed_vector(b));
  }
  static vector add(vector a, vector b) { return a + b; }
  static vector sub(vector a, vector b) { return a - b; }
  static vector either(vector a, vector b) { return a | b; }
  // All ones in the bytes from `first` to `first + count - 1`: the range moved to the bottom of
  // the signed bytes, where one signed compare tells it, as SSE2 has no unsigned one.
  static vector in_range(vector text, uint8_t first, uint8_t count) {
    return less(add(text, splat(static_cast<uint8_t>(0x80 - first))),
                splat(static_cast<uint8_t>(0x80 + count)));
  }
};

template <typename bytes>
struct vector_scanner : x86_conversion<kernel_sets> {
  static block_masks classify(const char* p) {
    constexpr std::size_t width = sizeof(typename bytes::vector);
    block_masks m{0, 0, 0};
    for (std::size_t i = 0; i < block_bytes / width; ++i) {
      const typename bytes::vector text = bytes::load(p + width * i);
      const typename bytes::vector digits = in_class<bytes>(text, digit_ranges);
      const typename bytes::vector spaces = in_class<bytes>(text, space_ranges);
      const typename bytes::vector signs = bytes::either(bytes::equal(text, bytes::splat('+')),
                                                         bytes::equal(text, bytes::splat('-')));
      m.digits |= bytes::bits(digits) << (width * i);
      m.spaces |= bytes::bits(spaces) << (width * i);
      m.signs |= bytes::bits(signs) << (width * i);
    }
    return m;
  }
};

template <typename bytes>
scan_result scan_by_vectors(const char* text, const char* /*end*/, int32_t* slots,
                            std::size_t room) {
  return scan_blocks<vector_scanner<bytes>>(text, slots, room);
}

template <typename bytes>
int64_t count_newlines_by_vectors(const char* from, const char* to) {
  constexpr auto width = static_cast<std::ptrdiff_t>(sizeof(typename bytes::vector));
  const typename bytes::vector newline = bytes::splat('\n');
  const auto newlines_at = [&](std::ptrdiff_t i) {
    return bytes::equal(bytes::load(from + width * i), newline);
  };
  int64_t count = 0;
  while (to - from >= 4 * width) {
    // Four registers a round, so that the loop's own work is shared by four: each byte of
    // `sums` gains at most four a round, for at most 63 rounds.
    typename bytes::vector sums = bytes::zero();
    for (int rounds = 0; rounds < 63 && to - from >= 4 * width; ++rounds, from += 4 * width) {
      sums = bytes::sub(sums, bytes::add(bytes::add(newlines_at(0), newlines_at(1)),
                                         bytes::add(newlines_at(2), newlines_at(3))));
    }
    count += bytes::total(sums);
  }
  // At most three registers' worth left.
  typename bytes::vector sums = bytes::zero();
  for (; to - from >= width; from += width) sums = bytes::sub(sums, newlines_at(0));
  return count + bytes::total(sums) + count_newlines_by_words(from, to);
}

}  // namespace
GRIDSUM_TARGET_END

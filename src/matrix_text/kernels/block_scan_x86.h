#pragma once

// The one body of the x86-64 scanners that hold 16 or 32 bytes to a register (SSE2's, AVX2's):
// the classification of a block and the count of newlines, in the vocabulary of vectors_x86.h at
// the scanner's width. A scanner's file names its sets and whether the build has them, and
// includes this, which compiles the body only where it has.

#include "matrix_text/block_scanner.h"

#if GRIDSUM_KERNEL_BUILT
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "block_convert_x86.h"

GRIDSUM_TARGET_BEGIN(GRIDSUM_KERNEL_SETS)

// What the classes of block_masks.h need of a register of `width` bytes.
template <std::size_t width>
struct class_bytes : x86_vectors<kernel_sets, width> {
  using vector = typename x86_vectors<kernel_sets, width>::bytes;
  static vector splat(uint8_t byte) { return vector{} + byte; }
  static vector equal(vector a, vector b) { return vector(a == b); }
  static vector either(vector a, vector b) { return a | b; }
  // All ones in the bytes from `first` to `first + count - 1`: the range moved to the bottom of
  // the signed bytes, where one signed compare tells it, as SSE2 has no unsigned one.
  static vector in_range(vector text, uint8_t first, uint8_t count) {
    typedef int8_t signed_vector __attribute__((vector_size(width)));
    const signed_vector moved = signed_vector(text + static_cast<uint8_t>(0x80 - first));
    return vector(moved < static_cast<int8_t>(INT8_MIN + count));
  }
};

template <std::size_t width>
struct vector_scanner : x86_conversion<kernel_sets> {
  using bytes = class_bytes<width>;
  static block_masks classify(const char* p) {
    block_masks m{0, 0, 0};
    for (std::size_t i = 0; i < block_bytes / width; ++i) {
      const typename bytes::vector text = bytes::load(p + width * i);
      const typename bytes::vector digits = in_class<bytes>(text, digit_ranges);
      const typename bytes::vector spaces = in_class<bytes>(text, space_ranges);
      const auto signs = typename bytes::vector((text == '+') | (text == '-'));
      m.digits |= bytes::bits(digits) << (width * i);
      m.spaces |= bytes::bits(spaces) << (width * i);
      m.signs |= bytes::bits(signs) << (width * i);
    }
    return m;
  }
};

template <std::size_t width>
scan_result scan_by_vectors(const char* text, const char* /*end*/, int32_t* slots,
                            std::size_t room) {
  return scan_blocks<vector_scanner<width>>(text, slots, room);
}

template <std::size_t width>
int64_t count_newlines_by_vectors(const char* from, const char* to) {
  using v = x86_vectors<kernel_sets, width>;
  constexpr auto step = static_cast<std::ptrdiff_t>(width);
  // All ones, -1, at each newline.
  const auto newlines_at = [&](std::ptrdiff_t i) {
    return typename v::bytes(v::load(from + step * i) == '\n');
  };
  int64_t count = 0;
  while (to - from >= 4 * step) {
    // Four registers a round, so that the loop's own work is shared by four: each byte of
    // `sums` gains at most four a round, for at most 63 rounds.
    typename v::bytes sums{};
    for (int rounds = 0; rounds < 63 && to - from >= 4 * step; ++rounds, from += 4 * step) {
      sums -= (newlines_at(0) + newlines_at(1)) + (newlines_at(2) + newlines_at(3));
    }
    count += v::total(sums);
  }
  // At most three registers' worth left.
  typename v::bytes sums{};
  for (; to - from >= step; from += step) sums -= newlines_at(0);
  return count + v::total(sums) + count_newlines_by_words(from, to);
}

GRIDSUM_TARGET_END
#endif

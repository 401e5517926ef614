#pragma once

// The vocabulary of the x86-64 kernels that hold 16 bytes to a register (SSE2's) or 32 (AVX2's),
// in which their shared bodies are written once for both widths: the compilers' vector types,
// whose operators (+, -, &, |, ~, ==, >, shifts) give each width its own instructions, and the few
// operations no operator names, each picked by width. Included by those bodies inside their
// kernels' target regions: the 32-byte operations are compiled only for a kernel of AVX2.

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "block_masks.h"

GRIDSUM_TARGET_BEGIN(GRIDSUM_KERNEL_SETS)

// The register type of the intrinsics at each width.
template <std::size_t width>
struct x86_register {
  using type = __m128i;
};
template <>
struct x86_register<32> {
  using type = __m256i;
};

template <instruction_sets sets, std::size_t width>
struct x86_vectors {
  static_assert(width == 16 || width == 32);
  // The register type of the intrinsics, and the views of one register by bytes, by 32-bit lanes
  // and by 64-bit lanes.
  using reg = typename x86_register<width>::type;
  typedef uint8_t bytes __attribute__((vector_size(width)));
  typedef int32_t lanes __attribute__((vector_size(width)));
  typedef uint32_t words __attribute__((vector_size(width)));
  typedef uint64_t halves __attribute__((vector_size(width)));

  static bytes load(const void* p) {
    bytes v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void store(lanes v, int32_t* p) { std::memcpy(p, &v, sizeof v); }

  static lanes each_lane(int32_t value) {
    if constexpr (width == 32) {
      return lanes(_mm256_set1_epi32(value));
    } else {
      return lanes(_mm_set1_epi32(value));
    }
  }

  // All ones in the bytes of at least `least`, without sign: their maximum with it is themselves.
  // One instruction fewer than the compilers make of `v >= least`.
  static bytes at_least(bytes v, uint8_t least) {
    const bytes floor = bytes{} + least;
    if constexpr (width == 32) {
      return bytes(bytes(_mm256_max_epu8(reg(v), reg(floor))) == v);
    } else {
      return bytes(bytes(_mm_max_epu8(reg(v), reg(floor))) == v);
    }
  }

  // The top bit of each byte, the first lowest, as movemask gives them.
  static uint64_t bits(bytes v) {
    if constexpr (width == 32) {
      return static_cast<uint32_t>(_mm256_movemask_epi8(reg(v)));
    } else {
      return static_cast<uint32_t>(_mm_movemask_epi8(reg(v)));  // 16 bits
    }
  }

  // The sum of each eight bytes, in its 64-bit lane.
  static halves sums_of_eights(bytes v) {
    if constexpr (width == 32) {
      return halves(_mm256_sad_epu8(reg(v), reg{}));
    } else {
      return halves(_mm_sad_epu8(reg(v), reg{}));
    }
  }
  static int64_t total(bytes v) {
    const halves sums = sums_of_eights(v);
    std::array<int64_t, width / 8> parts;
    std::memcpy(parts.data(), &sums, sizeof sums);
    int64_t sum = 0;
    for (const int64_t part : parts) sum += part;
    return sum;
  }

  // The 32-bit lanes of `low` and `high` narrowed to 16 bits with saturation: each 128-bit half of
  // the result holds that half of `low`, then that half of `high`.
  static lanes narrowed(lanes low, lanes high) {
    if constexpr (width == 32) {
      return lanes(_mm256_packs_epi32(reg(low), reg(high)));
    } else {
      return lanes(_mm_packs_epi32(reg(low), reg(high)));
    }
  }

  // Each 32-bit lane, the sum of the products of its two 16-bit words with those of `factors`'s
  // lane, as pmaddwd gives it.
  static lanes multiply_add(lanes words16, int32_t factors) {
    const lanes f = each_lane(factors);
    if constexpr (width == 32) {
      return lanes(_mm256_madd_epi16(reg(words16), reg(f)));
    } else {
      return lanes(_mm_madd_epi16(reg(words16), reg(f)));
    }
  }

  // The values of the groups of four digits (each 0 to 9, the highest first) in each 32-bit
  // lane: by pairs with SSSE3's multiply-add of bytes where the kernel has it, else by words.
  static lanes fours_of(bytes digits) {
    lanes pairs;
    if constexpr (sets.has(instruction_set::ssse3)) {
      const lanes ten_and_one = each_lane(0x010a010a);
      if constexpr (width == 32) {
        pairs = lanes(_mm256_maddubs_epi16(reg(digits), reg(ten_and_one)));
      } else {
        pairs = lanes(_mm_maddubs_epi16(reg(digits), reg(ten_and_one)));
      }
    } else {
      static_assert(width == 16);
      const __m128i zero = _mm_setzero_si128();
      const __m128i text = reg(digits);
      pairs = narrowed(multiply_add(lanes(_mm_unpacklo_epi8(text, zero)), 0x0001000a),
                       multiply_add(lanes(_mm_unpackhi_epi8(text, zero)), 0x0001000a));
    }
    return multiply_add(pairs, 0x00010064);
  }

  // The values of the groups of eight digits of `first`'s and `second`'s groups of four, as
  // narrowed lays them out.
  static lanes eights_of(lanes first, lanes second) {
    return multiply_add(narrowed(first, second), 0x00012710);
  }

  // The bytes of each lane of `lane_bytes` (4, 8 or 16) moved `count` bytes down it, zeros above.
  template <int lane_bytes, int count>
  static bytes down_lanes(bytes v) {
    if constexpr (lane_bytes == 4) {
      return bytes(words(v) >> (8 * count));
    } else if constexpr (lane_bytes == 8) {
      return bytes(halves(v) >> (8 * count));
    } else if constexpr (width == 32) {
      return bytes(_mm256_bsrli_epi128(reg(v), count));
    } else {
      return bytes(_mm_bsrli_si128(reg(v), count));
    }
  }

  // The 4 bytes that end at each of `ends`, a 32-bit lane each.
  static bytes fours_ending_at(const char* text, const uint32_t* ends) {
    return fours_ending_at(text, ends, std::make_index_sequence<width / 4>{});
  }
  template <std::size_t... k>
  static bytes fours_ending_at(const char* text, const uint32_t* ends,
                               std::index_sequence<k...> /*each lane*/) {
    const auto four = [&](uint32_t end) {
      int32_t word;
      std::memcpy(&word, text + end - 4, sizeof word);
      return word;
    };
    return bytes(lanes{four(ends[k])...});
  }

  // The 8 bytes that end at each of `ends` (two of them a 128-bit half: the first two, and at
  // 32 bytes the fifth and sixth), as narrowed wants them.
  static bytes eights_ending_at(const char* text, const uint32_t* ends) {
    const auto two = [&](const uint32_t* at) {
      const auto eight = [&](uint32_t end) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text + end - 8));
      };
      return _mm_unpacklo_epi64(eight(at[0]), eight(at[1]));
    };
    if constexpr (width == 32) {
      return bytes(_mm256_inserti128_si256(_mm256_castsi128_si256(two(ends)), two(ends + 4), 1));
    } else {
      return bytes(two(ends));
    }
  }
};

GRIDSUM_TARGET_END

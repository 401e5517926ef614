#pragma once

// The conversion of the x86-64 block scanners, four numbers at a time with SSE2's own
// instructions (no pshufb, which SSE2 lacks): each number's digits are taken from the 16 bytes
// that end at its last digit, the bytes before them masked away, and summed by pairs, fours and
// eights with multiply-adds, two numbers to a register. Included by the SSE2 and AVX2 scanners,
// each of which builds its own copy with its own flags.

#include <emmintrin.h>
#ifdef __SSSE3__
#include <tmmintrin.h>
#endif

#include "block_masks.h"

namespace {

// Loaded from `count` bytes in: the last `count` of 16 bytes set, for any count a byte holds,
// so that a count needs no clamp.
constexpr std::size_t last_bytes_length = 16 + 256;
constexpr auto last_bytes_table = [] {
  std::array<uint8_t, last_bytes_length> table{};
  for (std::size_t i = 16; i != last_bytes_length; ++i) table[i] = 0xff;
  return table;
}();

// A lane of all ones for each number of four with a minus sign.
constexpr auto minus_lanes = [] {
  std::array<std::array<int32_t, 4>, 16> table{};
  for (std::size_t mask = 0; mask < 16; ++mask) {
    for (std::size_t k = 0; k < 4; ++k) table[mask][k] = (mask >> k & 1) != 0 ? -1 : 0;
  }
  return table;
}();

inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// The digits (0 to 9) of number `k` of a group, in the last of 16 bytes, zeros before them.
inline __m128i last_sixteen(const char* p, const uint8_t* bounds, std::size_t k) {
  const char* last = p + bounds[2 * k + 1];
  const __m128i text = load(last - 15);
  const __m128i keep = load(last_bytes_table.data() + digit_count(bounds, k));
  return _mm_and_si128(_mm_sub_epi8(text, _mm_set1_epi8('0')), keep);
}

// The digits of numbers `k` and `k + 1`, of at most eight each, in the last of 8 bytes of each
// half.
inline __m128i last_eights(const char* p, const uint8_t* bounds, std::size_t k) {
  const auto eight = [](const void* at) {
    return _mm_loadl_epi64(static_cast<const __m128i*>(at));
  };
  const auto halves = [](__m128i low, __m128i high) { return _mm_unpacklo_epi64(low, high); };
  const __m128i text = halves(eight(p + bounds[2 * k + 1] - 7), eight(p + bounds[2 * k + 3] - 7));
  const __m128i keep = halves(eight(last_bytes_table.data() + 8 + digit_count(bounds, k)),
                              eight(last_bytes_table.data() + 8 + digit_count(bounds, k + 1)));
  return _mm_and_si128(_mm_sub_epi8(text, _mm_set1_epi8('0')), keep);
}

// Sixteen digits to the values of their four groups of four, in 32-bit lanes; with SSSE3's
// multiply-add of bytes where the build has it (the AVX2 scanner), else by words.
inline __m128i fours_of(__m128i digits) {
#ifdef __SSSE3__
  const __m128i pairs = _mm_maddubs_epi16(digits, _mm_set1_epi16(0x010a));
#else
  const __m128i zero = _mm_setzero_si128();
  const __m128i ten_and_one = _mm_set1_epi32(0x0001000a);
  const __m128i pairs =
      _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(digits, zero), ten_and_one),
                      _mm_madd_epi16(_mm_unpackhi_epi8(digits, zero), ten_and_one));
#endif
  return _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));
}

// Two numbers' groups of four to their eights: the first's high and low eight digits, then the
// second's; or four numbers' groups of two fours each to their values.
inline __m128i eights_of(__m128i first, __m128i second) {
  return _mm_madd_epi16(_mm_packs_epi32(first, second), _mm_set1_epi32(0x00012710));
}

// Two numbers' eights to their whole values, in 64-bit lanes.
inline __m128i wholes_of(__m128i eights) {
  return _mm_add_epi64(_mm_mul_epu32(eights, _mm_set1_epi64x(100000000)),
                       _mm_srli_epi64(eights, 32));
}

// The even 32-bit lanes of `a`, then those of `b`.
inline __m128i even_lanes(__m128i a, __m128i b) {
  return _mm_castps_si128(
      _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}

// Stores the magnitudes with their signs; returns the lanes of the minus signs.
inline __m128i store_signed(const char* p, const uint8_t* bounds, __m128i magnitudes,
                            int32_t* values) {
  const __m128i minus = load(minus_lanes[minus_signs(p, bounds)].data());
  _mm_storeu_si128(reinterpret_cast<__m128i*>(values),
                   _mm_sub_epi32(_mm_xor_si128(magnitudes, minus), minus));
  return minus;
}

// In range: high eight digits of at most 21, so that the low 32 bits are the whole value, and
// that value at most 2^31 - 1, or 2^31 with a minus sign, compared without sign.
inline unsigned unfit_lanes(__m128i highs, __m128i magnitudes, __m128i minus) {
  const __m128i sign_bit = _mm_set1_epi32(INT32_MIN);
  const __m128i unfit = _mm_or_si128(_mm_cmpgt_epi32(highs, _mm_set1_epi32(21)),
                                     _mm_cmpgt_epi32(_mm_xor_si128(magnitudes, sign_bit),
                                                     _mm_xor_si128(minus, _mm_set1_epi32(-1))));
  return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(unfit)));
}

struct x86_conversion {
  static unsigned convert_four(const char* p, const uint8_t* bounds, int32_t* values) {
    const __m128i first =
        eights_of(fours_of(last_sixteen(p, bounds, 0)), fours_of(last_sixteen(p, bounds, 1)));
    const __m128i second =
        eights_of(fours_of(last_sixteen(p, bounds, 2)), fours_of(last_sixteen(p, bounds, 3)));
    const __m128i magnitudes = even_lanes(wholes_of(first), wholes_of(second));
    const __m128i minus = store_signed(p, bounds, magnitudes, values);
    return unfit_lanes(even_lanes(first, second), magnitudes, minus);
  }

  static unsigned convert_two(const char* p, const uint8_t* bounds, int32_t* values) {
    const __m128i first =
        eights_of(fours_of(last_sixteen(p, bounds, 0)), fours_of(last_sixteen(p, bounds, 1)));
    const __m128i wholes = wholes_of(first);
    const __m128i magnitudes = even_lanes(wholes, wholes);
    const __m128i minus = store_signed(p, bounds, magnitudes, values);
    return unfit_lanes(even_lanes(first, first), magnitudes, minus) & 3;
  }

  static void convert_four_short(const char* p, const uint8_t* bounds, int32_t* values) {
    const __m128i magnitudes =
        eights_of(fours_of(last_eights(p, bounds, 0)), fours_of(last_eights(p, bounds, 2)));
    store_signed(p, bounds, magnitudes, values);
  }
};

}  // namespace

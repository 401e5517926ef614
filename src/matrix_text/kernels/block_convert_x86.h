#pragma once

// The conversion of the x86-64 block scanners, four numbers at a time with SSE2's own
// instructions (no pshufb, which SSE2 lacks): each number's digits are taken from the 16 bytes
// that end at its last digit, or the 8 or 4 bytes where the group's numbers are short enough,
// the bytes before them masked away, and summed by pairs, fours and eights with multiply-adds.
// The ways for groups of short numbers are written once for both widths (judged_groups); with
// AVX2, numbers of any length take two windows to a register. Included by the SSE2 and AVX2
// scanners inside their target regions, each of which gets its own copy compiled for its own
// sets.

#include <type_traits>

#include "block_masks.h"
#include "vectors_x86.h"

GRIDSUM_TARGET_BEGIN(GRIDSUM_KERNEL_SETS)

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

// The bits of a byte mask (one bit a byte of a register of `register_bytes`) at byte `index` of
// each lane of `lane_bytes`.
template <int lane_bytes, int register_bytes = 16>
constexpr unsigned lane_bytes_at(int index) {
  unsigned bits = 0;
  for (int lane = 0; lane < register_bytes; lane += lane_bytes) bits |= 1U << (lane + index);
  return bits;
}
static_assert(lane_bytes_at<4>(0) == 0x1111 && lane_bytes_at<8>(4) == 0x1010 &&
              lane_bytes_at<8, 32>(0) == 0x01010101);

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

// In range: high eight digits of at most 21, so that the low 32 bits are the whole value, and
// that value at most 2^31 - 1, or 2^31 with a minus sign, compared without sign.
inline unsigned unfit_lanes(__m128i highs, __m128i magnitudes, __m128i minus) {
  const __m128i sign_bit = _mm_set1_epi32(INT32_MIN);
  const __m128i unfit = _mm_or_si128(_mm_cmpgt_epi32(highs, _mm_set1_epi32(21)),
                                     _mm_cmpgt_epi32(_mm_xor_si128(magnitudes, sign_bit),
                                                     _mm_xor_si128(minus, _mm_set1_epi32(-1))));
  return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(unfit)));
}

// The ways of a group of numbers of at most three digits and of at most seven, which judge
// their own groups (judges_lengths), in registers of `width` bytes: a number a lane of 4 bytes,
// or of 8, its digits those that end the lane, so that a group is width / 4 numbers.
template <instruction_sets sets, std::size_t width>
struct judged_groups : offsets_by_bits<sets> {
  using v = x86_vectors<sets, width>;
  using bytes = typename v::bytes;
  using lanes = typename v::lanes;
  // An enumerator rather than a static member, which a header's static analysis takes for one
  // that may be initialized at run time.
  enum : std::size_t { group = width / 4 };

  // Numbers of at most three digits, from the 4 bytes that end at each: its sign, if any, is then
  // among them. A group with a longer number stores nothing.
  static group_length convert_tiny(const char* text, const uint32_t* ends, int32_t* values) {
    bytes minus_bytes;
    bytes before;
    const bytes digits = trailing_digits<4>(v::fours_ending_at(text, ends), minus_bytes, before);
    constexpr unsigned first_bytes = lane_bytes_at<4, width>(0);
    if ((v::bits(before) & first_bytes) != first_bytes) return group_length::longer;
    // Read as a signed lane, the bytes of a minus sign make a positive number (its byte is
    // below the lane's last one, a digit), and a lane with none is zero.
    store_with_signs(v::fours_of(digits), lanes(minus_bytes) > 0, values);
    return group_length::tiny;
  }

  // Numbers of at most seven digits, which always fit, from the 8 bytes that end at each; a group
  // with a longer number stores nothing.
  static group_length convert_short(const char* text, const uint32_t* ends, int32_t* values) {
    bytes first_minus;
    bytes second_minus;
    bytes first_before;
    bytes second_before;
    const bytes first_digits =
        trailing_digits<8>(v::eights_ending_at(text, ends), first_minus, first_before);
    const bytes second_digits =
        trailing_digits<8>(v::eights_ending_at(text, ends + 2), second_minus, second_before);
    const uint64_t before = v::bits(first_before & second_before);
    constexpr unsigned first_bytes = lane_bytes_at<8, width>(0);
    if ((before & first_bytes) != first_bytes) return group_length::longer;
    const lanes magnitudes = v::eights_of(v::fours_of(first_digits), v::fours_of(second_digits));
    // A byte of 0xff in a number's 8 bytes sums to 255 in its 64-bit lane, and none to 0: narrowed
    // as the values are.
    const lanes minus = v::narrowed(lanes(v::sums_of_eights(first_minus)),
                                    lanes(v::sums_of_eights(second_minus))) > 0;
    store_with_signs(magnitudes, minus, values);
    // Three digits at most in each where the byte before the last four is not a digit.
    constexpr unsigned fifth_bytes = lane_bytes_at<8, width>(4);
    return (before & fifth_bytes) == fifth_bytes ? group_length::tiny : group_length::short_;
  }

  // Within lanes of `lane_bytes` (4, 8 or 16), the digits of `text` that end each lane, in its last
  // bytes, zeros before them; `minus` gets 0xff at a minus sign right before them, and `before`
  // 0xff at every byte before them, so that a lane's first byte is clear where the lane holds
  // digits alone: a number too long for its lane, whose sign, if any, lies before it.
  template <int lane_bytes>
  static bytes trailing_digits(bytes text, bytes& minus, bytes& before) {
    const bytes values = text - '0';
    // A byte lies before the digits if it or a byte above it in its lane is not a digit.
    before = spread_down<lane_bytes>(v::at_least(values, 10));
    // A minus sign with digits alone above it.
    minus = bytes(text == '-') & ~v::template down_lanes<lane_bytes, 1>(before);
    return values & ~before;
  }

  // Each set byte of `marks` spread down its lane of `lane_bytes`: by one byte, then two, then
  // four, ...
  template <int lane_bytes, int count = 1>
  static bytes spread_down(bytes marks) {
    if constexpr (count == lane_bytes) {
      return marks;
    } else {
      return spread_down<lane_bytes, 2 * count>(marks |
                                                v::template down_lanes<lane_bytes, count>(marks));
    }
  }

  // Stores the magnitudes with the signs of `minus`, all ones in the lane of a negative number.
  static void store_with_signs(lanes magnitudes, lanes minus, int32_t* values) {
    v::store((magnitudes ^ minus) - minus, values);
  }
};

// The conversion of SSE2: four numbers a group.
template <instruction_sets sets>
struct sse2_conversion : judged_groups<sets, 16> {
  using base = judged_groups<sets, 16>;
  using typename base::bytes;
  using typename base::lanes;
  using typename base::v;

  // Four numbers of any length, each by the count of the digits that end its window; returns
  // which don't fit.
  static unsigned convert(const char* text, const uint32_t* ends, int32_t* values) {
    unsigned counts = 0;  // or'd together
    unsigned minus_mask = 0;
    const auto fours = [&](std::size_t k) {
      unsigned count;
      unsigned minus;
      const bytes digits = digits_before(text + ends[k], count, minus);
      counts |= count;
      minus_mask |= minus << k;
      return v::fours_of(digits);
    };
    const auto first = __m128i(v::eights_of(fours(0), fours(1)));
    const auto second = __m128i(v::eights_of(fours(2), fours(3)));
    const __m128i magnitudes = even_lanes(wholes_of(first), wholes_of(second));
    // The or of the counts is below 16 only if each count is: a window of digits alone, which
    // only leading zeros make, is rare.
    const unsigned too_long =
        counts >= window_bytes ? judge_whole_windows(text, ends, minus_mask) : 0;
    const __m128i minus = load(minus_lanes[minus_mask].data());
    base::store_with_signs(lanes(magnitudes), lanes(minus), values);
    return unfit_lanes(even_lanes(first, second), magnitudes, minus) | too_long;
  }

  // The digits (0 to 9) of the number that ends right before `end`, in the last of 16 bytes,
  // zeros before them; `count` is how many digits end there, 16 or more for a window of digits
  // alone, and `minus` whether a minus sign stands before them (read only for fewer than 16).
  static bytes digits_before(const char* end, unsigned& count, unsigned& minus) {
    const bytes text = v::load(end - window_bytes);
    const bytes values = text - '0';
    // The bytes that are not digits, in the top 16 bits: the digits that end the window are the
    // leading zeros, 16 at most.
    const auto others = static_cast<unsigned>(v::bits(v::at_least(values, 10))) << 16;
    count = static_cast<unsigned>(__builtin_clz(others | 1U << 15));
    minus = static_cast<unsigned>((v::bits(bytes(text == '-')) << count) >> 15 & 1);
    return values & v::load(last_bytes_table.data() + count);
  }

  // For each of the four numbers whose window holds digits alone, its sign, set in
  // `minus_mask`, and whether it is too long to fit; returns the numbers that are. Apart from
  // convert, whose registers it would crowd.
  [[gnu::noinline]] static unsigned judge_whole_windows(const char* text, const uint32_t* ends,
                                                        unsigned& minus_mask) {
    unsigned too_long = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const bytes digits = v::load(text + ends[k] - window_bytes) - '0';
      if (v::bits(v::at_least(digits, 10)) != 0) continue;
      const long_number_head head = head_of_long_number(text + ends[k] - window_bytes);
      minus_mask = (minus_mask & ~(1U << k)) | unsigned{head.minus} << k;
      too_long |= unsigned{!head.zeros} << k;
    }
    return too_long;
  }
};

// The conversion of AVX2: eight numbers a group, so that the tiny and short ways take a
// register of 32 bytes, and numbers of any length two windows of 16 bytes to a register.
template <instruction_sets sets>
struct avx2_conversion : judged_groups<sets, 32> {
  using base = judged_groups<sets, 32>;
  using typename base::bytes;
  using typename base::lanes;
  using typename base::v;
  static_assert(sets.has(instruction_set::avx2));

  static unsigned convert(const char* text, const uint32_t* ends, int32_t* values) {
    return convert_four(text, ends, values) | convert_four(text, ends + 4, values + 4) << 4;
  }

  // Four numbers of any length, two windows of 16 bytes to a register (the first and third
  // numbers', then the second and fourth, so that the values come out in order): the digits
  // that end each window found by trailing_digits in lanes of 16 bytes, and no work on each
  // number apart. Returns which numbers don't fit.
  static unsigned convert_four(const char* text, const uint32_t* ends, int32_t* values) {
    const auto window = [&](std::size_t k) { return load(text + ends[k] - window_bytes); };
    lanes fours[2];  // a std::array of vector type would drop its alignment attribute
    __m256i minus_sums[2];
    // The bytes before each pair's digits: their first bytes are clear in a window of digits
    // alone.
    unsigned befores[2];
    for (std::size_t half = 0; half < 2; ++half) {
      const auto text_pair =
          bytes(_mm256_inserti128_si256(_mm256_castsi128_si256(window(half)), window(half + 2), 1));
      bytes minus;
      bytes before;
      const bytes digits = base::template trailing_digits<16>(text_pair, minus, before);
      befores[half] = static_cast<unsigned>(v::bits(before));
      minus_sums[half] = __m256i(v::sums_of_eights(minus));
      fours[half] = v::fours_of(digits);
    }
    // Per lane, the high and low eight digits of two numbers in order, then their values, in
    // 64-bit lanes: exact, so that a value past the range is seen whatever its length.
    const auto eights = __m256i(v::eights_of(fours[0], fours[1]));
    const __m256i wholes = _mm256_add_epi64(_mm256_mul_epu32(eights, _mm256_set1_epi64x(100000000)),
                                            _mm256_srli_epi64(eights, 32));
    // A window's minus sign sums to 255 in one of its halves; a 1 in each number's lane with one.
    __m256i minus_ones =
        _mm256_srli_epi64(_mm256_add_epi64(_mm256_unpacklo_epi64(minus_sums[0], minus_sums[1]),
                                           _mm256_unpackhi_epi64(minus_sums[0], minus_sums[1])),
                          7);
    // A window of digits alone, which only leading zeros make, is rare.
    constexpr unsigned window_firsts = lane_bytes_at<16, 32>(0);
    const unsigned too_long = (befores[0] & befores[1] & window_firsts) != window_firsts
                                  ? judge_whole_windows(text, ends, befores, minus_ones)
                                  : 0;
    const __m256i unfit =
        _mm256_cmpgt_epi64(wholes, _mm256_add_epi64(_mm256_set1_epi64x(INT32_MAX), minus_ones));
    const __m256i minus = _mm256_sub_epi64(_mm256_setzero_si256(), minus_ones);
    const __m256i signed_wholes = _mm256_sub_epi64(_mm256_xor_si256(wholes, minus), minus);
    const __m256i low_halves =
        _mm256_permutevar8x32_epi32(signed_wholes, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values), _mm256_castsi256_si128(low_halves));
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(unfit))) | too_long;
  }

  // For each of the four numbers whose window holds digits alone (a first byte clear in
  // `befores`, the first and third numbers' then the second and fourth), its sign, set in its
  // lane of `minus_ones`, and whether it is too long to fit; returns the numbers that are.
  static unsigned judge_whole_windows(const char* text, const uint32_t* ends,
                                      const unsigned (&befores)[2], __m256i& minus_ones) {
    alignas(32) std::array<uint64_t, 4> minus;
    _mm256_store_si256(reinterpret_cast<__m256i*>(minus.data()), minus_ones);
    unsigned too_long = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if ((befores[k % 2] >> (16 * (k / 2)) & 1) != 0) continue;
      const long_number_head head = head_of_long_number(text + ends[k] - window_bytes);
      minus[k] = head.minus;
      too_long |= unsigned{!head.zeros} << k;
    }
    minus_ones = _mm256_load_si256(reinterpret_cast<const __m256i*>(minus.data()));
    return too_long;
  }
};

// The conversion of a kernel of `sets`: AVX2's where the kernel has it.
template <instruction_sets sets>
using x86_conversion = std::conditional_t<sets.has(instruction_set::avx2), avx2_conversion<sets>,
                                          sse2_conversion<sets>>;

GRIDSUM_TARGET_END

// The block scanner of AVX-512, which recent x86-64 machines have: a block in one register,
// classified straight into mask registers; the numbers' ends listed by compressing the bytes'
// offsets (VBMI2) rather than a bit at a time; and the numbers converted eight at a time, short
// ones from 8 bytes each, eight to a register, others from 16. Compiled for the sets that
// x86_features.h lists and run only where the machine has every one of them and the system saves
// their registers.

#include "matrix_text/block_scanner.h"

#define GRIDSUM_KERNEL_SETS GRIDSUM_AVX512_SETS
#define GRIDSUM_KERNEL_BUILT GRIDSUM_HAVE_AVX512
#if GRIDSUM_KERNEL_BUILT
#include <cstddef>

#include "avx512_intrinsics.h"
#include "block_masks.h"

GRIDSUM_TARGET_BEGIN(GRIDSUM_KERNEL_SETS)

// The top `count` bits of each lane of `lane` bits of a word.
constexpr uint64_t lane_tops(unsigned lane, unsigned count) {
  uint64_t tops = 0;
  for (unsigned bit = 0; bit < 64; ++bit) {
    if (bit % lane >= lane - count) tops |= uint64_t{1} << bit;
  }
  return tops;
}

// Within lanes of `lane` bits (8 or 16, one bit a byte of a window that ends at a number's end),
// the bits from which every bit up to the top of their lane is set: the digits that end each
// window.
template <unsigned lane>
inline uint64_t trailing_runs(uint64_t digits) {
  uint64_t runs = digits;
  // Each constant made while compiling: made at run time, they took most of the scan's time.
  constexpr uint64_t top_one = lane_tops(lane, 1);
  constexpr uint64_t top_two = lane_tops(lane, 2);
  constexpr uint64_t top_four = lane_tops(lane, 4);
  runs &= runs >> 1 | top_one;
  runs &= runs >> 2 | top_two;
  runs &= runs >> 4 | top_four;
  if constexpr (lane == 16) {
    constexpr uint64_t top_eight = lane_tops(lane, 8);
    runs &= runs >> 8 | top_eight;
  }
  return runs;
}

// One step of trailing_digit_bytes: keeps a byte where the byte `count` above it is kept, or
// lies past the top of the lane of 16 bytes.
template <int count>
inline __m512i keep_under_kept(__m512i runs) {
  constexpr uint64_t top_mask = ~uint64_t{0} << (64 - 8 * count);
  constexpr auto top = static_cast<long long>(top_mask);
  constexpr int first_and_second_or_third = 0xe0;
  return _mm512_ternarylogic_epi64(runs, _mm512_bsrli_epi128(runs, count),
                                   _mm512_set4_epi64(top, 0, top, 0), first_and_second_or_third);
}

// Within lanes of 16 bytes, each of which ends at a number's end, all ones in every byte from
// which every byte up to the top of the lane is a digit (`digits` holds the bytes less '0'): the
// digits that end each lane. In vector registers, which took 0.91 of the time of the same in
// mask bits.
inline __m512i trailing_digit_bytes(__m512i digits) {
  const __m512i runs = _mm512_movm_epi8(_mm512_cmplt_epu8_mask(digits, _mm512_set1_epi8(10)));
  return keep_under_kept<8>(keep_under_kept<4>(keep_under_kept<2>(keep_under_kept<1>(runs))));
}

// The byte right below each lane's run of digits, where a sign may stand.
template <unsigned lane>
inline uint64_t below_runs(uint64_t runs) {
  constexpr uint64_t top_one = lane_tops(lane, 1);
  return runs >> 1 & ~runs & ~top_one;
}

// One bit a lane of `lane` bits, set where any bit of `bytes` but the lane's top one is: adding
// all ones below the top carries into the top bit exactly where a lower bit is set, and no
// further.
template <unsigned lane>
inline unsigned lanes_with_any(uint64_t bytes) {
  constexpr uint64_t tops = lane_tops(lane, 1);
  return static_cast<unsigned>(_pext_u64((bytes + ~tops) & tops, tops));
}

constexpr uint8_t digit_class = 1;
constexpr uint8_t space_class = 2;
constexpr uint8_t sign_class = 4;
constexpr auto byte_classes = [] {
  std::array<uint8_t, 64> classes{};
  for (std::size_t byte = 0; byte != classes.size(); ++byte) {
    const auto c = static_cast<unsigned char>(byte);
    classes[byte] = is_digit(c)            ? digit_class
                    : is_space(c)          ? space_class
                    : c == '+' || c == '-' ? sign_class
                                           : 0;
  }
  return classes;
}();
// The table holds every digit, whitespace byte and sign.
static_assert([] {
  for (unsigned byte = byte_classes.size(); byte < 256; ++byte) {
    const auto c = static_cast<unsigned char>(byte);
    if (is_digit(c) || is_space(c) || c == '+' || c == '-') return false;
  }
  return true;
}());

constexpr auto byte_offsets = [] {
  std::array<uint8_t, block_bytes> offsets{};
  for (std::size_t i = 0; i < block_bytes; ++i) offsets[i] = static_cast<uint8_t>(i);
  return offsets;
}();

// The windows of 16 bytes that end at four numbers' ends, one to a lane of 128 bits.
inline __m512i four_windows(const char* text, const uint32_t* ends) {
  const auto window = [&](std::size_t k) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + ends[k] - window_bytes));
  };
  const __m256i low = _mm256_inserti128_si256(_mm256_castsi128_si256(window(0)), window(1), 1);
  const __m256i high = _mm256_inserti128_si256(_mm256_castsi128_si256(window(2)), window(3), 1);
  return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
}

// The windows of 8 bytes that end at eight numbers' ends, one to a lane of 64 bits: loaded one
// by one, which took 0.8 of the time of a gather.
inline __m512i eight_short_windows(const char* text, const uint32_t* ends) {
  const auto pair = [&](std::size_t k) {
    const auto window = [&](std::size_t i) {
      return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text + ends[i] - 8));
    };
    return _mm_unpacklo_epi64(window(k), window(k + 1));
  };
  const __m256i low = _mm256_inserti128_si256(_mm256_castsi128_si256(pair(0)), pair(2), 1);
  const __m256i high = _mm256_inserti128_si256(_mm256_castsi128_si256(pair(4)), pair(6), 1);
  return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
}

struct kernel {
  static constexpr std::size_t group = 8;

  // By the byte's class, looked up by its low six bits among the 64 bytes below 0x40, where
  // every digit, whitespace byte and sign stands: one permutation and three tests of bits
  // instead of a compare a range.
  static block_masks classify(const char* p) {
    const __m512i text = _mm512_loadu_si512(p);
    const __m512i classes = _mm512_permutexvar_epi8(
        text, _mm512_loadu_si512(static_cast<const void*>(byte_classes.data())));
    const __mmask64 low = _mm512_cmplt_epu8_mask(text, _mm512_set1_epi8(0x40));
    return {_mm512_mask_test_epi8_mask(low, classes, _mm512_set1_epi8(digit_class)),
            _mm512_mask_test_epi8_mask(low, classes, _mm512_set1_epi8(space_class)),
            _mm512_mask_test_epi8_mask(low, classes, _mm512_set1_epi8(sign_class))};
  }

  // Sixteen offsets are written whatever the mask holds, and where there are more, thirty-two:
  // a block ends at most 32 numbers.
  static std::size_t append_offsets(uint64_t mask, uint32_t offset, uint32_t* out) {
    const __m512i offsets = _mm512_maskz_compress_epi8(
        mask, _mm512_loadu_si512(static_cast<const void*>(byte_offsets.data())));
    const __m512i base = _mm512_set1_epi32(static_cast<int>(offset));
    _mm512_storeu_si512(
        out, _mm512_add_epi32(base, _mm512_cvtepu8_epi32(_mm512_castsi512_si128(offsets))));
    _mm512_storeu_si512(
        out + 16,
        _mm512_add_epi32(base, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(offsets, 1))));
    return static_cast<std::size_t>(_mm_popcnt_u64(mask));
  }

  // Eight numbers of at most seven digits, which always fit, from the 8 bytes that end at each:
  // a number's sign, if any, is among them.
  static void convert_short(const char* text, const uint32_t* ends, int32_t* values) {
    const __m512i windows = eight_short_windows(text, ends);
    const __m512i digits = _mm512_sub_epi8(windows, _mm512_set1_epi8('0'));
    const uint64_t runs = trailing_runs<8>(_mm512_cmplt_epu8_mask(digits, _mm512_set1_epi8(10)));
    const uint64_t minus_bytes =
        below_runs<8>(runs) & _mm512_cmpeq_epi8_mask(windows, _mm512_set1_epi8('-'));
    const auto minus = static_cast<__mmask8>(lanes_with_any<8>(minus_bytes));
    const __m512i pairs =
        _mm512_maddubs_epi16(_mm512_maskz_mov_epi8(runs, digits), _mm512_set1_epi16(0x010a));
    // Each lane's first four digits and last four, then the two as one value.
    const __m512i fours = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00010064));
    const __m512i wholes = _mm512_add_epi64(_mm512_mul_epu32(fours, _mm512_set1_epi64(10000)),
                                            _mm512_srli_epi64(fours, 32));
    const __m256i magnitudes = _mm512_cvtepi64_epi32(wholes);
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(values),
        _mm256_mask_sub_epi32(magnitudes, minus, _mm256_setzero_si256(), magnitudes));
  }

  static void convert_tiny(const char* text, const uint32_t* ends, int32_t* values) {
    convert_short(text, ends, values);
  }

  // Eight numbers of any length, from the 16 bytes that end at each; returns which don't fit.
  static unsigned convert(const char* text, const uint32_t* ends, int32_t* values) {
    __m512i fours[2];  // an array of vector type would drop its alignment attribute
    unsigned minus = 0;
    unsigned whole_windows = 0;  // windows of digits alone
    for (std::size_t half = 0; half < 2; ++half) {
      const __m512i windows = four_windows(text, ends + 4 * half);
      const __m512i digits = _mm512_sub_epi8(windows, _mm512_set1_epi8('0'));
      const __m512i runs = trailing_digit_bytes(digits);
      // The byte right below each run, where a sign may stand; none below a whole lane.
      const __m512i below = _mm512_andnot_si512(runs, _mm512_bsrli_epi128(runs, 1));
      const uint64_t minus_bytes = _mm512_mask_cmpeq_epi8_mask(_mm512_test_epi8_mask(below, below),
                                                               windows, _mm512_set1_epi8('-'));
      minus |= lanes_with_any<16>(minus_bytes) << (4 * half);
      const __mmask16 first_bytes = _mm512_test_epi32_mask(runs, _mm512_set4_epi32(0, 0, 0, 0xff));
      whole_windows |= static_cast<unsigned>(_pext_u32(first_bytes, 0x1111)) << (4 * half);
      const __m512i pairs =
          _mm512_maddubs_epi16(_mm512_and_si512(runs, digits), _mm512_set1_epi16(0x010a));
      fours[half] = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00010064));
    }
    // Per lane of 128 bits: the first half's number's high and low eight digits, then the
    // second half's; then the eight highs in order, and the eight lows.
    const __m512i eights =
        _mm512_madd_epi16(_mm512_packus_epi32(fours[0], fours[1]), _mm512_set1_epi32(0x00012710));
    const __m512i ordered = _mm512_permutexvar_epi32(
        _mm512_setr_epi32(0, 4, 8, 12, 2, 6, 10, 14, 1, 5, 9, 13, 3, 7, 11, 15), eights);
    const __m256i highs = _mm512_castsi512_si256(ordered);
    const __m256i lows = _mm512_extracti64x4_epi64(ordered, 1);
    // Exact wherever the high eight digits are at most 21, as they must be to fit.
    const __m256i magnitudes =
        _mm256_add_epi32(_mm256_mullo_epi32(highs, _mm256_set1_epi32(100000000)), lows);
    unsigned too_long = 0;
    if (whole_windows != 0) {
      for (unsigned k = 0; k < group; ++k) {
        if ((whole_windows >> k & 1) == 0) continue;
        const long_number_head head = head_of_long_number(text + ends[k] - window_bytes);
        minus = (minus & ~(1U << k)) | unsigned{head.minus} << k;
        too_long |= unsigned{!head.zeros} << k;
      }
    }
    const auto minus_mask = static_cast<__mmask8>(minus);
    const __m256i limits = _mm256_mask_blend_epi32(minus_mask, _mm256_set1_epi32(INT32_MAX),
                                                   _mm256_set1_epi32(INT32_MIN));
    const unsigned unfit = _mm256_cmpgt_epu32_mask(highs, _mm256_set1_epi32(21)) |
                           _mm256_cmpgt_epu32_mask(magnitudes, limits) | too_long;
    // Stored whole: a store of the lanes before the first that doesn't fit took 1.07 of the
    // time of this one and the caller's putting back of the others.
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(values),
        _mm256_mask_sub_epi32(magnitudes, minus_mask, _mm256_setzero_si256(), magnitudes));
    return unfit;
  }
};

scan_result scan_blocks_avx512(const char* text, const char* /*end*/, int32_t* slots,
                               std::size_t room) {
  const scan_result scanned = scan_blocks<kernel>(text, slots, room);
  // The upper halves of the vector registers cleared for the code of SSE that runs next, which
  // runs at half speed after AVX-512's otherwise: not left to the compiler, which may leave the
  // clearing out where the code it sees after uses no vector register.
  _mm256_zeroupper();
  return scanned;
}

int64_t count_newlines_avx512(const char* from, const char* to) {
  const __m512i newline = _mm512_set1_epi8('\n');
  int64_t count = 0;
  for (; to - from >= 64; from += 64) {
    count += _mm_popcnt_u64(_mm512_cmpeq_epi8_mask(_mm512_loadu_si512(from), newline));
  }
  // The bytes left, by a load that touches none past them.
  const uint64_t left = _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(to - from));
  return count + _mm_popcnt_u64(_mm512_mask_cmpeq_epi8_mask(
                     left, _mm512_maskz_loadu_epi8(left, from), newline));
}

GRIDSUM_TARGET_END
#endif

GRIDSUM_KERNEL(block_scanner, avx512_scanner, "avx512", scan_blocks_avx512, count_newlines_avx512);

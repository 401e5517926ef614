// The formatter of SSE4.1, which most x86-64 machines have: four elements at a time, their
// digits computed together in vector lanes by multiplications with reciprocals instead of table
// lookups, then each number's ten digits gathered into a register of its own, moved to the left
// past their leading zeros and stored whole. Compiled for SSE4.1 and run only where the
// machine says it has it (and SSSE3, which comes before it).

#include "element_formatter.h"

#ifdef GRIDSUM_HAVE_SSE41
#include <smmintrin.h>
#include <tmmintrin.h>

#include <array>

#define GRIDSUM_KERNEL_SETS "ssse3,sse4.1"

GRIDSUM_TARGET_BEGIN(GRIDSUM_KERNEL_SETS)
namespace {

using shuffle = std::array<uint8_t, 16>;
constexpr uint8_t none = 0x80;  // a shuffle index that gives a zero byte

// Per lane of four: the shuffles that place its ten digits, from the register of its eight last
// digits (the lanes' two halves) and from that of the first two with a space, at bytes 0 to 10.
constexpr auto last_eight_shuffles = [] {
  std::array<shuffle, 4> table{};
  for (std::size_t lane = 0; lane < 4; ++lane) {
    table[lane].fill(none);
    for (std::size_t i = 0; i < 8; ++i)
      table[lane][2 + i] = static_cast<uint8_t>(8 * (lane % 2) + i);
  }
  return table;
}();
constexpr auto first_two_shuffles = [] {
  std::array<shuffle, 4> table{};
  for (std::size_t lane = 0; lane < 4; ++lane) {
    table[lane].fill(none);
    table[lane][0] = static_cast<uint8_t>(4 * lane);
    table[lane][1] = static_cast<uint8_t>(4 * lane + 1);
    table[lane][10] = static_cast<uint8_t>(4 * lane + 2);
  }
  return table;
}();
// The shuffle that moves bytes down by `lead` (0 to 9), zeros coming in at the top.
constexpr auto lead_shuffles = [] {
  std::array<shuffle, 10> table{};
  for (std::size_t lead = 0; lead < 10; ++lead) {
    for (std::size_t i = 0; i < 16; ++i) {
      table[lead][i] = lead + i < 16 ? static_cast<uint8_t>(lead + i) : none;
    }
  }
  return table;
}();

// For numbers of at most four digits, four to a register: per lane, the shuffle that takes its
// digits past `lead` (0 to 3) leading zeros to the register's first bytes.
constexpr auto short_shuffles = [] {
  std::array<std::array<shuffle, 4>, 4> table{};
  for (std::size_t lane = 0; lane < 4; ++lane) {
    for (std::size_t lead = 0; lead < 4; ++lead) {
      table[lane][lead].fill(none);
      for (std::size_t i = 0; lead + i < 4; ++i) {
        table[lane][lead][i] = static_cast<uint8_t>(4 * lane + lead + i);
      }
    }
  }
  return table;
}();
// A space after `digits` (1 to 4) bytes.
constexpr auto spaces_after = [] {
  std::array<shuffle, 5> table{};
  for (std::size_t digits = 1; digits <= 4; ++digits) table[digits][digits] = ' ';
  return table;
}();

inline __m128i load(const shuffle& s) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data()));
}

// The quotients of four 32-bit lanes by a divisor whose reciprocal is `reciprocal` / 2^`shift`
// (shift at least 32), exact for the values the callers pass.
inline __m128i quotients(__m128i values, uint32_t reciprocal, int shift) {
  const __m128i factor = _mm_set1_epi32(static_cast<int>(reciprocal));
  const __m128i even = _mm_mul_epu32(values, factor);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(values, 32), factor);
  // The odd lanes' quotients are shifted into the upper halves of their 64 bits.
  return _mm_blend_epi16(_mm_srli_epi64(even, shift), _mm_srli_epi64(odd, shift - 32), 0xcc);
}

// Values below 100 in 16-bit lanes to their two ASCII digits, tens in the lower byte; `filler`
// is added to the bytes above a value that doesn't fill its lane.
inline __m128i two_digit_chars(__m128i values, __m128i filler) {
  const __m128i tens = _mm_mulhi_epu16(values, _mm_set1_epi16(6554));  // exact below 16389
  const __m128i ones = _mm_sub_epi16(values, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
  return _mm_add_epi8(_mm_or_si128(tens, _mm_slli_epi16(ones, 8)), filler);
}

// Four elements' text, ready to store: each number's digits from the register's first byte,
// then its space; the bytes after are zeros.
struct four_numbers {
  __m128i text[4];                 // an array of vector type would drop its alignment attribute
  std::array<unsigned, 4> length;  // digits and space
  unsigned minus;                  // a bit per negative element
};

inline four_numbers format_four(const int32_t* elements) {
  four_numbers four;
  const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(elements));
  four.minus = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(values)));
  // The magnitude of -2^31 is 2^31, which every step below takes without a sign.
  const __m128i magnitudes = _mm_abs_epi32(values);
  const __m128i no_filler = _mm_set1_epi8('0');
  const __m128i most_short = _mm_set1_epi32(9999);
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_max_epu32(magnitudes, most_short), most_short)) ==
      0xffff) {
    // Four numbers of at most four digits, as a matrix of small values has: their digits fit
    // one register together, and the first steps below are not needed.
    const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(magnitudes, _mm_set1_epi16(5243)), 3);
    const __m128i pairs = _mm_sub_epi16(magnitudes, _mm_mullo_epi16(hundreds, _mm_set1_epi16(100)));
    const __m128i digits =
        two_digit_chars(_mm_or_si128(hundreds, _mm_slli_epi32(pairs, 16)), no_filler);
    const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(digits, no_filler)));
    for (std::size_t lane = 0; lane < 4; ++lane) {
      const auto lead = static_cast<unsigned>(__builtin_ctz(~(zeros >> (4 * lane)) | 1U << 3));
      four.text[lane] = _mm_or_si128(_mm_shuffle_epi8(digits, load(short_shuffles[lane][lead])),
                                     load(spaces_after[4 - lead]));
      four.length[lane] = 5 - lead;
    }
    return four;
  }
  const __m128i top = quotients(magnitudes, 0x55e63b89, 57);  // by 10^8: at most 21
  const __m128i rest = _mm_sub_epi32(magnitudes, _mm_mullo_epi32(top, _mm_set1_epi32(100000000)));
  const __m128i high = quotients(rest, 0xd1b71759, 45);  // by 10^4
  const __m128i low = _mm_sub_epi32(rest, _mm_mullo_epi32(high, _mm_set1_epi32(10000)));
  // Each lane's two groups of four digits as 16-bit halves, then by 100 into pairs.
  const __m128i fours = _mm_or_si128(high, _mm_slli_epi32(low, 16));
  const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(fours, _mm_set1_epi16(5243)), 3);
  const __m128i pairs = _mm_sub_epi16(fours, _mm_mullo_epi16(hundreds, _mm_set1_epi16(100)));
  // The last eight digits of lanes 0 and 1, then of 2 and 3, one lane to each 64-bit half.
  const __m128i last_eight[2] = {two_digit_chars(_mm_unpacklo_epi16(hundreds, pairs), no_filler),
                                 two_digit_chars(_mm_unpackhi_epi16(hundreds, pairs), no_filler)};
  // The first two digits of each lane, then a space.
  const __m128i first_two = two_digit_chars(top, _mm_set1_epi32(0x00203030));
  for (std::size_t lane = 0; lane < 4; ++lane) {
    const __m128i digits =
        _mm_or_si128(_mm_shuffle_epi8(last_eight[lane / 2], load(last_eight_shuffles[lane])),
                     _mm_shuffle_epi8(first_two, load(first_two_shuffles[lane])));
    // Leading zeros, but never the last digit.
    const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(digits, no_filler)));
    const auto lead = static_cast<unsigned>(__builtin_ctz(~zeros | 1U << 9));
    four.text[lane] = _mm_shuffle_epi8(digits, load(lead_shuffles[lead]));
    four.length[lane] = 11 - lead;
  }
  return four;
}

inline char* put_four(char* out, const four_numbers& four, row_position& row) {
  for (std::size_t lane = 0; lane < 4; ++lane) {
    *out = '-';
    out += four.minus >> lane & 1;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), four.text[lane]);
    out += four.length[lane];
    if (--row.left_in_row == 0) {
      *out++ = '\n';
      row.left_in_row = row.cols;
    }
  }
  return out;
}

char* format_elements_sse41(char* out, const int32_t* elements, std::size_t count,
                            row_position& row) {
  row_position at = row;
  std::size_t i = 0;
  if (count >= 4) {
    // The next four are formatted before the last four are stored: where each number goes waits
    // on the digits before it, and this way they are ready.
    four_numbers first = format_four(elements);
    for (i = 4; i + 8 <= count; i += 8) {
      const four_numbers second = format_four(elements + i);
      out = put_four(out, first, at);
      first = format_four(elements + i + 4);
      out = put_four(out, second, at);
    }
    if (i + 4 <= count) {
      const four_numbers second = format_four(elements + i);
      out = put_four(out, first, at);
      first = second;
      i += 4;
    }
    out = put_four(out, first, at);
  }
  out = format_elements_plain(out, elements + i, count - i, at);
  row = at;
  return out;
}

}  // namespace
GRIDSUM_TARGET_END

extern const element_formatter sse41_formatter{"sse4.1", instruction_sets_of(GRIDSUM_KERNEL_SETS),
                                               format_elements_sse41};
#else
extern const element_formatter sse41_formatter{"sse4.1"};
#endif

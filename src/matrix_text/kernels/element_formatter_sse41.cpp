// The formatter of SSE4.1, which most x86-64 machines have: four elements at a time, their
// digits computed together in vector lanes by multiplications with reciprocals instead of table
// lookups, then each number's ten digits, sign and space unpacked into a register of its own,
// shuffled into text past their leading zeros and stored whole. Compiled for SSE4.1 and run only
// where the machine says it has it (and SSSE3, which comes before it).

#include "matrix_text/element_formatter.h"

#define GRIDSUM_KERNEL_SETS "ssse3,sse4.1"
#define GRIDSUM_KERNEL_BUILT GRIDSUM_HAVE_SSE41
#if GRIDSUM_KERNEL_BUILT
#include <smmintrin.h>
#include <tmmintrin.h>

#include <array>

#include "reciprocals.h"

GRIDSUM_TARGET_BEGIN(GRIDSUM_KERNEL_SETS)

using shuffle = std::array<uint8_t, 16>;
constexpr uint8_t none = 0x80;  // a shuffle index that gives a zero byte

// Where two_digit_chars leaves a lane's digits: the ones in its lower byte, the tens in its higher.
constexpr uint8_t tens_byte = 1;
constexpr uint8_t ones_byte = 0;

// Each number's register, made by unpacking: its last eight digits as the pairs of the register
// of lanes 0 and 1 or of 2 and 3 hold them (a lane to each half, a pair to each 16-bit lane),
// then its lane of the register of the first two digits: their pair, the sign or 0, the space.
constexpr uint8_t sign_byte = 2;
constexpr uint8_t space_byte = 3;
constexpr unsigned negative_bit = 8 + sign_byte;
// Where each of the ten digits is in it, the first at 0.
constexpr auto long_digit_bytes = [] {
  std::array<uint8_t, 10> bytes{};
  for (std::size_t place = 0; place < 10; ++place) {
    const std::size_t at = place < 2 ? 8 + place : place - 2;
    bytes[place] = static_cast<uint8_t>(at / 2 * 2 + (at % 2 == 0 ? tens_byte : ones_byte));
  }
  return bytes;
}();
// What it is compared with: a bit of the result for each digit that is '0', and one for a
// negative number; the space and the bytes after it never match.
constexpr auto long_reference = [] {
  shuffle reference{};
  reference.fill(0xff);
  for (const uint8_t at : long_digit_bytes) reference[at] = '0';
  reference[negative_bit] = '-';
  reference[8 + space_byte] = 0;
  return reference;
}();
constexpr unsigned long_cases = 1U << (negative_bit + 1);
constexpr unsigned long_lead(unsigned bits) {
  unsigned lead = 0;
  while (lead < 9 && (bits >> long_digit_bytes[lead] & 1) != 0) ++lead;
  return lead;
}
// Per sign and count of leading zeros (0 to 9): the shuffle that takes the sign where there is
// one, then the digits past the zeros and the space, to the register's first bytes.
constexpr auto long_shuffles = [] {
  std::array<shuffle, 20> table{};
  for (std::size_t minus = 0; minus < 2; ++minus) {
    for (std::size_t lead = 0; lead < 10; ++lead) {
      shuffle& s = table[10 * minus + lead];
      s.fill(none);
      if (minus != 0) s[0] = negative_bit;
      for (std::size_t i = 0; lead + i < 10; ++i) s[minus + i] = long_digit_bytes[lead + i];
      s[minus + 10 - lead] = 8 + space_byte;
    }
  }
  return table;
}();
// By the bits of the comparison with long_reference: the shuffle of long_shuffles, and the length
// of the text it gives (the sign, the digits past the leading zeros, never the last, the space).
constexpr auto long_shuffle_of = [] {
  std::array<uint8_t, long_cases> table{};
  for (unsigned bits = 0; bits < long_cases; ++bits)
    table[bits] = static_cast<uint8_t>(10 * (bits >> negative_bit & 1) + long_lead(bits));
  return table;
}();
constexpr auto long_length_of = [] {
  std::array<uint8_t, long_cases> table{};
  for (unsigned bits = 0; bits < long_cases; ++bits)
    table[bits] = static_cast<uint8_t>(11 + (bits >> negative_bit & 1) - long_lead(bits));
  return table;
}();

// For numbers of at most four digits, four to a register, the pairs of each lane's hundreds and of
// the rest in its two 16-bit halves: where each lane's digits are, the first at 0.
constexpr std::array<uint8_t, 4> short_digit_bytes = {tens_byte, ones_byte, 2 + tens_byte,
                                                      2 + ones_byte};
// The bits of a lane's comparison with '0' that the short texts are chosen by: one for each digit
// that is '0', but for the last digit's, which is never dropped and tells the sign instead.
constexpr unsigned short_cases = 16;
constexpr unsigned short_negative_bit = short_digit_bytes[3];
constexpr unsigned short_lead(unsigned bits) {
  unsigned lead = 0;
  while (lead < 3 && (bits >> short_digit_bytes[lead] & 1) != 0) ++lead;
  return lead;
}
constexpr bool short_minus(unsigned bits) { return (bits >> short_negative_bit & 1) != 0; }
// Per lane and those bits: the shuffle that takes the lane's digits past the leading zeros to the
// register's first bytes, a byte after the first if there is a sign.
constexpr auto short_shuffles = [] {
  std::array<std::array<shuffle, short_cases>, 4> table{};
  for (std::size_t lane = 0; lane < 4; ++lane) {
    for (unsigned bits = 0; bits < short_cases; ++bits) {
      shuffle& s = table[lane][bits];
      s.fill(none);
      for (unsigned i = 0; short_lead(bits) + i < 4; ++i) {
        s[short_minus(bits) + i] =
            static_cast<uint8_t>(4 * lane + short_digit_bytes[short_lead(bits) + i]);
      }
    }
  }
  return table;
}();
// The length of the text (the sign, the digits, the space), and the sign and the space it adds to
// them, by the same bits.
constexpr auto short_lengths = [] {
  std::array<uint8_t, short_cases> table{};
  for (unsigned bits = 0; bits < short_cases; ++bits)
    table[bits] = static_cast<uint8_t>(short_minus(bits) + 4 - short_lead(bits) + 1);
  return table;
}();
constexpr auto short_marks = [] {
  std::array<shuffle, short_cases> table{};
  for (unsigned bits = 0; bits < short_cases; ++bits) {
    if (short_minus(bits)) table[bits][0] = '-';
    table[bits][short_lengths[bits] - 1U] = ' ';
  }
  return table;
}();

inline __m128i load(const shuffle& s) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data()));
}

// A value the compiler takes as unknown, so that it stays in a register: a factor it knew, it
// would multiply by with shifts and adds instead, five operations for one.
inline __m128i opaque(__m128i value) {
  __asm__("" : "+x"(value));
  return value;
}

// The factors of the multiplications, made once per call.
struct factors {
  __m128i by_1e8 = _mm_set1_epi32(static_cast<int>(::by_1e8));
  __m128i by_1e4 = _mm_set1_epi32(static_cast<int>(::by_1e4));
  __m128i times_1e8 = _mm_set1_epi32(100000000);
  __m128i times_1e4 = _mm_set1_epi32(10000);
  __m128i by_100 = opaque(_mm_set1_epi16(::by_100));
  __m128i times_100 = opaque(_mm_set1_epi16(100));
  __m128i by_10 = opaque(_mm_set1_epi16(::by_10));
  __m128i times_256_less_10 = opaque(_mm_set1_epi16(256 - 10));
};

// The quotients of four 32-bit lanes by a divisor whose reciprocal is `reciprocal` / 2^`shift`
// (shift at least 32), exact for the values the callers pass.
inline __m128i quotients(__m128i values, __m128i reciprocal, int shift) {
  const __m128i even = _mm_mul_epu32(values, reciprocal);
  const __m128i odd = _mm_mul_epu32(_mm_shuffle_epi32(values, _MM_SHUFFLE(3, 3, 1, 1)), reciprocal);
  // The odd lanes' quotients are shifted into the upper halves of their 64 bits.
  return _mm_blend_epi16(_mm_srli_epi64(even, shift), _mm_srli_epi64(odd, shift - 32), 0xcc);
}

// Values below 100 in 16-bit lanes to their two ASCII digits, the ones in the lower byte and the
// tens in the higher; `filler` is added, '0' to each digit or a byte of its own in a lane of 0.
inline __m128i two_digit_chars(__m128i values, __m128i filler, const factors& f) {
  const __m128i tens = _mm_mulhi_epu16(values, f.by_10);
  // values + 246 * tens = ones + 256 * tens
  return _mm_add_epi16(_mm_add_epi16(values, filler), _mm_mullo_epi16(tens, f.times_256_less_10));
}

// Four elements' text, ready to store: each number's sign, digits and space from the register's
// first byte; the bytes after are zeros.
struct four_numbers {
  __m128i text[4];                 // an array of vector type would drop its alignment attribute
  std::array<unsigned, 4> length;  // sign, digits and space
};

inline four_numbers format_four(const int32_t* elements, const factors& f) {
  four_numbers four;
  const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(elements));
  // The magnitude of -2^31 is 2^31, which every step below takes without a sign.
  const __m128i magnitudes = _mm_abs_epi32(values);
  const __m128i no_filler = _mm_set1_epi8('0');
  const __m128i most_short = _mm_set1_epi32(9999);
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_max_epu32(magnitudes, most_short), most_short)) ==
      0xffff) {
    // Four numbers of at most four digits, as a matrix of small values has: their digits fit
    // one register together, and the first steps below are not needed.
    const __m128i hundreds =
        _mm_srli_epi16(_mm_mulhi_epu16(magnitudes, f.by_100), by_100_shift - 16);
    const __m128i pairs = _mm_sub_epi16(magnitudes, _mm_mullo_epi16(hundreds, f.times_100));
    const __m128i digits =
        two_digit_chars(_mm_or_si128(hundreds, _mm_slli_epi32(pairs, 16)), no_filler, f);
    const __m128i last_digits = _mm_set1_epi32(0xff << 8 * short_negative_bit);
    const __m128i marked =
        _mm_or_si128(_mm_andnot_si128(last_digits, _mm_cmpeq_epi8(digits, no_filler)),
                     _mm_and_si128(last_digits, _mm_srai_epi32(values, 31)));
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(marked));
    for (std::size_t lane = 0; lane < 4; ++lane) {
      const unsigned lane_bits = bits >> (4 * lane) & 15;
      four.text[lane] =
          _mm_or_si128(_mm_shuffle_epi8(digits, load(short_shuffles[lane][lane_bits])),
                       load(short_marks[lane_bits]));
      four.length[lane] = short_lengths[lane_bits];
    }
    return four;
  }
  const __m128i top = quotients(magnitudes, f.by_1e8, by_1e8_shift);  // at most 21
  const __m128i rest = _mm_sub_epi32(magnitudes, _mm_mullo_epi32(top, f.times_1e8));
  const __m128i high = quotients(rest, f.by_1e4, by_1e4_shift);
  const __m128i low = _mm_sub_epi32(rest, _mm_mullo_epi32(high, f.times_1e4));
  // Each lane's two groups of four digits as 16-bit halves, then by 100 into pairs.
  const __m128i fours = _mm_or_si128(high, _mm_slli_epi32(low, 16));
  const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(fours, f.by_100), by_100_shift - 16);
  const __m128i pairs = _mm_sub_epi16(fours, _mm_mullo_epi16(hundreds, f.times_100));
  // The last eight digits of lanes 0 and 1, then of 2 and 3, one lane to each 64-bit half.
  const __m128i last_eight[2] = {
      two_digit_chars(_mm_unpacklo_epi16(hundreds, pairs), no_filler, f),
      two_digit_chars(_mm_unpackhi_epi16(hundreds, pairs), no_filler, f)};
  // The first two digits of each lane, then the sign and a space.
  const __m128i signs = _mm_and_si128(_mm_srai_epi32(values, 31), _mm_set1_epi32('-' << 16));
  const __m128i first_two =
      two_digit_chars(top, _mm_or_si128(_mm_set1_epi32(' ' << 24 | '0' << 8 | '0'), signs), f);
  const __m128i first_two_of_01 = _mm_shuffle_epi32(first_two, _MM_SHUFFLE(1, 1, 0, 0));
  const __m128i first_two_of_23 = _mm_shuffle_epi32(first_two, _MM_SHUFFLE(3, 3, 2, 2));
  const __m128i numbers[4] = {_mm_unpacklo_epi64(last_eight[0], first_two_of_01),
                              _mm_unpackhi_epi64(last_eight[0], first_two_of_01),
                              _mm_unpacklo_epi64(last_eight[1], first_two_of_23),
                              _mm_unpackhi_epi64(last_eight[1], first_two_of_23)};
  for (std::size_t lane = 0; lane < 4; ++lane) {
    const auto bits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(numbers[lane], load(long_reference))));
    four.text[lane] = _mm_shuffle_epi8(numbers[lane], load(long_shuffles[long_shuffle_of[bits]]));
    four.length[lane] = long_length_of[bits];
  }
  return four;
}

inline char* put_four(char* out, const four_numbers& four, row_position& row) {
  for (std::size_t lane = 0; lane < 4; ++lane) {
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
    const factors f;
    // The next four are formatted before the last four are stored: where each number goes waits
    // on the digits before it, and this way they are ready.
    four_numbers first = format_four(elements, f);
    for (i = 4; i + 8 <= count; i += 8) {
      const four_numbers second = format_four(elements + i, f);
      out = put_four(out, first, at);
      first = format_four(elements + i + 4, f);
      out = put_four(out, second, at);
    }
    if (i + 4 <= count) {
      const four_numbers second = format_four(elements + i, f);
      out = put_four(out, first, at);
      first = second;
      i += 4;
    }
    out = put_four(out, first, at);
  }
  return format_rest_plain(out, elements + i, count - i, at, row);
}

GRIDSUM_TARGET_END
#endif

GRIDSUM_KERNEL(element_formatter, sse41_formatter, "sse4.1", format_elements_sse41);

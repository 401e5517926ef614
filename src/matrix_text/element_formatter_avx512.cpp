// The formatter of AVX-512 with VBMI and VBMI2: sixteen elements at a time. Their digits are
// computed together in vector lanes by multiplications with reciprocals, then placed by byte
// permutes into fixed slots that hold each number's sign, digits, space and newline; a mask of
// the bytes that stay (no leading zeros, a sign and a newline only where they belong) drives
// one compress per register of slots, which is stored whole. Compiled for the AVX-512
// kernels' sets and run only where the machine has them all.

#include "element_formatter.h"

#ifdef GRIDSUM_HAVE_AVX512
#include <array>

#include "avx512_intrinsics.h"
#define GRIDSUM_KERNEL_SETS GRIDSUM_AVX512_SETS

GRIDSUM_TARGET_BEGIN(GRIDSUM_KERNEL_SETS)
namespace {

using byte_table = std::array<uint8_t, 64>;

inline __m512i load(const byte_table& table) { return _mm512_loadu_si512(table.data()); }

// A number of up to ten digits has a slot of 16 bytes: its sign, its ten digits, a space and a
// newline, then three bytes of no use; four slots to a register. A number of up to four digits
// has one of 8 bytes: the sign, four digits, the space and the newline; eight to a register.
// Each slot's first digit is at byte 1.
template <int slot_bytes>
struct slot_layout {
  static constexpr int digits = slot_bytes == 16 ? 10 : 4;
  static constexpr int slots = 64 / slot_bytes;

  // A bit for each slot's first digit, and a bit for each of its digits.
  static constexpr uint64_t first_digits = [] {
    uint64_t bits = 0;
    for (int slot = 0; slot < slots; ++slot) bits |= uint64_t{1} << (slot * slot_bytes + 1);
    return bits;
  }();
  static constexpr uint64_t all_digits = first_digits * ((uint64_t{1} << digits) - 1);

  // What each byte of the slots is compared with: a sign, the space and the newline differ from
  // it where the text has them, and the last digit always differs, so that zero keeps its digit;
  // the bytes of no use are 0 in both.
  static constexpr byte_table reference = [] {
    byte_table table{};
    for (std::size_t start = 0; start != table.size(); start += slot_bytes) {
      for (std::size_t i = 1; i < digits; ++i) table[start + i] = '0';
      table[start + digits] = 0xff;
    }
    return table;
  }();
};
using long_slots = slot_layout<16>;
using short_slots = slot_layout<8>;

// The bytes of a register of slots that go into the text: those that differ from the reference,
// and every digit after the first one that does.
inline uint64_t kept_bytes(uint64_t differ, uint64_t first_digits, uint64_t all_digits) {
  // Each slot's last digit always differs, so the borrow stays in the slot; it sets the bits of
  // the digits before the first that differs.
  const uint64_t leading_zeros = (differ - first_digits) & ~differ;
  return differ | (all_digits & ~leading_zeros);
}

// Stores the text of a register of slots at `out` (64 bytes, the text from the first) and
// returns its end.
template <typename layout>
inline char* put_slots(char* out, __m512i slots) {
  const uint64_t differ = _mm512_cmpneq_epi8_mask(slots, load(layout::reference));
  const uint64_t kept = kept_bytes(differ, layout::first_digits, layout::all_digits);
  _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(kept, slots));
  return out + _mm_popcnt_u64(kept);
}

// A factor for 16-bit multiplications that the compiler takes as unknown: by a constant it knows
// it would shift and add instead, five operations for one.
inline __m512i factor16(int16_t value) {
  __m512i factor = _mm512_set1_epi16(value);
  __asm__("" : "+v"(factor));
  return factor;
}

// Values below 100 in 16-bit lanes to their two ASCII digits, the ones in the lower byte and the
// tens in the higher, with `filler` added: '0' to each digit, or a byte of its own in a lane of 0.
inline __m512i digit_pairs(__m512i values, __m512i filler) {
  const __m512i tens = _mm512_mulhi_epu16(values, _mm512_set1_epi16(6554));  // exact below 16389
  // values + 246 * tens = ones + 256 * tens
  return _mm512_add_epi16(_mm512_add_epi16(values, filler),
                          _mm512_mullo_epi16(tens, factor16(246)));
}

// Values below 10^4 in 16-bit lanes to their hundreds and the rest.
inline __m512i hundreds_of(__m512i values) {
  return _mm512_srli_epi16(_mm512_mulhi_epu16(values, _mm512_set1_epi16(5243)), 3);
}
inline __m512i below_hundred(__m512i values, __m512i hundreds) {
  return _mm512_sub_epi16(values, _mm512_mullo_epi16(hundreds, factor16(100)));
}

// For eight numbers of up to ten digits, one to each 64-bit lane, as 16-bit groups of digits
// below 10^4 (the last four digits, the four before, the first two, 0): the digit pairs of
// their hundreds (lanes of 0 there) and of the rest, the sources of the slots. The bytes of
// the group of 0 hold the space and the newline beside the hundreds, the sign beside the rest.
constexpr uint64_t hundreds_filler = 0x0020'3030'3030'3030;
constexpr uint64_t rest_filler = 0x0000'3030'3030'3030;
constexpr uint64_t newline_byte = uint64_t{'\n'} << 56;
constexpr uint64_t minus_byte = uint64_t{'-'} << 48;
// The bytes of the slots of lanes 4 * `half` to 4 * `half` + 3, from the hundreds' pairs
// (0 to 63) and the rest's (64 to 127).
constexpr auto long_permutes = [] {
  std::array<byte_table, 2> tables{};
  for (std::size_t half = 0; half < 2; ++half) {
    for (std::size_t slot = 0; slot < 4; ++slot) {
      const auto lane = static_cast<uint8_t>(8 * (4 * half + slot));
      const auto rest = static_cast<uint8_t>(64 + lane);
      // The sign, then the first two digits, then each group's hundreds and rest, tens first.
      const std::array<uint8_t, 16> bytes = {
          uint8_t(rest + 6), uint8_t(rest + 5), uint8_t(rest + 4), uint8_t(lane + 3),
          uint8_t(lane + 2), uint8_t(rest + 3), uint8_t(rest + 2), uint8_t(lane + 1),
          uint8_t(lane + 0), uint8_t(rest + 1), uint8_t(rest + 0), uint8_t(lane + 6),
          uint8_t(lane + 7), uint8_t(rest + 7), uint8_t(rest + 7), uint8_t(rest + 7)};
      for (std::size_t i = 0; i < 16; ++i) tables[half][16 * slot + i] = bytes[i];
    }
  }
  return tables;
}();

// Eight elements of any size from their magnitudes, the bits of the negative ones and of those
// that end a row.
inline char* put_eight(char* out, __m256i magnitudes, __mmask8 minus, __mmask8 row_ends) {
  const __m512i values = _mm512_cvtepu32_epi64(magnitudes);
  // By 10^8: the first two of ten digits, at most 21.
  const __m512i top =
      _mm512_srli_epi64(_mm512_mul_epu32(values, _mm512_set1_epi64(0x55e63b89)), 57);
  // The rest below 10^8 in the lower 32 bits, the top above them.
  const __m512i rest =
      _mm512_add_epi64(values, _mm512_mul_epu32(top, _mm512_set1_epi64(0x1'0000'0000 - 100000000)));
  // By 10^4, from the lower 32 bits only; then the rest's two groups of four digits in 16 bits
  // each, the last four first.
  const __m512i high = _mm512_srli_epi64(_mm512_mul_epu32(rest, _mm512_set1_epi64(0xd1b71759)), 45);
  const __m512i groups =
      _mm512_add_epi64(rest, _mm512_mul_epu32(high, _mm512_set1_epi64(0x10000 - 10000)));
  const __m512i hundreds = hundreds_of(groups);
  const __m512i hundreds_digits = digit_pairs(hundreds, _mm512_set1_epi64(hundreds_filler));
  const __m512i ended_hundreds = _mm512_mask_or_epi64(hundreds_digits, row_ends, hundreds_digits,
                                                      _mm512_set1_epi64(newline_byte));
  const __m512i rest_digits =
      digit_pairs(below_hundred(groups, hundreds), _mm512_set1_epi64(rest_filler));
  const __m512i signed_rest =
      _mm512_mask_or_epi64(rest_digits, minus, rest_digits, _mm512_set1_epi64(minus_byte));
  out = put_slots<long_slots>(
      out, _mm512_permutex2var_epi8(ended_hundreds, load(long_permutes[0]), signed_rest));
  return put_slots<long_slots>(
      out, _mm512_permutex2var_epi8(ended_hundreds, load(long_permutes[1]), signed_rest));
}

// For sixteen numbers of up to four digits, one to each 32-bit lane: the digit pairs of their
// hundreds and of the rest in the lane's two halves (0 to 63), and the sign, the space and the
// newline of each in a lane of another register (64 to 127).
constexpr auto short_permutes = [] {
  std::array<byte_table, 2> tables{};
  for (std::size_t half = 0; half < 2; ++half) {
    for (std::size_t slot = 0; slot < 8; ++slot) {
      const auto lane = static_cast<uint8_t>(4 * (8 * half + slot));
      const auto marks = static_cast<uint8_t>(64 + lane);
      const std::array<uint8_t, 8> bytes = {
          uint8_t(marks + 0), uint8_t(lane + 1),  uint8_t(lane + 0),  uint8_t(lane + 3),
          uint8_t(lane + 2),  uint8_t(marks + 1), uint8_t(marks + 2), uint8_t(marks + 3)};
      for (std::size_t i = 0; i < 8; ++i) tables[half][8 * slot + i] = bytes[i];
    }
  }
  return tables;
}();

// Sixteen elements of at most four digits from their magnitudes, the bits of the negative ones
// and of those that end a row.
inline char* put_sixteen_short(char* out, __m512i magnitudes, __mmask16 minus, __mmask16 row_ends) {
  const __m512i hundreds = hundreds_of(magnitudes);
  const __m512i pairs =
      _mm512_or_si512(hundreds, _mm512_slli_epi32(below_hundred(magnitudes, hundreds), 16));
  const __m512i digits = digit_pairs(pairs, _mm512_set1_epi8('0'));
  const __m512i space = _mm512_set1_epi32(' ' << 8);
  const __m512i signs = _mm512_mask_or_epi32(space, minus, space, _mm512_set1_epi32('-'));
  const __m512i marks = _mm512_mask_or_epi32(signs, row_ends, signs, _mm512_set1_epi32('\n' << 16));
  out =
      put_slots<short_slots>(out, _mm512_permutex2var_epi8(digits, load(short_permutes[0]), marks));
  return put_slots<short_slots>(out,
                                _mm512_permutex2var_epi8(digits, load(short_permutes[1]), marks));
}

// The elements among the next sixteen that end a row, a bit each, moving `left_in_row` on;
// `period` has a bit at every multiple of the row's width below 16.
inline unsigned next_row_ends(int64_t& left_in_row, int64_t cols, unsigned period) {
  if (left_in_row > 16) {
    left_in_row -= 16;
    return 0;
  }
  const unsigned ends = period << (left_in_row - 1) & 0xffff;
  // The elements after the last row end are in the next row.
  left_in_row = cols - 15 + (31 - __builtin_clz(ends));
  return ends;
}

// Each register of slots is stored whole, 64 bytes from where its first element's text begins:
// at most 12 bytes an element and the newlines before it from `out`. As it holds at least four
// elements, all within `count`, it ends at most 16 bytes past the widest text of the elements up
// to its last, within formatted_room.
char* format_elements_avx512(char* out, const int32_t* elements, std::size_t count,
                             row_position& row) {
  row_position at = row;
  unsigned period = 0;
  for (int64_t end = 0; end < 16; end += at.cols) period |= 1U << end;
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m512i values = _mm512_loadu_si512(elements + i);
    const __mmask16 minus = _mm512_movepi32_mask(values);
    // The magnitude of -2^31 is 2^31, which every step below takes without a sign.
    const __m512i magnitudes = _mm512_abs_epi32(values);
    const unsigned ends = next_row_ends(at.left_in_row, at.cols, period);
    if (_mm512_cmpgt_epu32_mask(magnitudes, _mm512_set1_epi32(9999)) == 0) {
      // Sixteen numbers of at most four digits, as a matrix of small values has: their digits
      // fit one register together, and the divisions are not needed.
      out = put_sixteen_short(out, magnitudes, minus, static_cast<__mmask16>(ends));
    } else {
      out = put_eight(out, _mm512_castsi512_si256(magnitudes), static_cast<__mmask8>(minus),
                      static_cast<__mmask8>(ends));
      out = put_eight(out, _mm512_extracti64x4_epi64(magnitudes, 1),
                      static_cast<__mmask8>(minus >> 8), static_cast<__mmask8>(ends >> 8));
    }
  }
  // The upper halves of the registers are cleared for the code after, which may be SSE code: with
  // them dirty, the SSE4.1 formatter took 3.2 times as long. GCC 12 leaves this out when it
  // optimizes at link time, since the plain formatter below uses no vector register.
  _mm256_zeroupper();
  out = format_elements_plain(out, elements + i, count - i, at);
  row = at;
  return out;
}

}  // namespace
GRIDSUM_TARGET_END

extern const element_formatter avx512_formatter{"avx512", instruction_sets_of(GRIDSUM_KERNEL_SETS),
                                                format_elements_avx512};
#else
extern const element_formatter avx512_formatter{"avx512"};
#endif

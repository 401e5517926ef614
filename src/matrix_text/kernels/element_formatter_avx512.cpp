// The formatter of AVX-512 with VBMI and VBMI2: sixteen elements at a time. Their digits are
// computed together in vector lanes by multiplications with reciprocals, then placed by byte
// permutes into fixed slots that hold each number's sign, digits, space and newline; a mask of
// the bytes that stay (no leading zeros, a sign and a newline only where they belong) drives
// one compress per register of slots, which is stored whole. Compiled for the AVX-512
// kernels' sets and run only where the machine has them all.

#include "matrix_text/element_formatter.h"

#define GRIDSUM_KERNEL_SETS GRIDSUM_AVX512_SETS
#define GRIDSUM_KERNEL_BUILT GRIDSUM_HAVE_AVX512
#if GRIDSUM_KERNEL_BUILT
#include <array>
#include <string_view>
#include <type_traits>

#include "avx512_intrinsics.h"
#include "reciprocals.h"

GRIDSUM_TARGET_BEGIN(GRIDSUM_KERNEL_SETS)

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

// The slots and the lanes of the registers they are permuted from, a character for what each
// byte holds: the digits by their places, 'a' the first; the sign, the space and the newline as
// themselves; '.' a byte that is 0, for the slots' bytes of no use; '_' a byte that no slot takes.
constexpr std::string_view long_slot = "-abcdefghij \n...";
constexpr std::string_view short_slot = "-abcd \n.";
constexpr bool is_digit(char what) { return what >= 'a' && what <= 'j'; }
// Whether a slot so described is what slot_layout takes it for: the sign, the digits from byte 1,
// the space, the newline, then bytes of no use.
template <typename layout>
constexpr bool follows_layout(std::string_view slot) {
  bool follows = slot.size() == 64 / layout::slots && slot[0] == '-' &&
                 slot.substr(layout::digits + 1, 2) == " \n";
  for (std::size_t place = 0; place < static_cast<std::size_t>(layout::digits); ++place)
    follows = follows && slot[1 + place] == static_cast<char>('a' + place);
  for (std::size_t i = layout::digits + 3; i < slot.size(); ++i)
    follows = follows && slot[i] == '.';
  return follows;
}
static_assert(follows_layout<long_slots>(long_slot) && follows_layout<short_slots>(short_slot));

// For eight numbers of up to ten digits, one to each 64-bit lane, as 16-bit groups of digits
// below 10^4 (the last four digits, the four before, the first two, 0): the digit pairs of
// their hundreds (lanes of 0 there) and of the rest, the sources of the slots, each pair's ones
// in its lower byte. The bytes of the group of 0 hold the space and the newline beside the
// hundreds, the sign beside the rest.
constexpr std::string_view hundreds_lane = "hgdc__ \n";
constexpr std::string_view rest_lane = "jifeba-.";
// For sixteen numbers of up to four digits, one to each 32-bit lane: the digit pairs of their
// hundreds and of the rest in the lane's two halves, and the sign, the space and the newline of
// each in a lane of another register.
constexpr std::string_view short_digits_lane = "badc";
constexpr std::string_view marks_lane = "- \n.";

// Where `what` is for the lane `lane` of two registers that a permute takes, the first's bytes 0
// to 63 and the second's 64 to 127; 0xff if in neither.
constexpr uint8_t index_of(char what, std::size_t lane, std::string_view first,
                           std::string_view second) {
  if (const std::size_t i = first.find(what); i != std::string_view::npos)
    return static_cast<uint8_t>(first.size() * lane + i);
  if (const std::size_t i = second.find(what); i != std::string_view::npos)
    return static_cast<uint8_t>(64 + second.size() * lane + i);
  return 0xff;
}
// The permutes that make the slots of lanes 0 on, then of those after, from the two registers
// whose lanes `first` and `second` describe.
constexpr std::array<byte_table, 2> permutes_of(std::string_view slot, std::string_view first,
                                                std::string_view second) {
  const std::size_t slots = 64 / slot.size();
  std::array<byte_table, 2> tables{};
  for (std::size_t half = 0; half < 2; ++half) {
    for (std::size_t at = 0; at < slots; ++at) {
      for (std::size_t i = 0; i < slot.size(); ++i) {
        tables[half][slot.size() * at + i] = index_of(slot[i], slots * half + at, first, second);
      }
    }
  }
  return tables;
}
constexpr bool every_byte_has_a_source(const std::array<byte_table, 2>& tables) {
  for (const byte_table& table : tables) {
    for (const uint8_t index : table) {
      if (index == 0xff) return false;
    }
  }
  return true;
}
constexpr auto long_permutes = permutes_of(long_slot, hundreds_lane, rest_lane);
constexpr auto short_permutes = permutes_of(short_slot, short_digits_lane, marks_lane);
static_assert(every_byte_has_a_source(long_permutes) && every_byte_has_a_source(short_permutes));

// What digit_pairs adds to a lane so described: '0' to each digit (those of a group of 0 too),
// the space where it goes.
constexpr uint64_t filler_of(std::string_view lane) {
  uint64_t filler = 0;
  for (std::size_t i = 0; i < lane.size(); ++i) {
    const uint64_t byte = is_digit(lane[i]) || lane[i] == '_' ? '0' : lane[i] == ' ' ? ' ' : 0;
    filler |= byte << (8 * i);
  }
  return filler;
}
// The sign, the space or the newline where the lane so described has it, the lane's other bytes 0.
constexpr uint64_t byte_at(std::string_view lane, char what) {
  return uint64_t{static_cast<uint8_t>(what)} << (8 * lane.find(what));
}
constexpr uint64_t hundreds_filler = filler_of(hundreds_lane);
constexpr uint64_t rest_filler = filler_of(rest_lane);
constexpr uint64_t newline_byte = byte_at(hundreds_lane, '\n');
constexpr uint64_t minus_byte = byte_at(rest_lane, '-');
constexpr auto short_digits_filler = static_cast<uint32_t>(filler_of(short_digits_lane));
constexpr auto short_space = static_cast<uint32_t>(byte_at(marks_lane, ' '));
constexpr auto short_minus = static_cast<uint32_t>(byte_at(marks_lane, '-'));
constexpr auto short_newline = static_cast<uint32_t>(byte_at(marks_lane, '\n'));

// A value that the compiler takes as unknown, made before the loop: GCC 12 would make each
// constant again in every round, broadcasting it from a general register, and multiply by some
// with shifts and adds, five operations for one.
template <typename value_type>
inline value_type opaque(value_type value) {
  if constexpr (std::is_integral_v<value_type>) {
    __asm__("" : "+r"(value));
  } else {
    __asm__("" : "+v"(value));
  }
  return value;
}

// The loop's constants, made once per call. The constructor is written out so that it is
// compiled for the kernel's sets, as an implicit one would not be.
struct loop_constants {
  loop_constants() {}  // NOLINT(modernize-use-equals-default)
  __m512i most_short = opaque(_mm512_set1_epi32(9999));
  __m512i by_1e8 = opaque(_mm512_set1_epi64(static_cast<long long>(::by_1e8)));
  // Added top times, the top above the lower 32 bits instead of 10^8 times in them.
  __m512i less_1e8 = opaque(_mm512_set1_epi64(0x1'0000'0000 - 100000000));
  __m512i by_1e4 = opaque(_mm512_set1_epi64(static_cast<long long>(::by_1e4)));
  // Likewise, the four digits before the last four above the lower 16 bits.
  __m512i less_1e4 = opaque(_mm512_set1_epi64(0x10000 - 10000));
  __m512i by_100 = opaque(_mm512_set1_epi16(::by_100));
  __m512i times_100 = opaque(_mm512_set1_epi16(100));
  __m512i by_10 = opaque(_mm512_set1_epi16(::by_10));
  __m512i times_256_less_10 = opaque(_mm512_set1_epi16(256 - 10));
  __m512i hundreds_filler = opaque(_mm512_set1_epi64(static_cast<long long>(::hundreds_filler)));
  __m512i rest_filler = opaque(_mm512_set1_epi64(static_cast<long long>(::rest_filler)));
  __m512i newline = opaque(_mm512_set1_epi64(static_cast<long long>(newline_byte)));
  __m512i minus = opaque(_mm512_set1_epi64(static_cast<long long>(minus_byte)));
  __m512i long_permute_first = opaque(load(long_permutes[0]));
  __m512i long_permute_second = opaque(load(long_permutes[1]));
  __m512i long_reference = opaque(load(long_slots::reference));
  uint64_t long_first_digits = opaque(long_slots::first_digits);
  uint64_t long_all_digits = opaque(long_slots::all_digits);
  __m512i short_digits_filler = opaque(_mm512_set1_epi32(static_cast<int>(::short_digits_filler)));
  __m512i short_space = opaque(_mm512_set1_epi32(static_cast<int>(::short_space)));
  __m512i short_minus = opaque(_mm512_set1_epi32(static_cast<int>(::short_minus)));
  __m512i short_newline = opaque(_mm512_set1_epi32(static_cast<int>(::short_newline)));
  __m512i short_permute_first = opaque(load(short_permutes[0]));
  __m512i short_permute_second = opaque(load(short_permutes[1]));
  __m512i short_reference = opaque(load(short_slots::reference));
  uint64_t short_first_digits = opaque(short_slots::first_digits);
  uint64_t short_all_digits = opaque(short_slots::all_digits);
};

// The bytes of a register of slots that go into the text: those that differ from the reference,
// and every digit after the first one that does.
inline uint64_t kept_bytes(uint64_t differ, uint64_t first_digits, uint64_t all_digits) {
  // Each slot's last digit always differs, so the borrow stays in the slot; it sets the bits of
  // the digits before the first that differs.
  const uint64_t leading_zeros = (differ - first_digits) & ~differ;
  return differ | (all_digits & ~leading_zeros);
}

// Stores the text of a register of slots at `out` (64 bytes, the text from the first) and
// returns its end; `reference`, `first_digits` and `all_digits` are its layout's.
inline char* put_slots(char* out, __m512i slots, __m512i reference, uint64_t first_digits,
                       uint64_t all_digits) {
  const uint64_t differ = _mm512_cmpneq_epi8_mask(slots, reference);
  const uint64_t kept = kept_bytes(differ, first_digits, all_digits);
  _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(kept, slots));
  return out + _mm_popcnt_u64(kept);
}

// Values below 100 in 16-bit lanes to their two ASCII digits, the ones in the lower byte and the
// tens in the higher, with `filler` added: '0' to each digit, or a byte of its own in a lane of 0.
inline __m512i digit_pairs(__m512i values, __m512i filler, const loop_constants& k) {
  const __m512i tens = _mm512_mulhi_epu16(values, k.by_10);
  // values + 246 * tens = ones + 256 * tens
  return _mm512_add_epi16(_mm512_add_epi16(values, filler),
                          _mm512_mullo_epi16(tens, k.times_256_less_10));
}

// Values below 10^4 in 16-bit lanes to their hundreds and the rest.
inline __m512i hundreds_of(__m512i values, const loop_constants& k) {
  return _mm512_srli_epi16(_mm512_mulhi_epu16(values, k.by_100), by_100_shift - 16);
}
inline __m512i below_hundred(__m512i values, __m512i hundreds, const loop_constants& k) {
  return _mm512_sub_epi16(values, _mm512_mullo_epi16(hundreds, k.times_100));
}

// Eight elements of any size from their magnitudes, the bits of the negative ones and of those
// that end a row.
inline char* put_eight(char* out, __m256i magnitudes, __mmask8 minus, __mmask8 row_ends,
                       const loop_constants& k) {
  const __m512i values = _mm512_cvtepu32_epi64(magnitudes);
  // By 10^8: the first two of ten digits, at most 21.
  const __m512i top = _mm512_srli_epi64(_mm512_mul_epu32(values, k.by_1e8), by_1e8_shift);
  // The rest below 10^8 in the lower 32 bits, the top above them.
  const __m512i rest = _mm512_add_epi64(values, _mm512_mul_epu32(top, k.less_1e8));
  // By 10^4, from the lower 32 bits only; then the rest's two groups of four digits in 16 bits
  // each, the last four first.
  const __m512i high = _mm512_srli_epi64(_mm512_mul_epu32(rest, k.by_1e4), by_1e4_shift);
  const __m512i groups = _mm512_add_epi64(rest, _mm512_mul_epu32(high, k.less_1e4));
  const __m512i hundreds = hundreds_of(groups, k);
  const __m512i hundreds_digits = digit_pairs(hundreds, k.hundreds_filler, k);
  const __m512i ended_hundreds =
      _mm512_mask_or_epi64(hundreds_digits, row_ends, hundreds_digits, k.newline);
  const __m512i rest_digits = digit_pairs(below_hundred(groups, hundreds, k), k.rest_filler, k);
  const __m512i signed_rest = _mm512_mask_or_epi64(rest_digits, minus, rest_digits, k.minus);
  out = put_slots(out, _mm512_permutex2var_epi8(ended_hundreds, k.long_permute_first, signed_rest),
                  k.long_reference, k.long_first_digits, k.long_all_digits);
  return put_slots(out,
                   _mm512_permutex2var_epi8(ended_hundreds, k.long_permute_second, signed_rest),
                   k.long_reference, k.long_first_digits, k.long_all_digits);
}

// Sixteen elements of at most four digits from their magnitudes, the bits of the negative ones
// and of those that end a row.
inline char* put_sixteen_short(char* out, __m512i magnitudes, __mmask16 minus, __mmask16 row_ends,
                               const loop_constants& k) {
  const __m512i hundreds = hundreds_of(magnitudes, k);
  const __m512i pairs =
      _mm512_or_si512(hundreds, _mm512_slli_epi32(below_hundred(magnitudes, hundreds, k), 16));
  const __m512i digits = digit_pairs(pairs, k.short_digits_filler, k);
  const __m512i signs = _mm512_mask_or_epi32(k.short_space, minus, k.short_space, k.short_minus);
  const __m512i marks = _mm512_mask_or_epi32(signs, row_ends, signs, k.short_newline);
  out = put_slots(out, _mm512_permutex2var_epi8(digits, k.short_permute_first, marks),
                  k.short_reference, k.short_first_digits, k.short_all_digits);
  return put_slots(out, _mm512_permutex2var_epi8(digits, k.short_permute_second, marks),
                   k.short_reference, k.short_first_digits, k.short_all_digits);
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
  if (count >= 16) {
    const loop_constants k;
    for (; i + 16 <= count; i += 16) {
      const __m512i values = _mm512_loadu_si512(elements + i);
      const __mmask16 minus = _mm512_movepi32_mask(values);
      // The magnitude of -2^31 is 2^31, which every step below takes without a sign.
      const __m512i magnitudes = _mm512_abs_epi32(values);
      const unsigned ends = next_row_ends(at.left_in_row, at.cols, period);
      if (_mm512_cmpgt_epu32_mask(magnitudes, k.most_short) == 0) {
        // Sixteen numbers of at most four digits, as a matrix of small values has: their digits
        // fit one register together, and the divisions are not needed.
        out = put_sixteen_short(out, magnitudes, minus, static_cast<__mmask16>(ends), k);
      } else {
        out = put_eight(out, _mm512_castsi512_si256(magnitudes), static_cast<__mmask8>(minus),
                        static_cast<__mmask8>(ends), k);
        out = put_eight(out, _mm512_extracti64x4_epi64(magnitudes, 1),
                        static_cast<__mmask8>(minus >> 8), static_cast<__mmask8>(ends >> 8), k);
      }
    }
  }
  // The upper halves of the registers are cleared for the code after, which may be SSE code: with
  // them dirty, the SSE4.1 formatter took 3.2 times as long on a Zen 5. GCC 12 leaves this out when
  // it optimizes at link time, since the plain formatter below uses no vector register.
  _mm256_zeroupper();
  return format_rest_plain(out, elements + i, count - i, at, row);
}

GRIDSUM_TARGET_END
#endif

GRIDSUM_KERNEL(element_formatter, avx512_formatter, "avx512", format_elements_avx512);

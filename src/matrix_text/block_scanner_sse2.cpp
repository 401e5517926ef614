// The block scanner of SSE2, which every x86-64 machine has: 16 bytes to a register.

#include "block_scanner.h"

#ifdef GRIDSUM_HAVE_SSE2
#include <emmintrin.h>

#include <cstddef>

#define GRIDSUM_KERNEL_SETS "sse2"
#include "block_convert_x86.h"

GRIDSUM_TARGET_BEGIN(GRIDSUM_KERNEL_SETS)
namespace {

inline uint64_t bits_of(__m128i bytes) { return static_cast<uint16_t>(_mm_movemask_epi8(bytes)); }

struct kernel : x86_conversion<kernel_sets> {
  static block_masks classify(const char* p);
};

block_masks kernel::classify(const char* p) {
  block_masks m{0, 0, 0};
  for (std::size_t i = 0; i < block_bytes / 16; ++i) {
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    // Signed compares: the range of interest is moved to the bottom of the signed bytes.
    const __m128i digits =
        _mm_cmplt_epi8(_mm_add_epi8(text, _mm_set1_epi8(0x50)), _mm_set1_epi8(-128 + 10));
    const __m128i controls =
        _mm_cmplt_epi8(_mm_add_epi8(text, _mm_set1_epi8(0x77)), _mm_set1_epi8(-128 + 5));
    const __m128i spaces = _mm_or_si128(controls, _mm_cmpeq_epi8(text, _mm_set1_epi8(' ')));
    const __m128i signs = _mm_or_si128(_mm_cmpeq_epi8(text, _mm_set1_epi8('+')),
                                       _mm_cmpeq_epi8(text, _mm_set1_epi8('-')));
    m.digits |= bits_of(digits) << (16 * i);
    m.spaces |= bits_of(spaces) << (16 * i);
    m.signs |= bits_of(signs) << (16 * i);
  }
  return m;
}

scan_result scan_blocks_sse2(const char* text, const char* /*end*/, int32_t* slots,
                             std::size_t room) {
  return scan_blocks<kernel>(text, slots, room);
}

int64_t count_newlines_sse2(const char* from, const char* to) {
  const __m128i newline = _mm_set1_epi8('\n');
  const auto newlines_at = [&](std::ptrdiff_t i) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16 * i)),
                          newline);
  };
  // The newlines that the bytes of `sums` counted, all together.
  const auto total = [](__m128i sums) -> int64_t {
    const __m128i totals = _mm_sad_epu8(sums, _mm_setzero_si128());
    return _mm_cvtsi128_si32(totals) + _mm_cvtsi128_si32(_mm_srli_si128(totals, 8));
  };
  int64_t count = 0;
  while (to - from >= 64) {
    // Four registers a round, so that the loop's own work is shared by four: each byte of
    // `sums` gains at most four a round, for at most 63 rounds.
    __m128i sums = _mm_setzero_si128();
    for (int rounds = 0; rounds < 63 && to - from >= 64; ++rounds, from += 64) {
      sums = _mm_sub_epi8(sums, _mm_add_epi8(_mm_add_epi8(newlines_at(0), newlines_at(1)),
                                             _mm_add_epi8(newlines_at(2), newlines_at(3))));
    }
    count += total(sums);
  }
  // At most three registers' worth left.
  __m128i sums = _mm_setzero_si128();
  for (; to - from >= 16; from += 16) sums = _mm_sub_epi8(sums, newlines_at(0));
  return count + total(sums) + count_newlines_by_words(from, to);
}

}  // namespace
GRIDSUM_TARGET_END

extern const block_scanner sse2_scanner{"sse2", instruction_sets_of(GRIDSUM_KERNEL_SETS),
                                        scan_blocks_sse2, count_newlines_sse2};
#else
extern const block_scanner sse2_scanner{"sse2"};
#endif

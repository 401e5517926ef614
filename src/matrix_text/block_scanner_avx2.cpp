// The block scanner of AVX2, which some x86-64 machines have: 32 bytes to a register. Every
// machine with AVX2 has BMI1 and LZCNT too, whose bit instructions the scanner's mask work and
// its digit counts use; it runs only where the machine says it has all three.

#include "block_scanner.h"

#ifdef GRIDSUM_HAVE_AVX2
#include <immintrin.h>

#include <cstddef>

#define GRIDSUM_KERNEL_SETS "avx2,bmi,lzcnt"
#include "block_convert_x86.h"

GRIDSUM_TARGET_BEGIN(GRIDSUM_KERNEL_SETS)
namespace {

inline uint64_t bits_of(__m256i bytes) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(bytes));
}

struct kernel : x86_conversion<kernel_sets> {
  static block_masks classify(const char* p);
};

block_masks kernel::classify(const char* p) {
  block_masks m{0, 0, 0};
  for (std::size_t i = 0; i < block_bytes / 32; ++i) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    // Signed compares: the range of interest is moved to the bottom of the signed bytes.
    const __m256i digits = _mm256_cmpgt_epi8(_mm256_set1_epi8(-128 + 10),
                                             _mm256_add_epi8(text, _mm256_set1_epi8(0x50)));
    const __m256i controls = _mm256_cmpgt_epi8(_mm256_set1_epi8(-128 + 5),
                                               _mm256_add_epi8(text, _mm256_set1_epi8(0x77)));
    const __m256i spaces =
        _mm256_or_si256(controls, _mm256_cmpeq_epi8(text, _mm256_set1_epi8(' ')));
    const __m256i signs = _mm256_or_si256(_mm256_cmpeq_epi8(text, _mm256_set1_epi8('+')),
                                          _mm256_cmpeq_epi8(text, _mm256_set1_epi8('-')));
    m.digits |= bits_of(digits) << (32 * i);
    m.spaces |= bits_of(spaces) << (32 * i);
    m.signs |= bits_of(signs) << (32 * i);
  }
  return m;
}

scan_result scan_blocks_avx2(const char* text, const char* /*end*/, int32_t* slots,
                             std::size_t room) {
  return scan_blocks<kernel>(text, slots, room);
}

int64_t count_newlines_avx2(const char* from, const char* to) {
  const __m256i newline = _mm256_set1_epi8('\n');
  const auto newlines_at = [&](std::ptrdiff_t i) {
    return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32 * i)),
                             newline);
  };
  // The newlines that the bytes of `sums` counted, all together.
  const auto total = [](__m256i sums) -> int64_t {
    const __m256i totals = _mm256_sad_epu8(sums, _mm256_setzero_si256());
    return _mm256_extract_epi64(totals, 0) + _mm256_extract_epi64(totals, 1) +
           _mm256_extract_epi64(totals, 2) + _mm256_extract_epi64(totals, 3);
  };
  int64_t count = 0;
  while (to - from >= 128) {
    // Four registers a round, so that the loop's own work is shared by four: each byte of
    // `sums` gains at most four a round, for at most 63 rounds.
    __m256i sums = _mm256_setzero_si256();
    for (int rounds = 0; rounds < 63 && to - from >= 128; ++rounds, from += 128) {
      sums =
          _mm256_sub_epi8(sums, _mm256_add_epi8(_mm256_add_epi8(newlines_at(0), newlines_at(1)),
                                                _mm256_add_epi8(newlines_at(2), newlines_at(3))));
    }
    count += total(sums);
  }
  // At most three registers' worth left.
  __m256i sums = _mm256_setzero_si256();
  for (; to - from >= 32; from += 32) sums = _mm256_sub_epi8(sums, newlines_at(0));
  return count + total(sums) + count_newlines_by_words(from, to);
}

}  // namespace
GRIDSUM_TARGET_END

extern const block_scanner avx2_scanner{"avx2", instruction_sets_of(GRIDSUM_KERNEL_SETS),
                                        scan_blocks_avx2, count_newlines_avx2};
#else
extern const block_scanner avx2_scanner{"avx2"};
#endif

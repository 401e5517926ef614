// The block scanner of AVX2, which some x86-64 machines have: 32 bytes to a register. Every
// machine with AVX2 has BMI1 and LZCNT too, and the scanner is compiled for all three (its mask
// work uses BMI1's bit instructions); it runs only where the machine says it has all three.

#include "matrix_text/block_scanner.h"

#ifdef GRIDSUM_HAVE_AVX2
#include <immintrin.h>

#include <cstddef>

#define GRIDSUM_KERNEL_SETS "avx2,bmi,lzcnt"
#include "block_scan_x86.h"

GRIDSUM_TARGET_BEGIN(GRIDSUM_KERNEL_SETS)
namespace {

// The vocabulary of block_scan_x86.h for registers of 32 bytes.
struct avx2_bytes : byte_vectors<32> {
  static uint64_t bits(vector v) { return static_cast<uint32_t>(_mm256_movemask_epi8(__m256i(v))); }
  static int64_t total(vector v) {
    const __m256i totals = _mm256_sad_epu8(__m256i(v), _mm256_setzero_si256());
    return _mm256_extract_epi64(totals, 0) + _mm256_extract_epi64(totals, 1) +
           _mm256_extract_epi64(totals, 2) + _mm256_extract_epi64(totals, 3);
  }
};

}  // namespace
GRIDSUM_TARGET_END

extern const block_scanner avx2_scanner{"avx2", instruction_sets_of(GRIDSUM_KERNEL_SETS),
                                        scan_by_vectors<avx2_bytes>,
                                        count_newlines_by_vectors<avx2_bytes>};
#else
extern const block_scanner avx2_scanner{"avx2"};
#endif

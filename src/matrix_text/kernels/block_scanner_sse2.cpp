// The block scanner of SSE2, which every x86-64 machine has: 16 bytes to a register.

#include "matrix_text/block_scanner.h"

#ifdef GRIDSUM_HAVE_SSE2
#include <emmintrin.h>

#include <cstddef>

#define GRIDSUM_KERNEL_SETS "sse2"
#include "block_scan_x86.h"

GRIDSUM_TARGET_BEGIN(GRIDSUM_KERNEL_SETS)
namespace {

// The vocabulary of block_scan_x86.h for registers of 16 bytes.
struct sse2_bytes : byte_vectors<16> {
  static uint64_t bits(vector v) { return static_cast<uint16_t>(_mm_movemask_epi8(__m128i(v))); }
  static int64_t total(vector v) {
    const __m128i totals = _mm_sad_epu8(__m128i(v), _mm_setzero_si128());
    return _mm_cvtsi128_si32(totals) + _mm_cvtsi128_si32(_mm_srli_si128(totals, 8));
  }
};

}  // namespace
GRIDSUM_TARGET_END

extern const block_scanner sse2_scanner{"sse2", instruction_sets_of(GRIDSUM_KERNEL_SETS),
                                        scan_by_vectors<sse2_bytes>,
                                        count_newlines_by_vectors<sse2_bytes>};
#else
extern const block_scanner sse2_scanner{"sse2"};
#endif

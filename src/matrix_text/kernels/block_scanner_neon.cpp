// The block scanner of NEON, which every arm64 machine has: 16 bytes to a register. Numbers are
// converted a word at a time.

#include "matrix_text/block_scanner.h"

#define GRIDSUM_KERNEL_SETS "neon"
#define GRIDSUM_KERNEL_BUILT GRIDSUM_HAVE_NEON
#if GRIDSUM_KERNEL_BUILT
#include <arm_neon.h>

#include "block_masks.h"

GRIDSUM_TARGET_BEGIN(GRIDSUM_KERNEL_SETS)

// One bit a byte, the first of 64 bytes lowest: each byte keeps its bit of a byte's weight, and
// three rounds of pairwise sums gather them.
inline uint64_t bits_of(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
  const uint8x16_t weights = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t ab = vpaddq_u8(vandq_u8(a, weights), vandq_u8(b, weights));
  const uint8x16_t cd = vpaddq_u8(vandq_u8(c, weights), vandq_u8(d, weights));
  const uint8x16_t all = vpaddq_u8(ab, cd);
  return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(all, all)), 0);
}

// What the classes of block_masks.h need of a register of 16 bytes.
struct neon_bytes {
  using vector = uint8x16_t;
  static vector splat(uint8_t byte) { return vdupq_n_u8(byte); }
  static vector equal(vector a, vector b) { return vceqq_u8(a, b); }
  static vector either(vector a, vector b) { return vorrq_u8(a, b); }
  // All ones in the bytes from `first` to `first + count - 1`, by one compare without sign.
  static vector in_range(vector text, uint8_t first, uint8_t count) {
    return vcltq_u8(vsubq_u8(text, splat(first)), splat(count));
  }
};

struct kernel : group_of_four<kernel_sets> {
  static block_masks classify(const char* p) {
    std::array<uint8x16_t, 4> digits;
    std::array<uint8x16_t, 4> spaces;
    std::array<uint8x16_t, 4> signs;
    for (std::size_t i = 0; i < 4; ++i) {
      const uint8x16_t text = vld1q_u8(reinterpret_cast<const uint8_t*>(p) + 16 * i);
      digits[i] = in_class<neon_bytes>(text, digit_ranges);
      spaces[i] = in_class<neon_bytes>(text, space_ranges);
      signs[i] = vorrq_u8(vceqq_u8(text, vdupq_n_u8('+')), vceqq_u8(text, vdupq_n_u8('-')));
    }
    return {bits_of(digits[0], digits[1], digits[2], digits[3]),
            bits_of(spaces[0], spaces[1], spaces[2], spaces[3]),
            bits_of(signs[0], signs[1], signs[2], signs[3])};
  }

  static unsigned convert(const char* text, const uint32_t* ends, int32_t* values) {
    return convert_four_by_words(text, ends, values);
  }
  static void convert_short(const char* text, const uint32_t* ends, int32_t* values) {
    convert_four_by_words(text, ends, values);
  }
  static void convert_tiny(const char* text, const uint32_t* ends, int32_t* values) {
    convert_four_by_words(text, ends, values);
  }
};

scan_result scan_blocks_neon(const char* text, const char* /*end*/, int32_t* slots,
                             std::size_t room) {
  return scan_blocks<kernel>(text, slots, room);
}

int64_t count_newlines_neon(const char* from, const char* to) {
  int64_t count = 0;
  const uint8x16_t newline = vdupq_n_u8('\n');
  while (to - from >= 16) {
    // Each byte of `sums` gains one per newline in its place, for at most 255 blocks.
    uint8x16_t sums = vdupq_n_u8(0);
    for (int blocks = 0; blocks < 255 && to - from >= 16; ++blocks, from += 16) {
      const uint8x16_t text = vld1q_u8(reinterpret_cast<const uint8_t*>(from));
      sums = vsubq_u8(sums, vceqq_u8(text, newline));
    }
    count += vaddlvq_u8(sums);
  }
  return count + count_newlines_by_words(from, to);
}

GRIDSUM_TARGET_END
#endif

GRIDSUM_KERNEL(block_scanner, neon_scanner, "neon", scan_blocks_neon, count_newlines_neon);

#include "block_scanner.h"

#include <array>

// The scanners, fastest first, each defined in its own file; a target that doesn't build one
// has its record with a name alone, which no machine runs.
extern const block_scanner avx512_scanner, avx2_scanner, sse2_scanner, neon_scanner, words_scanner;

template <>
std::span<const block_scanner* const> built_kernels<block_scanner>() {
  static constexpr std::array built = {&avx512_scanner, &avx2_scanner, &sse2_scanner, &neon_scanner,
                                       &words_scanner};
  static_assert(built.size() <= kernel_choice<block_scanner>::capacity);
  return built;
}

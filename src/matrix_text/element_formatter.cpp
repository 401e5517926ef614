#include "element_formatter.h"

#include <array>

// The formatters, fastest first, each defined in its own file; a target that doesn't build one
// has its record with a name alone, which no machine runs.
extern const element_formatter avx512_formatter, sse41_formatter, plain_formatter;

template <>
std::span<const element_formatter* const> built_kernels<element_formatter>() {
  static constexpr std::array built = {&avx512_formatter, &sse41_formatter, &plain_formatter};
  static_assert(built.size() <= kernel_choice<element_formatter>::capacity);
  return built;
}

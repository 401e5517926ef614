#pragma once

// The instruction sets a kernel is built with, as data that the kernel's record carries: a
// machine runs the kernel if it has every one of them. Each architecture family answers for its
// own sets, once, here; no machine has another family's.

#include <cstdint>
#include <string_view>

// By the names the compilers' target attributes give them.
enum class instruction_set : uint8_t {
  sse2,
  ssse3,
  sse41,
  popcnt,
  avx2,
  bmi,
  bmi2,
  lzcnt,
  avx512f,
  avx512bw,
  avx512vl,
  avx512dq,
  avx512vbmi,
  avx512vbmi2,
  neon,
};
constexpr std::string_view instruction_set_names[] = {
    "sse2",    "ssse3",    "sse4.1",   "popcnt",   "avx2",       "bmi",         "bmi2", "lzcnt",
    "avx512f", "avx512bw", "avx512vl", "avx512dq", "avx512vbmi", "avx512vbmi2", "neon"};
static_assert(std::size(instruction_set_names) ==
              static_cast<std::size_t>(instruction_set::neon) + 1);

// A bit a set. A record made without its sets is that of a kernel this target doesn't build,
// which no machine runs; a portable kernel needs none.
struct instruction_sets {
  static constexpr uint32_t not_built = uint32_t{1} << 31;
  uint32_t bits = not_built;
};
constexpr instruction_sets portable{0};

// The sets of a target attribute's list, "avx2,bmi,lzcnt": the same words name a kernel's sets
// in its record and in the target its code is compiled for.
consteval instruction_sets instruction_sets_of(std::string_view target) {
  uint32_t bits = 0;
  while (!target.empty()) {
    const std::size_t comma = target.find(',');
    const std::string_view name = target.substr(0, comma);
    std::size_t set = 0;
    while (instruction_set_names[set] != name) ++set;  // past the end: no such set, no constant
    bits |= uint32_t{1} << set;
    target = comma == std::string_view::npos ? std::string_view{} : target.substr(comma + 1);
  }
  return {bits};
}

#if defined(__x86_64__)
#include "x86_features.h"
#elif defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Every little-endian arm64 machine has NEON, the only order its kernel is built for.
inline bool machine_has(instruction_set set) { return set == instruction_set::neon; }
#else
inline bool machine_has(instruction_set) { return false; }
#endif

inline bool machine_runs(instruction_sets needed) {
  if ((needed.bits & instruction_sets::not_built) != 0) return false;
  for (std::size_t set = 0; set < std::size(instruction_set_names); ++set) {
    if ((needed.bits >> set & 1) != 0 && !machine_has(static_cast<instruction_set>(set))) {
      return false;
    }
  }
  return true;
}

// Compiles the functions between the two for `sets`, a string such as
// "avx2,bmi,lzcnt": a kernel's file puts its body, and the shared bodies it instantiates, in such
// a region. Only code of internal linkage goes in: an inline function of a header shared with
// the rest of the tool, compiled for the sets here, could be the copy that the linker keeps.
#define GRIDSUM_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define GRIDSUM_TARGET_BEGIN(sets) \
  GRIDSUM_PRAGMA(clang attribute push(__attribute__((target(sets))), apply_to = function))
#define GRIDSUM_TARGET_END GRIDSUM_PRAGMA(clang attribute pop)
#else
#define GRIDSUM_TARGET_BEGIN(sets) GRIDSUM_PRAGMA(GCC push_options) GRIDSUM_PRAGMA(GCC target(sets))
#define GRIDSUM_TARGET_END GRIDSUM_PRAGMA(GCC pop_options)
#endif

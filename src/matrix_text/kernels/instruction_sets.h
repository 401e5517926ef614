#pragma once

// The instruction sets a kernel is built with, as data that the kernel's record carries: a
// machine runs the kernel if it has every one of them. Each architecture family answers for its
// own sets in one check, machine_has: x86-64's in x86_features.h, the others' here; no machine
// has another family's.

#include <cstddef>
#include <cstdint>
#include <iterator>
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

  constexpr bool has(instruction_set set) const {
    return (bits >> static_cast<unsigned>(set) & 1) != 0;
  }
};
constexpr instruction_sets portable{0};

// The sets of a target attribute's list, "avx2,bmi,lzcnt", with those that the compilers take
// each of them to imply: the same words name a kernel's sets in its record and the target its
// code is compiled for, whose code may use every set that target implies.
consteval instruction_sets instruction_sets_of(std::string_view target) {
  uint32_t bits = 0;
  const auto add = [&](instruction_set set) { bits |= uint32_t{1} << static_cast<unsigned>(set); };
  while (!target.empty()) {
    const std::size_t comma = target.find(',');
    const std::string_view name = target.substr(0, comma);
    std::size_t set = 0;
    while (instruction_set_names[set] != name) ++set;  // past the end: no such set, no constant
    add(static_cast<instruction_set>(set));
    target = comma == std::string_view::npos ? std::string_view{} : target.substr(comma + 1);
  }
  // From the widest down, so that what a set implies brings in what that implies in turn.
  using enum instruction_set;
  const instruction_sets named{bits};
  if (named.has(avx512bw) || named.has(avx512vl) || named.has(avx512dq) || named.has(avx512vbmi) ||
      named.has(avx512vbmi2)) {
    add(avx512f);
  }
  if (instruction_sets{bits}.has(avx512f)) add(avx2);
  if (instruction_sets{bits}.has(avx2)) {
    add(sse41);
    add(popcnt);  // with SSE4.2
  }
  if (instruction_sets{bits}.has(sse41)) add(ssse3);
  if (instruction_sets{bits}.has(ssse3)) add(sse2);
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
    const auto named = static_cast<instruction_set>(set);
    if (needed.has(named) && !machine_has(named)) return false;
  }
  return true;
}

// Compiles the functions between the two for `sets`, a string such as "avx2,bmi,lzcnt", inside an
// unnamed namespace: a kernel's file puts its own code in such a region, and its shared bodies
// (block_masks.h) put theirs, for the sets its GRIDSUM_KERNEL_SETS names. Nothing compiled for a
// kernel's sets may be the copy that the linker keeps for a caller elsewhere, which may run on a
// machine without them: what a region defines is its file's alone, and the headers that a region's
// file shares with the rest of the tool come before it. Only x86-64 has sets that not all of its
// machines run; elsewhere the region is the target's own.
#define GRIDSUM_PRAGMA(text) _Pragma(#text)
#if !defined(__x86_64__)
#define GRIDSUM_TARGET_BEGIN(sets) namespace {
#define GRIDSUM_TARGET_END }
#elif defined(__clang__)
#define GRIDSUM_TARGET_BEGIN(sets)                                                         \
  GRIDSUM_PRAGMA(clang attribute push(__attribute__((target(sets))), apply_to = function)) \
  namespace {
#define GRIDSUM_TARGET_END \
  }                        \
  GRIDSUM_PRAGMA(clang attribute pop)
#else
// GCC 14 loses what follows a _Pragma in the same expansion: the namespace's brace comes first.
#define GRIDSUM_TARGET_BEGIN(sets) \
  namespace {                      \
  GRIDSUM_PRAGMA(GCC push_options) GRIDSUM_PRAGMA(GCC target(sets))
#define GRIDSUM_TARGET_END \
  }                        \
  GRIDSUM_PRAGMA(GCC pop_options)
#endif

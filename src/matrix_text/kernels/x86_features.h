#pragma once

// What an x86-64 machine lets the kernels use: the processor's sets, and whether the system saves
// their registers, asked of CPUID and XGETBV. Included by instruction_sets.h on x86-64 only.

#include <cpuid.h>

#include <cstdint>

// The sets every kernel of AVX-512 is built with: the byte permutes of VBMI and the byte
// compress of VBMI2, and the bit instructions of the machines that have them.
#define GRIDSUM_AVX512_SETS \
  "avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,avx512vbmi2,bmi,bmi2,lzcnt,popcnt"

// ECX of CPUID's `leaf`, or 0 where the processor has no such leaf.
inline unsigned cpuid_ecx(unsigned leaf) {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  return __get_cpuid(leaf, &eax, &ebx, &ecx, &edx) != 0 ? ecx : 0;
}

// Asked of CPUID itself: not every compiler names LZCNT, and a machine without it would run the
// instruction as BSR, with another result.
inline bool machine_has_lzcnt() { return (cpuid_ecx(0x80000001) & bit_LZCNT) != 0; }

// Whether the system saves and restores the registers of AVX-512 (the mask registers, the upper
// halves of the first sixteen vector registers and the sixteen others) besides those of SSE and
// AVX, as XCR0 says: where it doesn't, a processor that has AVX-512 may not run it.
inline bool system_saves_avx512_registers() {
  if ((cpuid_ecx(1) & bit_OSXSAVE) == 0) return false;
  uint32_t low = 0;
  uint32_t high = 0;
  // XGETBV by its bytes: the mnemonic needs an assembler that knows XSAVE.
  __asm__(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(0));
  constexpr uint32_t sse_avx_and_avx512 = 0xe6;
  return (low & sse_avx_and_avx512) == sse_avx_and_avx512;
}

inline bool machine_has(instruction_set set) {
  switch (set) {
    case instruction_set::sse2:
      return true;  // every x86-64 machine
    case instruction_set::ssse3:
      return __builtin_cpu_supports("ssse3") != 0;
    case instruction_set::sse41:
      return __builtin_cpu_supports("sse4.1") != 0;
    case instruction_set::popcnt:
      return __builtin_cpu_supports("popcnt") != 0;
    case instruction_set::avx2:
      return __builtin_cpu_supports("avx2") != 0;
    case instruction_set::bmi:
      return __builtin_cpu_supports("bmi") != 0;
    case instruction_set::bmi2:
      return __builtin_cpu_supports("bmi2") != 0;
    case instruction_set::lzcnt:
      return machine_has_lzcnt();
    // Every kernel of AVX-512 needs its foundation, F: where the system doesn't save the
    // registers, the machine has none of it.
    case instruction_set::avx512f:
      return __builtin_cpu_supports("avx512f") != 0 && system_saves_avx512_registers();
    case instruction_set::avx512bw:
      return __builtin_cpu_supports("avx512bw") != 0;
    case instruction_set::avx512vl:
      return __builtin_cpu_supports("avx512vl") != 0;
    case instruction_set::avx512dq:
      return __builtin_cpu_supports("avx512dq") != 0;
    case instruction_set::avx512vbmi:
      return __builtin_cpu_supports("avx512vbmi") != 0;
    case instruction_set::avx512vbmi2:
      return __builtin_cpu_supports("avx512vbmi2") != 0;
    case instruction_set::neon:
      return false;
  }
  return false;
}

#pragma once

// What an x86-64 machine lets the kernels of AVX2 and AVX-512 use: the processor's sets, and
// whether the system saves their registers, asked of CPUID and XGETBV. Included only where the
// build has such kernels.

#include <cpuid.h>

#include <cstdint>

// Asked of CPUID itself: not every compiler names LZCNT, and a machine without it would run the
// instruction as BSR, with another result.
inline bool machine_has_lzcnt() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  return __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_LZCNT) != 0;
}

// Whether the system saves and restores the registers of AVX-512 (the mask registers, the upper
// halves of the first sixteen vector registers and the sixteen others) besides those of SSE and
// AVX, as XCR0 says: where it doesn't, a processor that has AVX-512 may not run it.
inline bool system_saves_avx512_registers() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
  uint32_t low = 0;
  uint32_t high = 0;
  // XGETBV by its bytes: the mnemonic needs an assembler that knows XSAVE.
  __asm__(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(0));
  constexpr uint32_t sse_avx_and_avx512 = 0xe6;
  return (low & sse_avx_and_avx512) == sse_avx_and_avx512;
}

// Whether the machine runs code built with every set the kernels of AVX-512 are built with:
// -mavx512f -mavx512bw -mavx512vl -mavx512dq -mavx512vbmi -mavx512vbmi2 -mbmi -mbmi2 -mlzcnt
// -mpopcnt.
inline bool machine_runs_avx512_kernels() {
  return machine_has_lzcnt() && __builtin_cpu_supports("avx512f") != 0 &&
         __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
         __builtin_cpu_supports("avx512dq") != 0 && __builtin_cpu_supports("avx512vbmi") != 0 &&
         __builtin_cpu_supports("avx512vbmi2") != 0 && __builtin_cpu_supports("bmi") != 0 &&
         __builtin_cpu_supports("bmi2") != 0 && __builtin_cpu_supports("popcnt") != 0 &&
         system_saves_avx512_registers();
}

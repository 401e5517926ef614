#pragma once

// The intrinsics, for the kernels of AVX-512. GCC 12's header leaves some values undefined on
// purpose (a register's halves about to be replaced), and at -O2 warns of them where its
// functions are inlined into ours.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

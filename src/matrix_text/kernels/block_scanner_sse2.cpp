// The block scanner of SSE2, which every x86-64 machine has: 16 bytes to a register.

#define GRIDSUM_KERNEL_SETS "sse2"
#define GRIDSUM_KERNEL_BUILT GRIDSUM_HAVE_SSE2
#include "block_scan_x86.h"

GRIDSUM_KERNEL(block_scanner, sse2_scanner, "sse2", scan_by_vectors<16>,
               count_newlines_by_vectors<16>);

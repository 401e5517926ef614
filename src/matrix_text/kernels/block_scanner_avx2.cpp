// The block scanner of AVX2, which some x86-64 machines have: 32 bytes to a register. Every
// machine with AVX2 has BMI1 and LZCNT too, and the scanner is compiled for all three (its mask
// work uses BMI1's bit instructions); it runs only where the machine says it has all three.

#define GRIDSUM_KERNEL_SETS "avx2,bmi,lzcnt"
#define GRIDSUM_KERNEL_BUILT GRIDSUM_HAVE_AVX2
#include "block_scan_x86.h"

GRIDSUM_KERNEL(block_scanner, avx2_scanner, "avx2", scan_by_vectors<32>,
               count_newlines_by_vectors<32>);

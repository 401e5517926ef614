#pragma once

// Division by a constant as a multiplication and a shift, as the vector formatters divide: the
// quotient of n by d is (n * reciprocal(d, shift)) >> shift, for every n up to a bound that
// exact_up_to checks where the constant is defined.

#include <cstdint>

// 2^shift / divisor, rounded up.
constexpr uint64_t reciprocal(uint64_t divisor, int shift) {
  return ((uint64_t{1} << shift) + divisor - 1) / divisor;
}

// Whether the multiplication and shift give the quotient of every n from 0 to `most`. With the
// reciprocal m = (2^shift + e) / divisor, n * m / 2^shift is n / divisor plus n * e / (divisor *
// 2^shift), which keeps it below the next quotient while n * e < 2^shift, for any remainder.
// The products must also fit in 64 bits.
constexpr bool exact_up_to(uint64_t divisor, int shift, uint64_t most) {
  const uint64_t excess = reciprocal(divisor, shift) * divisor - (uint64_t{1} << shift);
  const bool product_fits = most <= UINT64_MAX / reciprocal(divisor, shift);
  return product_fits && (excess == 0 || most < ((uint64_t{1} << shift) + excess - 1) / excess);
}

// The divisions of the vector formatters: by 10^8 and 10^4 in 32-bit lanes (the products in 64
// bits), by 100 and 10 in 16-bit lanes (the high halves of the products, then a shift).
constexpr int by_1e8_shift = 57;
constexpr auto by_1e8 = static_cast<uint32_t>(reciprocal(100000000, by_1e8_shift));
static_assert(reciprocal(100000000, by_1e8_shift) < uint64_t{1} << 32 &&
              exact_up_to(100000000, by_1e8_shift, uint64_t{1} << 31));
constexpr int by_1e4_shift = 45;
constexpr auto by_1e4 = static_cast<uint32_t>(reciprocal(10000, by_1e4_shift));
static_assert(reciprocal(10000, by_1e4_shift) < uint64_t{1} << 32 &&
              exact_up_to(10000, by_1e4_shift, 99999999));
constexpr int by_100_shift = 19;
constexpr auto by_100 = static_cast<int16_t>(reciprocal(100, by_100_shift));
static_assert(reciprocal(100, by_100_shift) < uint64_t{1} << 15 &&
              exact_up_to(100, by_100_shift, 9999));
constexpr auto by_10 = static_cast<int16_t>(reciprocal(10, 16));
static_assert(reciprocal(10, 16) < uint64_t{1} << 15 && exact_up_to(10, 16, 99));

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

#pragma once

// A matrix in an anonymous shared mapping, so that processes forked after its creation read
// and write the same slots as their parent.

#include <cstddef>
#include <cstdint>

#include "matrix_dims.h"

struct shared_matrix {
  int32_t* base;  // MAP_FAILED when the system refused the area
  matrix_dims dims;
};

// The number of slots of a matrix of `dims`: the 64-bit product of rows and cols.
inline int64_t element_count(matrix_dims dims) { return int64_t{dims.rows} * dims.cols; }

// The length in bytes of an area for `dims`, or 0 when no area can have them: a dim that is
// not positive, or a length beyond what the address space can hold.
std::size_t area_length(matrix_dims dims);

// Maps a zero-filled area of `dims`, read-write and shared with every later child.
shared_matrix map_shared_matrix(matrix_dims dims);

// Releases the whole area.
void unmap_shared_matrix(const shared_matrix& matrix);

// Makes every page of the area present, and mapped in this process, with one call instead of a
// fault on each. Only a hint: a system without the call makes them on first use.
void prefault_shared_matrix(const shared_matrix& matrix);
// The same for the pages that hold the `count` slots from `first` in row-major order.
void prefault_shared_slots(const shared_matrix& matrix, int64_t first, int64_t count);
// The same for share `share` of `shares`: the area's pages cut into that many runs of nearly
// equal length, in order. A share of no page makes no call.
void prefault_shared_share(const shared_matrix& matrix, int64_t share, int64_t shares);

// The slot of `row` and `column`, in row-major order.
inline int32_t& element_at(const shared_matrix& matrix, int64_t row, int64_t column) {
  return matrix.base[int64_t{matrix.dims.cols} * row + column];
}

#pragma once

// Writing the matrix text form: the header on a line of its own and one row per line, each
// number followed by a space.

#include <cstdint>

#include "matrix_dims.h"

// Writes the header line and the rows of a row-major area of `dims` to `fd`. Returns 0, or
// the errno of the write that failed.
int write_matrix(int fd, matrix_dims dims, const int32_t* elements);

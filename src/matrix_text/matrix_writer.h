#pragma once

// Writing the matrix text form: the header on a line of its own and one row per line, each
// number followed by a space.

#include <cstdint>
#include <span>
#include <string_view>

#include "matrix_dims.h"

// Writes the header line and the rows of a row-major area of `dims` to `fd`. Returns 0, or
// the errno of the write that failed.
int write_matrix(int fd, matrix_dims dims, const int32_t* elements);

// For tests and benchmarks: the ways this machine can write the numbers, fastest first, and the
// choice of the one that later writes use. The tool always writes the fastest way.
std::span<const std::string_view> writer_kernels();
bool choose_writer_kernel(std::string_view name);

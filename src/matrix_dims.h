#pragma once

#include <cstdint>

// Rows and cols of a matrix, in the order its header gives them.
struct matrix_dims {
  int32_t rows;
  int32_t cols;
};

inline bool operator==(matrix_dims a, matrix_dims b) {
  return a.rows == b.rows && a.cols == b.cols;
}

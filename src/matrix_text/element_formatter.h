#pragma once

// The ways to turn a run of elements into text: each element as a decimal number followed by a
// space, and a newline after the last element of each row. There is one formatter per
// instruction set that has one, each in a file of its own whose code is compiled for that set,
// and a plain one that every machine runs and the others are tested against.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kernels/instruction_sets.h"
#include "kernels/kernel_choice.h"

// Where the text stands in the rows: the elements in a row, and those the current row still has
// to come, at least 1.
struct row_position {
  int64_t cols;
  int64_t left_in_row;
};

// Writes `count` elements at `out`, moving `row` on, and returns the end of the text. It may
// store up to `formatted_room(count, cols)` bytes from `out`: the bytes past the text it
// returns are scratch, for the next text to overwrite.
using format_function = char* (*)(char* out, const int32_t* elements, std::size_t count,
                                  row_position& row);

// A formatter's record, defined in the formatter's own file; one this target doesn't build has a
// name alone.
struct element_formatter {
  std::string_view name;
  instruction_sets needs = {};
  format_function format = nullptr;
};

// The most a formatter stores for `count` elements of rows of `cols`: a sign, ten digits and a
// space each, a newline at each row's end, and the stores that reach past the last number.
constexpr std::size_t formatted_room(std::size_t count, int64_t cols) {
  return count * 12 + count / static_cast<std::size_t>(cols) + 1 + 16;
}

// The formatters this build holds that this machine can run, fastest first, and the current
// one, which writing uses now: kernels<element_formatter>() (kernel_choice.h). The plain one,
// which every machine runs, is last.
template <>
std::span<const element_formatter* const> built_kernels<element_formatter>();

// The plain formatter's way, which the vector ones take for the elements after their last group.
char* format_elements_plain(char* out, const int32_t* elements, std::size_t count,
                            row_position& row);

// The elements that a vector formatter's groups leave, formatted the plain way from the position
// `at` that it kept in registers, which then goes back to `row` (behind a reference, which the
// text written may alias, it would be stored and loaded again at every byte).
inline char* format_rest_plain(char* out, const int32_t* rest, std::size_t count, row_position at,
                               row_position& row) {
  out = format_elements_plain(out, rest, count, at);
  row = at;
  return out;
}

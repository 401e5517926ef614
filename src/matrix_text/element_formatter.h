#pragma once

// The ways to turn a run of elements into text: each element as a decimal number followed by a
// space, and a newline after the last element of each row. There is one formatter per
// instruction set that has one, in a file of its own built with that set's flags, and a plain
// one that every machine runs and the others are tested against.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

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

struct element_formatter {
  std::string_view name;
  format_function format;
};

// The most a formatter stores for `count` elements of rows of `cols`: a sign, ten digits and a
// space each, a newline at each row's end, and the stores that reach past the last number.
constexpr std::size_t formatted_room(std::size_t count, int64_t cols) {
  return count * 12 + count / static_cast<std::size_t>(cols) + 1 + 16;
}

// The formatters this build holds that this machine can run, fastest first; the plain one,
// which every machine runs, is last.
std::span<const element_formatter> available_element_formatters();
// Their names, in the same order.
std::span<const std::string_view> element_formatter_names();

// The formatter that writing uses now: the fastest, unless a test or a benchmark chose another.
const element_formatter& current_element_formatter();
// For tests and benchmarks: makes the named formatter current. False, and no change, if it
// isn't available.
bool choose_element_formatter(std::string_view name);

// The kernels, each defined in its own file where the build and the target have its set.
char* format_elements_plain(char* out, const int32_t* elements, std::size_t count,
                            row_position& row);
#ifdef GRIDSUM_HAVE_AVX512
char* format_elements_avx512(char* out, const int32_t* elements, std::size_t count,
                             row_position& row);
#endif
#ifdef GRIDSUM_HAVE_SSE41
char* format_elements_sse41(char* out, const int32_t* elements, std::size_t count,
                            row_position& row);
#endif

#pragma once

// Texts of numbers for the tests of the reader, its scanners and the whole tool, with the values
// a reader must take from them worked out here by plain arithmetic, apart from the reader; and
// what the tests of the reader and its scanners share to read them on each kernel.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "matrix_dims.h"
#include "matrix_text/block_scanner.h"
#include "matrix_text/matrix_reader.h"
#include "test_support.h"

struct number {
  std::string text;
  std::optional<int32_t> value;  // none where the text is outside the signed 32-bit range
};

// The value of an optionally signed run of decimal digits, or none outside the 32-bit range.
std::optional<int32_t> value_of(std::string_view text);

// One number of each kind a text may hold: 1 to 30 digits, with and without leading zeros, at
// and past the ends of the range, with no sign, a minus and a plus.
std::vector<number> every_kind_of_number();

// A number as they come in real files: short (-1000 to 1000) but for `long_per_mille` in a
// thousand, which are mostly of the full range, some with leading zeros (up to 30 digits), and,
// if `out_of_range` allows, now and then one of 10 to 30 digits that doesn't fit.
number realistic_number(std::mt19937& random, unsigned long_per_mille, bool out_of_range);

// Whitespace between numbers as real files have it: mostly a space, now and then a newline, a
// CR LF, a tab or a run of several.
std::string realistic_separator(std::mt19937& random);

// The values a reader takes from `numbers` read in order: up to the first that doesn't fit.
struct expected_values {
  std::vector<int32_t> values;
  bool out_of_range;  // whether a number that doesn't fit stops them
};
expected_values values_read(const std::vector<number>& numbers);

// The text of a matrix of `dims` whose element at `index`, counted in row-major order, is
// `element(index)`. Each element is followed by `after(index)`, by default as the tool writes:
// a space, and a newline after each row's last.
using element_function = std::function<int32_t(int64_t index)>;
using separator_function = std::function<std::string_view(int64_t index)>;
std::string matrix_text(matrix_dims dims, const element_function& element,
                        const separator_function& after = {});
std::string matrix_text(matrix_dims dims, const std::vector<int32_t>& elements,
                        const separator_function& after = {});

// The sum of two elements as the tool adds them, wrapping around the 32-bit range.
inline int32_t wrapping_sum(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// What a reader took from a text: the values, the status of the read that stopped it, and,
// where the test checks it, the line of that read.
struct outcome {
  std::vector<int32_t> values;
  read_status status;
  int64_t line = 0;
  bool operator==(const outcome&) const = default;
};
void PrintTo(const outcome& o, std::ostream* os);

// Makes the readers made in its scope read by the kernel `name`, and the fastest after.
class reading_by {
 public:
  explicit reading_by(std::string_view name);
  ~reading_by();
  reading_by(const reading_by&) = delete;
  reading_by& operator=(const reading_by&) = delete;
};

// The scanner of that name, which this machine must run.
const block_scanner& block_scanner_named(std::string_view name);

// The names of the kernels this machine reads by, fastest first.
std::vector<std::string> every_kernel();

// A test run once for each kernel of every_kernel(), as a test of its own, its name the
// parameter: the readers made in it read by that kernel.
class on_each_kernel : public testing::TestWithParam<std::string> {
 protected:
  const std::string& kernel() const { return GetParam(); }

 private:
  reading_by by_{GetParam()};
};

// Names each instance after its kernel, each byte a test's name can't hold as an underscore.
std::string kernel_name(const testing::TestParamInfo<std::string>& info);

// The room for the buffers of readers made one after another, of any capacity up to
// `most_capacity`, made once for a test: it ends where a page that can't be touched begins, as a
// reader's own mapping does, so that a scanner that reads a byte past its room faults at once.
class reader_room {
 public:
  explicit reader_room(std::size_t most_capacity = matrix_reader::default_capacity);
  std::span<char> region() const { return bytes_.all(); }

 private:
  guarded_bytes bytes_;
};

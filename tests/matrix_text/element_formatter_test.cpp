#include "matrix_text/element_formatter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct formatted {
  std::string text;
  int64_t left_in_row;
};

// The text that std::to_chars gives for `values` from `row` on, and where the row stands after.
formatted as_to_chars_formats(std::span<const int32_t> values, row_position row) {
  formatted expected{"", 0};
  char number[16];
  for (const int32_t value : values) {
    expected.text.append(number, std::to_chars(number, number + sizeof number, value).ptr);
    expected.text += ' ';
    if (--row.left_in_row == 0) {
      expected.text += '\n';
      row.left_in_row = row.cols;
    }
  }
  expected.left_in_row = row.left_in_row;
  return expected;
}

// A value of 1 to `most_digits` digits, of either sign.
int32_t random_value(std::mt19937& random, int most_digits) {
  int64_t bound = 1;
  for (int digits = 1 + static_cast<int>(random() % most_digits); digits > 0; --digits) bound *= 10;
  const auto magnitude = static_cast<int64_t>(random() % std::min<int64_t>(bound, 2147483648));
  return static_cast<int32_t>(random() % 2 != 0 ? magnitude : -magnitude);
}

constexpr std::size_t most_elements = 100;

// Every length's bounds of both signs (9 and 10, ..., 999999999 and 1000000000, the ends of the
// range, 0), each at every place of a block of 16 numbers of at most four digits and of one of
// longer numbers, so that the vector formatters meet each bound at each place of their groups
// beside numbers that take either of their ways; then thousands of numbers of every length.
std::vector<int32_t> bounds_in_every_place(std::mt19937& random) {
  std::vector<int32_t> bounds = {-2147483647 - 1, 2147483647, -2147483647, 0, -1};
  for (int64_t power = 10; power <= 1000000000; power *= 10) {
    for (const int64_t magnitude : {power - 1, power}) {
      bounds.push_back(static_cast<int32_t>(magnitude));
      bounds.push_back(static_cast<int32_t>(-magnitude));
    }
  }
  const auto longer = [&random] {
    const auto magnitude = static_cast<int32_t>(10000 + random() % (2147483647 - 10000));
    return random() % 2 != 0 ? magnitude : -magnitude;
  };
  std::vector<int32_t> values;
  for (const int32_t bound : bounds) {
    for (const bool short_block : {true, false}) {
      for (std::size_t place = 0; place < 16; ++place) {
        for (std::size_t i = 0; i < 16; ++i) {
          values.push_back(i == place ? bound : short_block ? random_value(random, 4) : longer());
        }
      }
    }
  }
  for (int i = 0; i < 4096; ++i) values.push_back(random_value(random, 10));
  return values;
}

// The elements formatters meet: all of the widest text, which stores reach the room's end
// with; of at most four digits, which a vector formatter may take together; of every length,
// with a run of 16 of at most four digits now and then; and, longer than the others, every
// bound in every place.
std::vector<std::vector<int32_t>> kinds_of_elements() {
  std::mt19937 random(11);
  std::vector<std::vector<int32_t>> kinds(3, std::vector<int32_t>(most_elements));
  kinds[0].assign(most_elements, -2147483647 - 1);
  for (int32_t& value : kinds[1]) value = random_value(random, 4);
  for (std::size_t i = 0; i < most_elements; ++i)
    kinds[2][i] = random_value(random, i / 16 % 3 == 1 ? 4 : 10);
  kinds[1][3] = 0;
  kinds[2][5] = 2147483647;
  kinds.push_back(bounds_in_every_place(random));
  return kinds;
}

// Every count up to a few blocks of 16, and all the elements of a kind, in rows of widths below,
// at and above 16, starting at each end of a row and in its middle; every formatter's text ends
// within formatted_room, which ends where a page that can't be touched begins.
TEST(element_formatter, every_formatter_writes_as_to_chars_within_its_room) {
  const std::vector<std::vector<int32_t>> kinds = kinds_of_elements();
  std::size_t most_room = 0;
  for (const std::vector<int32_t>& elements : kinds)
    most_room = std::max(most_room, formatted_room(elements.size(), 1));
  guarded_slots area((most_room + 3) / 4);
  char* const end = reinterpret_cast<char*>(area.data() + (most_room + 3) / 4);
  for (const element_formatter& formatter : kernels<element_formatter>().available()) {
    SCOPED_TRACE(formatter.name);
    for (const std::vector<int32_t>& elements : kinds) {
      std::vector<std::size_t> counts(most_elements + 1);
      for (std::size_t count = 0; count <= most_elements; ++count) counts[count] = count;
      if (elements.size() > most_elements) counts.push_back(elements.size());
      for (const int64_t cols : {1, 2, 3, 7, 15, 16, 17, 40, 1000}) {
        for (const int64_t left_in_row : {cols, int64_t{1}, (cols + 1) / 2}) {
          for (const std::size_t count : counts) {
            SCOPED_TRACE(testing::Message() << "cols " << cols << ", left in row " << left_in_row
                                            << ", count " << count << ", from " << elements[0]);
            const std::span<const int32_t> values(elements.data(), count);
            const formatted expected = as_to_chars_formats(values, {cols, left_in_row});
            char* const out = end - formatted_room(count, cols);
            row_position row{cols, left_in_row};
            char* const text_end = formatter.format(out, values.data(), count, row);
            EXPECT_LE(text_end, end);
            // Past the end is the guard, which can't be read.
            if (text_end > end) continue;
            EXPECT_EQ(std::string(out, text_end), expected.text);
            EXPECT_EQ(row.cols, cols);
            EXPECT_EQ(row.left_in_row, expected.left_in_row);
          }
        }
      }
    }
  }
}

}  // namespace

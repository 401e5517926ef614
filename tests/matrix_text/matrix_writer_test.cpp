#include "matrix_text/matrix_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "matrix_text/matrix_reader.h"
#include "test_support.h"

namespace {

std::string contents_of(int fd) {
  std::string content;
  lseek(fd, 0, SEEK_SET);
  char block[4096];
  for (ssize_t got; (got = read(fd, block, sizeof block)) > 0;) content.append(block, got);
  return content;
}

std::string written(matrix_dims dims, const std::vector<int32_t>& elements) {
  const int fd = memfd_create("out", 0);
  EXPECT_EQ(write_matrix(fd, dims, elements.data()), 0);
  std::string content = contents_of(fd);
  close(fd);
  return content;
}

// Runs `check` once with each way this machine can write, the fastest left chosen after.
template <typename body>
void on_every_kernel(body check) {
  for (const std::string_view kernel : writer_kernels()) {
    SCOPED_TRACE(kernel);
    ASSERT_TRUE(choose_writer_kernel(kernel));
    check();
  }
  choose_writer_kernel(writer_kernels().front());
}

// The text that std::to_chars gives, row by row.
std::string as_to_chars_writes(matrix_dims dims, const std::vector<int32_t>& elements) {
  std::string text = std::to_string(dims.rows) + "x" + std::to_string(dims.cols) + "\n";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    text += std::to_string(elements[i]) + " ";
    if ((i + 1) % static_cast<std::size_t>(dims.cols) == 0) text += "\n";
  }
  return text;
}

TEST(write_matrix, writes_header_line_and_one_row_per_line) {
  on_every_kernel([] {
    EXPECT_EQ(written({2, 3}, {2, 4, 6, 8, 10, 12}), "2x3\n2 4 6 \n8 10 12 \n");
    EXPECT_EQ(written({3, 1}, {-7, 2147483647, -2147483648}),
              "3x1\n-7 \n2147483647 \n-2147483648 \n");
    EXPECT_EQ(written({1, 1}, {0}), "1x1\n0 \n");
    // Every digit count, and the values around each power of ten.
    EXPECT_EQ(written({2, 7},
                      {9, 10, 99, 100, 9999999, 10000000, 99999999,  //
                       -100000000, 999999999, -1000000000, 1000000001, 2147483646, -2147483647, 1}),
              "2x7\n9 10 99 100 9999999 10000000 99999999 \n"
              "-100000000 999999999 -1000000000 1000000001 2147483646 -2147483647 1 \n");
  });
}

TEST(write_matrix, writes_every_digit_count_as_to_chars_does) {
  std::vector<int32_t> values = {0, -2147483647 - 1, 2147483647, -2147483647};
  for (int64_t power = 1; power <= 1000000000; power *= 10) {
    for (const int64_t near : {power - 1, power, power + 1}) {
      values.push_back(static_cast<int32_t>(near));
      values.push_back(static_cast<int32_t>(-near));
    }
  }
  const matrix_dims dims{1, static_cast<int32_t>(values.size())};
  on_every_kernel([&] { EXPECT_EQ(written(dims, values), as_to_chars_writes(dims, values)); });
}

// Values of every length and sign, every other run of 32 of at most four digits, in rows of
// every width up to a few groups of sixteen, so that a row ends at every place in a group, and
// in runs that don't end on a group either.
TEST(write_matrix, writes_random_rows_of_every_width_as_to_chars_does) {
  std::mt19937 random(5);
  std::vector<int32_t> values(9001);
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto magnitude = static_cast<int32_t>(random() >> (1 + random() % 31));
    if (i / 32 % 2 != 0) magnitude %= 10000;
    values[i] = random() % 2 != 0 ? magnitude : -magnitude - static_cast<int32_t>(random() % 2);
  }
  for (int32_t cols = 1; cols <= 40; ++cols) {
    SCOPED_TRACE(cols);
    const auto rows = static_cast<int32_t>(values.size()) / cols;
    const std::vector<int32_t> elements(values.begin(), values.begin() + rows * cols);
    on_every_kernel([&] {
      EXPECT_EQ(written({rows, cols}, elements), as_to_chars_writes({rows, cols}, elements));
    });
  }
}

TEST(write_matrix, output_reads_back_unchanged) {
  // Large enough to pass through the output buffer many times.
  const matrix_dims dims{700, 300};
  std::mt19937 random(7);
  std::vector<int32_t> elements(static_cast<std::size_t>(dims.rows) * dims.cols);
  for (int32_t& element : elements) element = static_cast<int32_t>(random());
  elements[0] = -2147483648;
  on_every_kernel([&] {
    const int fd = memory_fd(written(dims, elements));
    matrix_reader reader(fd, 4093);
    matrix_dims read_dims{};
    header_part part{};
    ASSERT_EQ(read_matrix_header(reader, read_dims, part), read_status::ok);
    EXPECT_EQ(read_dims, dims);
    std::vector<int32_t> read_back(elements.size());
    for (int32_t& slot : read_back) ASSERT_EQ(read_matrix_element(reader, slot), read_status::ok);
    EXPECT_EQ(read_back, elements);
    int32_t extra = 0;
    EXPECT_EQ(read_matrix_element(reader, extra), read_status::end_of_file);
    close(fd);
  });
}

TEST(write_matrix, returns_the_errno_of_a_failed_write) {
  const int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  // Output that fits the buffer, and output many times its size, which must stop at the
  // first failed write rather than run on.
  for (const matrix_dims dims : {matrix_dims{2, 2}, matrix_dims{1000, 700}}) {
    SCOPED_TRACE(dims.rows);
    const std::vector<int32_t> elements(static_cast<std::size_t>(dims.rows) * dims.cols,
                                        -2147483647);
    EXPECT_EQ(write_matrix(fd, dims, elements.data()), ENOSPC);
  }
  close(fd);
}

TEST(write_matrix, the_plain_way_is_always_there_and_last) {
  const std::span<const std::string_view> names = writer_kernels();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "plain");
  EXPECT_FALSE(choose_writer_kernel("no such kernel"));
}

}  // namespace

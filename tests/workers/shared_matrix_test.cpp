#include "workers/shared_matrix.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct length_case {
  matrix_dims dims;
  uint64_t length;        // in a 64-bit address space
  uint64_t length_32bit;  // in a 32-bit one, where no object passes 2 GiB
};

TEST(area_length, is_four_bytes_a_slot_and_zero_when_no_area_fits) {
  const std::vector<length_case> cases = {
      {{2, 3}, 24, 24},
      {{1, 1}, 4, 4},
      {{0, 4}, 0, 0},
      {{4, 0}, 0, 0},
      {{-2, 3}, 0, 0},
      {{2, -3}, 0, 0},
      {{-2, -3}, 0, 0},
      {{-2147483647 - 1, -2147483647 - 1}, 0, 0},
      {{2147483647, 2147483647}, 0, 0},
      {{16384, 8192}, uint64_t{1} << 29, uint64_t{1} << 29},
      {{16384, 32768}, uint64_t{1} << 31, 0},
      {{30000, 30000}, 3600000000, 0},
      {{46341, 46341}, uint64_t{46341} * 46341 * 4, 0},
      {{65536, 65536}, uint64_t{1} << 34, 0},
  };
  for (const length_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dims.rows) + "x" + std::to_string(c.dims.cols));
    EXPECT_EQ(area_length(c.dims), sizeof(std::size_t) == 8 ? c.length : c.length_32bit);
  }
}

TEST(map_shared_matrix, refuses_dims_without_a_valid_length) {
  for (const matrix_dims dims :
       {matrix_dims{0, 4}, matrix_dims{-2, -3}, matrix_dims{2147483647, 2147483647}}) {
    EXPECT_EQ(map_shared_matrix(dims).base, MAP_FAILED);
  }
}

TEST(map_shared_matrix, is_zero_filled_row_major_and_shared_with_children) {
  const shared_matrix matrix = map_shared_matrix({3, 5});
  ASSERT_NE(matrix.base, MAP_FAILED);
  for (int64_t i = 0; i < element_count(matrix.dims); ++i) EXPECT_EQ(matrix.base[i], 0);
  EXPECT_EQ(&element_at(matrix, 2, 1), matrix.base + 11);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    element_at(matrix, 1, 4) = 42;
    _exit(0);
  }
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(matrix.base[9], 42);
  unmap_shared_matrix(matrix);
}

// Which pages of `matrix` are present, as mincore sees them.
std::vector<bool> present_pages(const shared_matrix& matrix) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> flags((area_length(matrix.dims) + page - 1) / page);
  EXPECT_EQ(mincore(matrix.base, area_length(matrix.dims), flags.data()), 0);
  std::vector<bool> present;
  for (const unsigned char flag : flags) present.push_back((flag & 1) != 0);
  return present;
}

// The shares of an area's pages, in order, cover each page once; where there are more shares
// than pages, most hold none. Each is made present in an area of its own.
TEST(prefault_shared_share, makes_its_own_pages_and_no_other) {
  const auto page = static_cast<int32_t>(sysconf(_SC_PAGESIZE));
  const shared_matrix probe = map_shared_matrix({page / 4, 3});
  ASSERT_NE(probe.base, MAP_FAILED);
  prefault_shared_matrix(probe);
  const std::vector<bool> probed = present_pages(probe);
  unmap_shared_matrix(probe);
  if (probed != std::vector<bool>(3, true)) GTEST_SKIP() << "this system makes pages on first use";

  // 10 pages, and 2.5 pages (the last one in part).
  for (const matrix_dims dims : {matrix_dims{page / 4, 10}, matrix_dims{page / 8, 5}}) {
    for (const int64_t shares : {int64_t{1}, int64_t{4}, int64_t{25}}) {
      SCOPED_TRACE(std::to_string(dims.cols) + " columns in " + std::to_string(shares) + " shares");
      std::vector<int> made;  // how many shares made each page
      int64_t empty = 0;
      for (int64_t share = 0; share < shares; ++share) {
        SCOPED_TRACE("share " + std::to_string(share));
        const shared_matrix matrix = map_shared_matrix(dims);
        ASSERT_NE(matrix.base, MAP_FAILED);
        prefault_shared_share(matrix, share, shares);
        const std::vector<bool> present = present_pages(matrix);
        made.resize(present.size());
        const int64_t count = std::count(present.begin(), present.end(), true);
        empty += count == 0;
        for (std::size_t i = 0; i < present.size(); ++i) made[i] += present[i];
        // A share is one run of pages.
        const auto first = std::find(present.begin(), present.end(), true);
        EXPECT_EQ(std::find(first, present.end(), false) - first, count);
        unmap_shared_matrix(matrix);
      }
      EXPECT_EQ(made, std::vector<int>(made.size(), 1));
      EXPECT_EQ(empty, std::max<int64_t>(shares - static_cast<int64_t>(made.size()), 0));
    }
  }
}

TEST(element_at, indexes_past_the_signed_32_bit_range) {
  // 46341 x 46341 slots are just over 2^31; the area is mapped but only two pages are touched.
  const shared_matrix matrix = map_shared_matrix({46341, 46341});
  if (matrix.base == MAP_FAILED) GTEST_SKIP() << "this machine can't map 8 GiB";
  int32_t& last = element_at(matrix, 46340, 46340);
  EXPECT_EQ(&last - matrix.base, int64_t{46341} * 46341 - 1);
  last = 7;
  EXPECT_EQ(matrix.base[int64_t{46341} * 46341 - 1], 7);
  unmap_shared_matrix(matrix);
}

}  // namespace

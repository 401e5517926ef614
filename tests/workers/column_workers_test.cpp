#include "workers/column_workers.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <vector>

#include "test_support.h"

namespace {

shared_matrix filled(matrix_dims dims, const std::vector<int32_t>& elements) {
  shared_matrix matrix = map_shared_matrix(dims);
  EXPECT_NE(matrix.base, MAP_FAILED);
  std::copy(elements.begin(), elements.end(), matrix.base);
  return matrix;
}

TEST(column_workers, sum_every_column_with_wrapping) {
  const matrix_dims dims{2, 5};
  const shared_matrix first =
      filled(dims, {1, 2, 3, 2147483647, -2147483647 - 1, 10, 20, 30, 40, 50});
  const shared_matrix second = filled(dims, {1, 1, 1, 1, -1, -10, 0, 3, 2, 1});
  const shared_matrix result = map_shared_matrix(dims);
  column_workers workers{};
  ASSERT_TRUE(start_column_workers(first, second, result, workers));
  EXPECT_EQ(workers.started, 5);
  ASSERT_EQ(wait_for_column_workers(workers), wait_outcome::all_succeeded);
  const std::vector<int32_t> sums(result.base, result.base + 10);
  EXPECT_EQ(sums, (std::vector<int32_t>{2, 3, 4, -2147483647 - 1, 2147483647, 0, 20, 33, 42, 51}));
  for (const shared_matrix& m : {first, second, result}) unmap_shared_matrix(m);
}

// A shared area of `dims` that ends right at a page no process may touch, with canaries in the
// rest of its first page and a second such page before that, so that any access outside the
// area faults and any store outside it shows.
struct guarded_area {
  static constexpr int32_t canary = 0x5a5a5a5a;
  guarded_bytes pages;
  shared_matrix matrix;
  int32_t* slack;  // the canaries, from the first page's start to the area's
  std::size_t slack_count;

  explicit guarded_area(matrix_dims dims)
      : pages(area_length(dims), true, true),
        matrix{reinterpret_cast<int32_t*>(pages.last(area_length(dims)).data()), dims},
        slack(reinterpret_cast<int32_t*>(pages.all().data())),
        slack_count(static_cast<std::size_t>(matrix.base - slack)) {
    std::fill(slack, matrix.base, canary);
  }

  bool slack_intact() const {
    return std::all_of(slack, slack + slack_count, [](int32_t v) { return v == canary; });
  }
};

// Each worker reads and writes its own column and nothing else: not the other columns, not
// a slot before the area or after it. Shapes where two rows fit a 64 KiB fault-around window, so
// that the worker reads its column of the result first (a row within a page, or not), and one
// whose rows are longer than 32 KiB (past 8192 columns), where it goes straight to the additions.
TEST(add_column, touches_only_its_own_column) {
  for (const matrix_dims dims :
       {matrix_dims{7, 5}, matrix_dims{600, 3}, matrix_dims{3, 1500}, matrix_dims{3, 8193}}) {
    for (const int32_t column : {0, dims.cols / 2, dims.cols - 1}) {
      SCOPED_TRACE(std::to_string(dims.rows) + "x" + std::to_string(dims.cols) + " column " +
                   std::to_string(column));
      const guarded_area first(dims);
      const guarded_area second(dims);
      const guarded_area result(dims);
      const int64_t count = element_count(dims);
      for (int64_t i = 0; i < count; ++i) {
        first.matrix.base[i] = static_cast<int32_t>(i);
        second.matrix.base[i] = static_cast<int32_t>(3 * i);
        result.matrix.base[i] = guarded_area::canary;
      }
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        add_column(first.matrix, second.matrix, result.matrix, column);
        _exit(0);
      }
      int status = 0;
      EXPECT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      // Up to the first slot that is wrong.
      for (int64_t i = 0; i < count; ++i) {
        const bool own = i % dims.cols == column;
        const int32_t sum = own ? static_cast<int32_t>(4 * i) : guarded_area::canary;
        EXPECT_EQ(result.matrix.base[i], sum) << "slot " << i;
        EXPECT_EQ(first.matrix.base[i], static_cast<int32_t>(i));
        EXPECT_EQ(second.matrix.base[i], static_cast<int32_t>(3 * i));
        if (result.matrix.base[i] != sum || first.matrix.base[i] != static_cast<int32_t>(i) ||
            second.matrix.base[i] != static_cast<int32_t>(3 * i)) {
          break;
        }
      }
      for (const guarded_area* area : {&first, &second, &result}) {
        EXPECT_TRUE(area->slack_intact());
      }
    }
  }
}

// Children that stand in for workers, ending as `how` says.
column_workers fake_workers(const std::vector<void (*)()>& hows) {
  column_workers workers{};
  workers.capacity = static_cast<int32_t>(hows.size());
  workers.pids =
      static_cast<pid_t*>(mmap(nullptr, hows.size() * sizeof(pid_t), PROT_READ | PROT_WRITE,
                               MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  for (auto how : hows) {
    const pid_t pid = fork();
    if (pid == 0) {
      how();
      _exit(0);
    }
    workers.pids[workers.started++] = pid;
  }
  return workers;
}

struct failure_case {
  const char* name;
  std::vector<void (*)()> hows;
  const char* report;
};

TEST(wait_for_column_workers, fails_on_a_worker_that_did_not_end_cleanly) {
  const auto succeed = [] { _exit(0); };
  const auto exit_3 = [] { _exit(3); };
  const auto killed = [] { raise(SIGKILL); };
  const auto aborted = [] { raise(SIGABRT); };
  const std::vector<failure_case> cases = {
      {"status", {succeed, exit_3, succeed}, "worker: exited with status 3\n"},
      {"kill", {killed, succeed}, "worker: killed by signal 9 (SIGKILL)\n"},
      {"first_failure_only", {aborted, exit_3}, "worker: killed by signal 6 (SIGABRT)\n"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    column_workers workers = fake_workers(c.hows);
    testing::internal::CaptureStderr();
    EXPECT_EQ(wait_for_column_workers(workers), wait_outcome::worker_failed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report);
    // Every worker was collected, failed or not.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  }
}

}  // namespace

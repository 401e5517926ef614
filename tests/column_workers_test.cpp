/*
 * Runs the worker code with real forks over shared mappings. One test takes a whole sum from start
 * to wait; the other skips the start and hands the wait a table of children that end in chosen
 * ways, then checks its outcome and its report. In both, the wait also releases the pid table.
 */
#include "column_workers.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <vector>

namespace {

// `elements` must hold no more than rows times cols numbers, row by row: the copy checks no bound.
shared_matrix filled(matrix_dims dims, const std::vector<int32_t>& elements) {
  shared_matrix matrix = map_shared_matrix(dims);
  EXPECT_NE(matrix.base, MAP_FAILED);
  std::copy(elements.begin(), elements.end(), matrix.base);
  return matrix;
}

TEST(column_workers, sum_every_column_with_wrapping) {
  const matrix_dims dims{2, 5};
  // The first row's last two columns wrap: 2147483647 + 1 gives -2147483648, and -2147483648 - 1
  // gives 2147483647.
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

// Children that stand in for workers, ending as `how` says.
column_workers fake_workers(const std::vector<void (*)()>& hows) {
  column_workers workers{};
  // The wait unmaps the table by this capacity, so it must match the length mapped below.
  workers.capacity = static_cast<int32_t>(hows.size());
  workers.pids =
      static_cast<pid_t*>(mmap(nullptr, hows.size() * sizeof(pid_t), PROT_READ | PROT_WRITE,
                               MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  for (auto how : hows) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Should `how` return, the _exit after it keeps the child out of the parent's loop.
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
  // Waits go in start order, so the abort is reported even if the exit with 3 came sooner.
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

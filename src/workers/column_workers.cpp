#include "column_workers.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "phase_timers.h"

namespace {

std::size_t pid_table_length(int32_t count) {
  return static_cast<std::size_t>(count > 0 ? count : 1) * sizeof(pid_t);
}

#ifdef GRIDSUM_HAVE_SIGABBREV_NP
const char* signal_name(int signal_number) { return sigabbrev_np(signal_number); }
#else
// The C library names no signals: the ones a worker may die of, by their numbers on this
// machine.
const char* signal_name(int signal_number) {
  struct named_signal {
    int number;
    const char* name;
  };
  static constexpr named_signal names[] = {
      {SIGHUP, "HUP"},   {SIGINT, "INT"},       {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},
      {SIGTRAP, "TRAP"}, {SIGABRT, "ABRT"},     {SIGBUS, "BUS"},   {SIGFPE, "FPE"},
      {SIGKILL, "KILL"}, {SIGUSR1, "USR1"},     {SIGSEGV, "SEGV"}, {SIGUSR2, "USR2"},
      {SIGPIPE, "PIPE"}, {SIGALRM, "ALRM"},     {SIGTERM, "TERM"}, {SIGXCPU, "XCPU"},
      {SIGXFSZ, "XFSZ"}, {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"}, {SIGSYS, "SYS"},
  };
  for (const named_signal& entry : names) {
    if (entry.number == signal_number) return entry.name;
  }
  return nullptr;
}
#endif

void report_worker_failure(int status) {
  if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    const char* name = signal_name(signal_number);
    (void)std::fprintf(stderr, "worker: killed by signal %d (SIG%s)\n", signal_number,
                       name != nullptr ? name : "?");
  } else {
    (void)std::fprintf(stderr, "worker: exited with status %d\n", WEXITSTATUS(status));
  }
}

// Waits for the oldest worker not yet waited for and judges how it ended. A failure is reported
// only if it is the first.
void reap_oldest(column_workers& workers) {
  const pid_t pid = workers.pids[workers.reaped++];
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (workers.outcome != wait_outcome::all_succeeded) return;
  if (reaped < 0) {
    std::perror("Error waiting");
    workers.outcome = wait_outcome::wait_failed;
  } else if (status != 0) {
    report_worker_failure(status);
    workers.outcome = wait_outcome::worker_failed;
  }
}

// Past the process limit: once a fork has been refused for want of slots, the workers then
// unwaited are the most this run can have. It holds fewer from then on, so that its own forks are
// seldom refused (each refusal costs nearly a fork) and other processes keep slots to start in.
// 1x100000 under a pid_max of 8192: 92,110 refused forks and 17.9 s before, 1 and 10.4 s now.
int32_t most_workers_held(int32_t ceiling) {
  const int32_t margin = std::max(ceiling / 8, int32_t{32});
  return std::max(ceiling - margin, int32_t{1});
}

// Waits for the oldest workers until one more may start within the ceiling; for none while no
// ceiling has been met (0).
void make_room(column_workers& workers, int32_t ceiling) {
  if (ceiling == 0) return;
  while (workers.started - workers.reaped >= most_workers_held(ceiling)) reap_oldest(workers);
}

// A read fault maps up to 16 pages already present around it (a 64 KiB window); a write fault
// maps one page.
constexpr int64_t fault_around_bytes = int64_t{64} << 10;

// Whether each worker makes its share of the result's pages rather than the parent all of them
// before the first fork: where a share, a column's 4 bytes a row, fills a window. The workers of
// a tall matrix then make the pages side by side, and the first fork comes sooner: 1000000x8
// took 0.93 of the time. With shorter columns most shares' workers start long after the first
// workers read those pages, which then make them a fault each: made by the workers, 1000x1000
// took 10,000 more faults and 1.04 of the time.
bool workers_make_result_pages(matrix_dims dims) {
  return int64_t{dims.rows} * static_cast<int64_t>(sizeof(int32_t)) >= fault_around_bytes;
}

}  // namespace

void add_column(const shared_matrix& first, const shared_matrix& second,
                const shared_matrix& result, int32_t column) {
  const int64_t rows = result.dims.rows;
  // Before the read pass, so that it finds most of the pages present.
  if (workers_make_result_pages(result.dims)) {
    prefault_shared_share(result, column, result.dims.cols);
  }
  // A fork copies no page tables of shared areas, so a worker faults on every page it touches.
  // When several rows share a fault-around window, reading the result's column first maps it a
  // window at a time, and the writes then find their pages mapped; the operands are read
  // anyway. With longer rows a window holds one row of the column at most, and mapping the
  // pages the column never touches only costs. Measured, with the read pass against without:
  // 1000x1000 0.20 s against 0.24, 2000x2000 1.11 s against 1.37, but 100x20000 4.72 s against
  // 3.99.
  if (2 * int64_t{result.dims.cols} * static_cast<int64_t>(sizeof(int32_t)) <= fault_around_bytes) {
    for (int64_t row = 0; row < rows; ++row) {
      (void)*static_cast<volatile const int32_t*>(&element_at(result, row, column));
    }
  }
  for (int64_t row = 0; row < rows; ++row) {
    // Unsigned addition wraps without undefined behaviour.
    const auto sum = static_cast<uint32_t>(element_at(first, row, column)) +
                     static_cast<uint32_t>(element_at(second, row, column));
    element_at(result, row, column) = static_cast<int32_t>(sum);
  }
}

bool start_column_workers(const shared_matrix& first, const shared_matrix& second,
                          const shared_matrix& result, column_workers& workers) {
  const int32_t cols = result.dims.cols;
  workers.reaped = 0;
  workers.started = 0;
  workers.outcome = wait_outcome::all_succeeded;
  // A shared table: the parent's stores into it after each fork cause no copy-on-write fault.
  void* table = mmap(nullptr, pid_table_length(cols), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (table == MAP_FAILED) {
    std::perror("fork");
    return false;
  }
  workers.pids = static_cast<pid_t*>(table);
  workers.capacity = cols;
  // Only pages already present are mapped around a read fault, so where the workers don't make
  // the result's pages, every one is made here, at once, before any worker needs it; else each
  // worker's read of a missing page makes that one page alone.
  phase_begin(phase::result_prefault);
  if (!workers_make_result_pages(result.dims)) prefault_shared_matrix(result);
  phase_end(phase::result_prefault);
  // An inherited SIGCHLD disposition of SIG_IGN would have the kernel reap the workers.
  (void)std::signal(SIGCHLD, SIG_DFL);
  int32_t ceiling = 0;  // the workers unwaited when a fork was last refused for want of slots
  for (int32_t column = 0; column < cols; ++column) {
    make_room(workers, ceiling);
    pid_t pid = fork();
    // Out of process slots (the user's limit, a cgroup's, or pid_max): a worker that has been
    // waited for gives its slot back, so the column count is bounded by time, not by the limit.
    // Refused again later, the ceiling has shrunk: other processes took slots.
    while (pid < 0 && errno == EAGAIN && workers.reaped < workers.started) {
      ceiling = workers.started - workers.reaped;
      make_room(workers, ceiling);
      pid = fork();
    }
    if (pid == 0) {
      add_column(first, second, result, column);
      // _exit: no exit handlers and no flush of stdio buffers inherited from the parent.
      _exit(0);
    }
    if (pid < 0) {
      const int error = errno;
      (void)wait_for_column_workers(workers);
      errno = error;
      std::perror("fork");
      return false;
    }
    workers.pids[workers.started++] = pid;
  }
  return true;
}

wait_outcome wait_for_column_workers(column_workers& workers) {
  while (workers.reaped < workers.started) reap_oldest(workers);
  munmap(workers.pids, pid_table_length(workers.capacity));
  workers.pids = nullptr;
  return workers.outcome;
}

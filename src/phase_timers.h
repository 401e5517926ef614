#pragma once

// The parent's time by phase, for the benchmarks' twin of the tool (gridsum_phases), which is
// built with GRIDSUM_PHASE_TIMERS and prints each phase's milliseconds to standard error at
// exit. Built without it, as the tool is, every call is empty and compiles to nothing.

enum class phase {
  reading,           // the headers and the elements, from the first header to the last element
  read_calls,        // within reading: the read() calls
  operand_prefault,  // within reading: the operands' pages made present
  starting_workers,  // the forks, with the result's prefault
  result_prefault,   // within starting the workers: the result's pages made present
  waiting,           // the wait for the workers
  writing,           // write_matrix
  unmapping,         // the three areas released
  count,
};

#ifdef GRIDSUM_PHASE_TIMERS

#include <time.h>

#include <cstdint>
#include <cstdio>

namespace phase_timing {

inline int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The phases' totals, and the total from the first phase's start; printed when the process
// exits, from main's return or exit(). The workers leave by _exit and print nothing.
struct totals {
  int64_t started[static_cast<int>(phase::count)] = {};
  int64_t spent[static_cast<int>(phase::count)] = {};
  int64_t first = 0;

  ~totals() {
    static constexpr const char* names[] = {
        "reading",         "read_calls", "operand_prefault", "starting_workers",
        "result_prefault", "waiting",    "writing",          "unmapping"};
    static_assert(sizeof names / sizeof names[0] == static_cast<int>(phase::count));
    for (int i = 0; i < static_cast<int>(phase::count); ++i) {
      (void)std::fprintf(stderr, "phase %s %.3f\n", names[i], static_cast<double>(spent[i]) / 1e6);
    }
    (void)std::fprintf(stderr, "phase total %.3f\n", static_cast<double>(now_ns() - first) / 1e6);
  }
};

inline totals record;

}  // namespace phase_timing

inline void phase_begin(phase p) {
  const int64_t now = phase_timing::now_ns();
  if (phase_timing::record.first == 0) phase_timing::record.first = now;
  phase_timing::record.started[static_cast<int>(p)] = now;
}
inline void phase_end(phase p) {
  const auto i = static_cast<int>(p);
  phase_timing::record.spent[i] += phase_timing::now_ns() - phase_timing::record.started[i];
}

#else

inline void phase_begin(phase) {}
inline void phase_end(phase) {}

#endif

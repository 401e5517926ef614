#pragma once

// One worker process per column: each adds its column of two shared operands into the shared
// result and ends. The parent starts them all before it waits for any, unless the system runs
// out of process slots on the way: then it waits for its oldest workers, and from then on holds
// fewer workers at once than it met the limit with, leaving slots for other processes.

#include <sys/types.h>

#include <cstdint>

#include "shared_matrix.h"

enum class wait_outcome {
  all_succeeded,
  wait_failed,    // reported through perror with "Error waiting"
  worker_failed,  // a worker was killed or exited with a status other than 0; reported
};

struct column_workers {
  // The workers not yet waited for are pids[reaped] to pids[started - 1], oldest first. A shared
  // mapping, so that the parent's stores after each fork copy no page.
  pid_t* pids;
  int32_t capacity;
  int32_t reaped;
  int32_t started;
  wait_outcome outcome;  // of the workers waited for so far: the first failure, if any
};

// Starts a worker for every column of `result`, in increasing column order. A fork refused for
// want of process slots (EAGAIN) is made again once some of the oldest unwaited workers have been
// waited for: the workers unwaited at the refusal, less an eighth (at least 32), are the most held
// at once from then on. A fork refused with no worker left to wait for, or for another reason, is
// reported through perror with "fork", after every worker started has been waited for; it
// returns false.
bool start_column_workers(const shared_matrix& first, const shared_matrix& second,
                          const shared_matrix& result, column_workers& workers);

// The body of one worker: result = first + second down `column`, wrapping on overflow. Where
// columns are long, it first makes its share of the result's pages present.
void add_column(const shared_matrix& first, const shared_matrix& second,
                const shared_matrix& result, int32_t column);

// Waits for every started worker not yet waited for, and only for those, then releases the pid
// table. The outcome covers the workers waited for while starting the others too; only the
// first failure is reported.
wait_outcome wait_for_column_workers(column_workers& workers);

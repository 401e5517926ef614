#pragma once

// One worker process per column: each adds its column of two shared operands into the shared
// result and ends. The parent starts them all before it waits for any.

#include <sys/types.h>

#include <cstdint>

#include "shared_matrix.h"

struct column_workers {
  pid_t* pids;  // one slot per column, in a shared mapping so forks never copy it
  int32_t capacity;
  int32_t started;
};

// Starts a worker for every column of `result`, in increasing column order. On a refused
// process it reports "fork" through perror and returns false; the workers already started
// finish on their own.
bool start_column_workers(const shared_matrix& first, const shared_matrix& second,
                          const shared_matrix& result, column_workers& workers);

// The body of one worker: result = first + second down `column`, wrapping on overflow.
void add_column(const shared_matrix& first, const shared_matrix& second,
                const shared_matrix& result, int32_t column);

enum class wait_outcome {
  all_succeeded,
  wait_failed,    // reported through perror with "Error waiting"
  worker_failed,  // a worker was killed or exited with a status other than 0; reported
};

// Waits for every started worker, and only for those, then releases the pid table.
wait_outcome wait_for_column_workers(column_workers& workers);

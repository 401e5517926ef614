// gridsum: adds two matrix files with one worker process per column over shared memory and
// writes the sum to standard output.

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "matrix_text/matrix_reader.h"
#include "matrix_text/matrix_writer.h"
#include "phase_timers.h"
#include "workers/column_workers.h"
#include "workers/shared_matrix.h"

namespace {

constexpr int exit_success = 0;
constexpr int exit_system_failure = 1;  // a refused area or process, a failed read, wait or write
constexpr int exit_bad_input = 255;     // a wrong command line or input that isn't a valid pair

constexpr const char* usage_message = "usage: gridsum file1 file 2";
constexpr const char* size_mismatch_message = "Matrix sizes do not match";
constexpr const char* mapping_failed_message = "Mapping Failed";

struct element_failure {
  read_status status;
  const matrix_reader* reader;  // the one that failed
  int64_t index;                // row-major, of the element that failed
};

// Reads the elements of both files in step, position by position: the first bad element by
// position is the one reported, the first file's when both fail at one position. The result's
// slots are left as mapped: zero, and untouched by the parent.
element_failure read_operands(matrix_reader& first, const shared_matrix& first_operand,
                              matrix_reader& second, const shared_matrix& second_operand) {
  // The operands' pages are made present a chunk ahead of the elements read into them, with one
  // call each rather than a fault on every page: 1000000x8 took 0.95 of the time (0.96 with
  // small values), 1000x1000 0.94, 2000x2000 1.00. A chunk at a time, so that a header that
  // promises more elements than its file holds makes no memory for them all.
  constexpr int64_t chunk = int64_t{1} << 20;
  const int64_t count = element_count(first_operand.dims);
  for (int64_t start = 0; start < count; start += chunk) {
    const int64_t length = std::min(chunk, count - start);
    phase_begin(phase::operand_prefault);
    prefault_shared_slots(first_operand, start, length);
    prefault_shared_slots(second_operand, start, length);
    phase_end(phase::operand_prefault);
    int64_t read = 0;
    const matrix_reader* failed = nullptr;
    const read_status status =
        read_integers_in_step(first, first_operand.base + start, second,
                              second_operand.base + start, length, read, failed);
    if (status != read_status::ok) return {status, failed, start + read};
  }
  return {read_status::ok, nullptr, count};
}

void report_write_error(int error) {
  (void)std::fprintf(stderr, "write error: %s\n", std::strerror(error));
}

// How a diagnostic names a path: as given, or as '' where it is empty and would show nothing.
const char* shown_path(const char* path) { return path[0] != '\0' ? path : "''"; }

int read_failure_status(read_status status) {
  return status == read_status::io_error ? exit_system_failure : exit_bad_input;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::puts(usage_message);
    return exit_bad_input;
  }
  const char* first_path = argv[1];
  const char* second_path = argv[2];

  FILE* first_stream = std::fopen(first_path, "r");
  if (first_stream == nullptr) {
    std::perror(shown_path(first_path));
    return exit_system_failure;
  }
  FILE* second_stream = std::fopen(second_path, "r");
  if (second_stream == nullptr) {
    std::perror(shown_path(second_path));
    return exit_system_failure;
  }
  matrix_reader first(fileno(first_stream));
  matrix_reader second(fileno(second_stream));

  matrix_dims first_dims{};
  matrix_dims second_dims{};
  phase_begin(phase::reading);
  header_part failed_part{};
  if (const read_status status = read_matrix_header(first, first_dims, failed_part);
      status != read_status::ok) {
    report_header_error(first_path, first, status, failed_part);
    return read_failure_status(status);
  }
  if (const read_status status = read_matrix_header(second, second_dims, failed_part);
      status != read_status::ok) {
    report_header_error(second_path, second, status, failed_part);
    return read_failure_status(status);
  }
  if (first_dims != second_dims) {
    std::puts(size_mismatch_message);
    return exit_bad_input;
  }
  const matrix_dims dims = first_dims;

  const shared_matrix first_operand = map_shared_matrix(dims);
  const shared_matrix second_operand = map_shared_matrix(dims);
  const shared_matrix result = map_shared_matrix(dims);
  if (first_operand.base == MAP_FAILED || second_operand.base == MAP_FAILED ||
      result.base == MAP_FAILED) {
    std::puts(mapping_failed_message);
    return exit_system_failure;
  }

  if (const element_failure failure = read_operands(first, first_operand, second, second_operand);
      failure.status != read_status::ok) {
    const bool in_first = failure.reader == &first;
    report_element_error(in_first ? first_path : second_path, *failure.reader, failure.status,
                         failure.index / dims.cols, failure.index % dims.cols, dims);
    return read_failure_status(failure.status);
  }
  phase_end(phase::reading);
  first.release();
  second.release();
  // Nothing was written to them, so closing can lose nothing.
  (void)std::fclose(first_stream);
  (void)std::fclose(second_stream);

  column_workers workers{};
  phase_begin(phase::starting_workers);
  if (!start_column_workers(first_operand, second_operand, result, workers)) {
    return exit_system_failure;
  }
  phase_end(phase::starting_workers);
  phase_begin(phase::waiting);
  if (wait_for_column_workers(workers) != wait_outcome::all_succeeded) {
    return exit_system_failure;
  }
  phase_end(phase::waiting);

  phase_begin(phase::writing);
  if (const int error = write_matrix(fileno(stdout), dims, result.base); error != 0) {
    report_write_error(error);
    return exit_system_failure;
  }
  phase_end(phase::writing);
  // A file system may report a failed write only when the file is closed.
  if (std::fclose(stdout) != 0) {
    report_write_error(errno);
    return exit_system_failure;
  }
  phase_begin(phase::unmapping);
  unmap_shared_matrix(first_operand);
  unmap_shared_matrix(second_operand);
  unmap_shared_matrix(result);
  phase_end(phase::unmapping);
  return exit_success;
}

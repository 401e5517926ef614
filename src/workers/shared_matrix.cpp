#include "shared_matrix.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

std::size_t area_length(matrix_dims dims) {
  if (dims.rows <= 0 || dims.cols <= 0) return 0;
  const int64_t count = element_count(dims);  // at most (2^31 - 1)^2, no overflow
  if (count > PTRDIFF_MAX / static_cast<int64_t>(sizeof(int32_t))) return 0;
  return static_cast<std::size_t>(count) * sizeof(int32_t);
}

shared_matrix map_shared_matrix(matrix_dims dims) {
  const std::size_t length = area_length(dims);
  if (length == 0) {
    errno = EINVAL;
    return {static_cast<int32_t*>(MAP_FAILED), dims};
  }
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return {static_cast<int32_t*>(base), dims};
}

void unmap_shared_matrix(const shared_matrix& matrix) {
  munmap(matrix.base, area_length(matrix.dims));
}

void prefault_shared_matrix(const shared_matrix& matrix) {
  prefault_shared_slots(matrix, 0, element_count(matrix.dims));
}

#ifdef GRIDSUM_HAVE_MADV_POPULATE_WRITE
namespace {

// The start of the page that holds `p`.
char* page_start(char* p, long page) {
  return p - reinterpret_cast<uintptr_t>(p) % static_cast<uintptr_t>(page);
}

// Failure only means the pages are made on first use instead.
void populate(char* start, char* end) {
  (void)madvise(start, static_cast<std::size_t>(end - start), MADV_POPULATE_WRITE);
}

}  // namespace

void prefault_shared_slots(const shared_matrix& matrix, int64_t first, int64_t count) {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  char* const start = reinterpret_cast<char*>(matrix.base + first);
  // madvise takes whole pages: from the start of the one that holds the first slot.
  populate(page_start(start, page), reinterpret_cast<char*>(matrix.base + first + count));
}

void prefault_shared_share(const shared_matrix& matrix, int64_t share, int64_t shares) {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  char* const start = page_start(reinterpret_cast<char*>(matrix.base), page);
  char* const end = reinterpret_cast<char*>(matrix.base + element_count(matrix.dims));
  const int64_t pages = (end - start + page - 1) / page;
  const int64_t first = share * pages / shares;
  const int64_t last = (share + 1) * pages / shares;
  if (first == last) return;
  populate(start + first * page, std::min(start + last * page, end));
}
#else
// Headers without the call: the pages are made on first use.
void prefault_shared_slots(const shared_matrix&, int64_t, int64_t) {}
void prefault_shared_share(const shared_matrix&, int64_t, int64_t) {}
#endif

#include "matrix_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "element_formatter.h"

namespace {

// Collects output in a large buffer and hands it to write(2) in whole blocks.
class output_buffer {
 public:
  // Output past this is written out before more is added.
  static constexpr std::size_t capacity = std::size_t{1} << 18;

  explicit output_buffer(int fd)
      : fd_(fd), start_(static_cast<char*>(std::malloc(capacity))), pos_(start_) {
    if (start_ == nullptr) error_number_ = ENOMEM;
  }
  ~output_buffer() { std::free(start_); }
  output_buffer(const output_buffer&) = delete;
  output_buffer& operator=(const output_buffer&) = delete;

  int error_number() const { return error_number_; }

  // Where `bytes` more may be stored (at most `capacity`), after writing out the buffer if it
  // has less room than that; nullptr once a write has failed.
  char* reserve(std::size_t bytes) {
    return static_cast<std::size_t>(start_ + capacity - pos_) >= bytes || flush() ? pos_ : nullptr;
  }
  // Takes everything stored up to `end` into the buffer.
  void commit(char* end) { pos_ = end; }

  // Stores the header line; false, with nothing stored, if the buffer has no room for it, which
  // it always has when the line goes first.
  bool put_dims(matrix_dims dims) {
    char* const end = start_ + capacity;
    // Stores `number` and `after` at `at`; the end of the two, or nullptr if there is no room.
    const auto put = [end](char* at, int32_t number, char after) -> char* {
      const std::to_chars_result digits = std::to_chars(at, end, number);
      if (digits.ec != std::errc{} || digits.ptr == end) return nullptr;
      *digits.ptr = after;
      return digits.ptr + 1;
    };
    char* const cols = put(pos_, dims.rows, 'x');
    char* const line_end = cols != nullptr ? put(cols, dims.cols, '\n') : nullptr;
    if (line_end == nullptr) return false;
    pos_ = line_end;
    return true;
  }

  bool flush() {
    const char* p = start_;
    while (p != pos_) {
      const ssize_t wrote = ::write(fd_, p, static_cast<std::size_t>(pos_ - p));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        error_number_ = errno;
        return false;
      }
      p += wrote;
    }
    pos_ = start_;
    return true;
  }

 private:
  int fd_;
  int error_number_ = 0;
  char* start_;
  char* pos_;
};

// A pipe holds 64 KiB unless asked for more, and the tool and its reader take turns to fill and
// empty it: through a pipe of 1 MiB, 1000000x8 piped to cat took 0.76 of the time.
constexpr int widest_pipe = 1 << 20;

// Widens `fd` up to widest_pipe if it is a pipe of less than `bytes`. An unprivileged process
// may be refused a size (pipe-max-size, 1 MiB by default, or the user's total): a half is asked
// for then, down to what the pipe has. Anything but a pipe fails F_GETPIPE_SZ, and is left be.
void widen_pipe(int fd, int64_t bytes) {
  const int size = fcntl(fd, F_GETPIPE_SZ);
  if (size < 0 || size >= bytes) return;
  for (int wanted = widest_pipe; wanted > size; wanted /= 2) {
    if (fcntl(fd, F_SETPIPE_SZ, wanted) >= 0) return;
  }
}

}  // namespace

int write_matrix(int fd, matrix_dims dims, const int32_t* elements) {
  const int64_t count = dims.rows > 0 && dims.cols > 0 ? int64_t{dims.rows} * dims.cols : 0;
  // The least the text can take: a digit and a space an element, a newline a row.
  widen_pipe(fd, 2 * count + (count > 0 ? dims.rows : 0));
  output_buffer out(fd);
  if (out.error_number() != 0) return out.error_number();
  if (!out.put_dims(dims)) return ENOBUFS;
  // Elements are formatted a run at a time, rows or not, with one check for room per run.
  constexpr int64_t run = 4096;
  const format_function format = kernels<element_formatter>().current().format;
  row_position row{dims.cols, dims.cols};
  for (int64_t start = 0; start < count; start += run) {
    const auto length = static_cast<std::size_t>(std::min(count - start, run));
    char* p = out.reserve(formatted_room(length, dims.cols));
    if (p == nullptr) return out.error_number();
    out.commit(format(p, elements + start, length, row));
  }
  out.flush();
  return out.error_number();
}

std::span<const std::string_view> writer_kernels() { return kernels<element_formatter>().names(); }

bool choose_writer_kernel(std::string_view name) {
  return kernels<element_formatter>().choose(name);
}

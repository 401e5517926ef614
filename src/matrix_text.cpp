#include "matrix_text.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The whitespace of the C locale: space, \t, \n, \v, \f and \r.
inline bool is_space(unsigned char c) { return c == ' ' || static_cast<unsigned>(c - '\t') < 5; }

inline unsigned digit_value(unsigned char c) { return static_cast<unsigned>(c - '0'); }

constexpr uint64_t max_magnitude = 2147483647;

}  // namespace

matrix_reader::matrix_reader(int fd, std::size_t capacity)
    : buffer_(static_cast<char*>(std::malloc(capacity + 1))),
      capacity_(capacity),
      pos_(buffer_),
      end_(buffer_),
      fd_(fd) {
  if (buffer_ == nullptr) {
    // Without a buffer the reader reads nothing; say so as a failed read would.
    fd_ = -1;
    error_number_ = ENOMEM;
    static const char empty = '\0';
    pos_ = end_ = &empty;
    return;
  }
  buffer_[0] = '\0';
}

matrix_reader::~matrix_reader() { release(); }

void matrix_reader::release() {
  std::free(buffer_);
  buffer_ = nullptr;
  static const char empty = '\0';
  pos_ = end_ = &empty;
  fd_ = -1;
}

// Replaces the consumed buffer with the next block of input. False at the end of the input or
// on a failed read, which leaves error_number_ set.
bool matrix_reader::refill() {
  if (fd_ < 0) return false;
  ssize_t got;
  do {
    got = ::read(fd_, buffer_, capacity_);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    // Stay at the end, on the sentinel, for every later read.
    if (got < 0) error_number_ = errno;
    fd_ = -1;
    pos_ = end_;
    return false;
  }
  ended_with_newline_ = buffer_[got - 1] == '\n';
  pos_ = buffer_;
  end_ = buffer_ + got;
  buffer_[got] = '\0';
  return true;
}

read_status matrix_reader::fail_at_end() {
  if (error_number_ != 0) return read_status::io_error;
  line_ = current_line_ - (ended_with_newline_ && current_line_ > 1 ? 1 : 0);
  return read_status::end_of_file;
}

// The buffer always ends in a NUL sentinel, which is neither whitespace, sign nor digit, so
// each loop below checks for the end of the buffer only when it meets a character it does not
// take, and otherwise runs on the bytes alone.
read_status matrix_reader::read_integer(int32_t& value) {
  const char* p = pos_;
  for (;;) {
    const auto c = static_cast<unsigned char>(*p);
    if (is_space(c)) {
      current_line_ += c == '\n';
      ++p;
    } else if (p != end_) {
      break;
    } else if (!refill()) {
      return fail_at_end();
    } else {
      p = pos_;
    }
  }
  line_ = current_line_;

  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  const uint64_t limit = max_magnitude + (negative ? 1 : 0);
  uint64_t magnitude = 0;
  bool any_digit = false;
  for (;;) {
    const unsigned digit = digit_value(static_cast<unsigned char>(*p));
    if (digit < 10) {
      // Clamping keeps the product small however many digits follow.
      magnitude = magnitude * 10 + digit;
      if (magnitude > limit) magnitude = limit + 1;
      any_digit = true;
      ++p;
    } else if (p != end_) {
      break;
    } else if (!refill()) {
      if (error_number_ != 0) return read_status::io_error;
      break;
    } else {
      p = pos_;
    }
  }
  pos_ = p;
  if (!any_digit) return read_status::not_integer;
  if (magnitude > limit) return read_status::out_of_range;
  value = static_cast<int32_t>(negative ? 0 - magnitude : magnitude);
  return read_status::ok;
}

read_status matrix_reader::read_literal(char expected) {
  if (pos_ == end_ && !refill()) return fail_at_end();
  line_ = current_line_;
  if (*pos_ != expected) return read_status::not_integer;
  ++pos_;
  return read_status::ok;
}

read_status read_matrix_header(matrix_reader& reader, matrix_dims& dims) {
  matrix_dims read{};
  read_status status = reader.read_integer(read.rows);
  if (status == read_status::ok) status = reader.read_literal('x');
  if (status == read_status::ok) status = reader.read_integer(read.cols);
  if (status == read_status::ok) dims = read;
  return status;
}

void report_header_error(const char* path, const matrix_reader& reader, read_status status) {
  if (status == read_status::io_error) {
    std::fprintf(stderr, "%s: %s\n", path, std::strerror(reader.error_number()));
    return;
  }
  std::fprintf(stderr, "%s:%lld: invalid matrix header (expected ROWSxCOLS)\n", path,
               static_cast<long long>(reader.line()));
}

void report_element_error(const char* path, const matrix_reader& reader, read_status status,
                          int64_t row, int64_t column, matrix_dims dims) {
  if (status == read_status::io_error) {
    std::fprintf(stderr, "%s: %s\n", path, std::strerror(reader.error_number()));
    return;
  }
  std::fprintf(stderr, "%s:%lld: row %lld, column %lld: ", path,
               static_cast<long long>(reader.line()), static_cast<long long>(row + 1),
               static_cast<long long>(column + 1));
  switch (status) {
    case read_status::end_of_file:
      std::fprintf(stderr, "unexpected end of file (%lld of %lld elements read)\n",
                   static_cast<long long>(row * dims.cols + column),
                   static_cast<long long>(int64_t{dims.rows} * dims.cols));
      break;
    case read_status::out_of_range:
      std::fputs("value out of range\n", stderr);
      break;
    default:
      std::fputs("not an integer\n", stderr);
      break;
  }
}

namespace {

// Collects output in a large buffer and hands it to write(2) in whole blocks.
class output_buffer {
 public:
  static constexpr std::size_t capacity = std::size_t{1} << 18;
  // Room for one element: a sign, ten digits and the space after them.
  static constexpr std::size_t max_element = 12;

  explicit output_buffer(int fd)
      : fd_(fd), start_(static_cast<char*>(std::malloc(capacity))), pos_(start_) {
    if (start_ == nullptr) error_number_ = ENOMEM;
  }
  ~output_buffer() { std::free(start_); }
  output_buffer(const output_buffer&) = delete;
  output_buffer& operator=(const output_buffer&) = delete;

  bool ok() const { return error_number_ == 0; }
  int error_number() const { return error_number_; }

  // Makes room for `bytes`, flushing if needed; false once a write has failed.
  bool reserve(std::size_t bytes) {
    if (static_cast<std::size_t>(start_ + capacity - pos_) >= bytes) return true;
    return flush();
  }

  void put_integer(int32_t value) { pos_ = std::to_chars(pos_, start_ + capacity, value).ptr; }
  void put_char(char c) { *pos_++ = c; }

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

}  // namespace

int write_matrix(int fd, matrix_dims dims, const int32_t* elements) {
  output_buffer out(fd);
  if (!out.ok()) return out.error_number();
  out.put_integer(dims.rows);
  out.put_char('x');
  out.put_integer(dims.cols);
  out.put_char('\n');
  const int64_t cols = dims.cols;
  for (int64_t row = 0; row < dims.rows; ++row) {
    const int32_t* element = elements + row * cols;
    for (int64_t column = 0; column < cols; ++column) {
      if (!out.reserve(output_buffer::max_element)) return out.error_number();
      out.put_integer(element[column]);
      out.put_char(' ');
    }
    if (!out.reserve(1)) return out.error_number();
    out.put_char('\n');
  }
  out.flush();
  return out.error_number();
}

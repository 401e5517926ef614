#include "matrix_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "block_scanner.h"
#include "phase_timers.h"
#include "text_words.h"

namespace {

// One read(), retried where a signal interrupts it.
ssize_t read_some(int fd, char* to, std::size_t room) {
  ssize_t got;
  do {
    got = ::read(fd, to, room);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Where a reader without a buffer stands: a lone sentinel.
const char no_text = '\0';

// The most a scanner is asked for at once, which any size_t holds.
constexpr int64_t most_per_scan = int64_t{1} << 30;

// The bytes a mapping holds from the buffer's start: the text, then its sentinel and the rest
// of a block that a scanner begins at the sentinel.
std::size_t bytes_from_start(std::size_t capacity) { return capacity + scan_room_after; }

std::size_t page_size() {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

// The room before the buffer: what a scanner reads before its text, and enough more to make
// what the reader uses whole pages.
std::size_t room_before(std::size_t capacity) {
  const std::size_t page = page_size();
  const std::size_t used = matrix_reader::region_length(capacity) % page;
  return scan_room_before + (page - used) % page;
}

// The pages that hold what the reader uses. Its last byte ends the last page, and a page that
// can't be touched follows, so that had the reader reckoned its room a byte short, a read of
// the last block would fault at once rather than pass unseen in a rounded-up page or the
// mapping next to it.
std::size_t usable_length(std::size_t capacity) {
  const std::size_t page = page_size();
  return (room_before(capacity) + bytes_from_start(capacity) + page - 1) / page * page;
}

// The buffer and the room around it, mapped rather than taken from the heap: its pages are
// given back whole when it is released, before the workers are forked, whatever else the heap
// holds.
char* map_buffer(std::size_t capacity) {
  const std::size_t length = matrix_reader::mapping_length(capacity);
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  char* start = static_cast<char*>(mapping);
  const std::size_t usable = usable_length(capacity);
  if (mprotect(start + usable, length - usable, PROT_NONE) != 0) {
    munmap(mapping, length);
    return nullptr;
  }
  return start;
}

}  // namespace

std::size_t matrix_reader::mapping_length(std::size_t capacity) {
  return usable_length(capacity) + page_size();
}

std::size_t matrix_reader::region_length(std::size_t capacity) {
  return scan_room_before + bytes_from_start(capacity);
}

matrix_reader::matrix_reader(int fd, std::size_t capacity)
    : scanner_(&kernels<block_scanner>().current()),
      mapping_(map_buffer(capacity)),
      buffer_(mapping_ != nullptr ? mapping_ + room_before(capacity) : nullptr),
      capacity_(capacity),
      pos_(buffer_),
      end_(buffer_),
      counted_(buffer_),
      fd_(fd) {
  start(ENOMEM);
}

matrix_reader::matrix_reader(int fd, std::span<char> region, std::size_t capacity)
    : matrix_reader(fd, region, capacity, kernels<block_scanner>().current()) {}

// The buffer lies as in a mapping of the reader's own: its room after it ends the region.
matrix_reader::matrix_reader(int fd, std::span<char> region, std::size_t capacity,
                             const block_scanner& scanner)
    : scanner_(&scanner),
      mapping_(nullptr),
      buffer_(region.size() >= region_length(capacity)
                  ? region.data() + region.size() - bytes_from_start(capacity)
                  : nullptr),
      capacity_(capacity),
      pos_(buffer_),
      end_(buffer_),
      counted_(buffer_),
      fd_(fd) {
  start(EINVAL);
}

void matrix_reader::start(int error_without_buffer) {
  if (buffer_ == nullptr) {
    // Without a buffer the reader reads nothing; it says so as a failed read would.
    error_number_ = error_without_buffer;
    release();
    return;
  }
  buffer_[0] = '\0';
}

matrix_reader::~matrix_reader() { release(); }

void matrix_reader::release() {
  if (mapping_ != nullptr) munmap(mapping_, mapping_length(capacity_));
  mapping_ = buffer_ = nullptr;
  pos_ = end_ = counted_ = &no_text;
  fd_ = -1;
}

void matrix_reader::count_lines_to(const char* p) {
  current_line_ += scanner_->count_newlines(counted_, p);
  counted_ = p;
}

// Replaces the consumed buffer with the next block of input. False at the end of the input or
// on a failed read, which leaves error_number_ set.
bool matrix_reader::refill() {
  if (fd_ < 0) return false;
  count_lines_to(end_);
  const int64_t held = end_ - buffer_;
  phase_begin(phase::read_calls);
  ssize_t got = read_some(fd_, buffer_, capacity_);
  // A byte order mark is told by the input's first three bytes, however its first reads split
  // them: a pipe's writer may have written only a part of the mark yet.
  if (buffer_offset_ + held == 0) {
    while (got > 0 && static_cast<std::size_t>(got) < std::min(byte_order_mark.size(), capacity_) &&
           byte_order_mark.starts_with(std::string_view(buffer_, static_cast<std::size_t>(got)))) {
      const ssize_t more = read_some(fd_, buffer_ + got, capacity_ - static_cast<std::size_t>(got));
      if (more == 0) break;
      got = more < 0 ? more : got + more;
    }
  }
  phase_end(phase::read_calls);
  if (got <= 0) {
    // Stay at the end, on the sentinel, for every later read.
    if (got < 0) error_number_ = errno;
    fd_ = -1;
    pos_ = end_;
    return false;
  }
  buffer_offset_ += held;
  ended_with_newline_ = buffer_[got - 1] == '\n';
  pos_ = counted_ = buffer_;
  end_ = buffer_ + got;
  buffer_[got] = '\0';
  return true;
}

read_status matrix_reader::fail_at_end() {
  if (error_number_ != 0) return read_status::io_error;
  line_ = current_line_ - (ended_with_newline_ && current_line_ > 1 ? 1 : 0);
  return read_status::end_of_file;
}

read_status matrix_reader::fail_at(int64_t offset, read_status status) {
  failed_at_ = offset;
  return status;
}

void matrix_reader::keep(const char* from) {
  for (; from != end_ && kept_length_ < most_kept; ++from) kept_[kept_length_++] = *from;
}

matrix_reader::failed_text matrix_reader::text_at_failure() const {
  if (failed_at_ < 0 || buffer_ == nullptr) return {};
  const bool began_earlier = failed_at_ < buffer_offset_;
  const std::string_view kept = began_earlier ? std::string_view(kept_, kept_length_) : "";
  const char* from = began_earlier ? buffer_ : buffer_ + (failed_at_ - buffer_offset_);
  return {kept, {from, static_cast<std::size_t>(end_ - from)}, failed_at_ == 0};
}

// The common integers go through the scanner a block at a time; whatever it leaves, the careful
// way reads, one integer, before the scanner goes on.
read_status matrix_reader::read_run(int32_t* slots, int64_t count, int64_t& read,
                                    bool this_block_only) {
  const scan_function scan = scanner_->scan;
  int64_t done = 0;
  while (done < count) {
    if (pos_ != end_) {
      const int64_t room = count - done < most_per_scan ? count - done : most_per_scan;
      const scan_result scanned = scan(pos_, end_, slots + done, static_cast<std::size_t>(room));
      pos_ = scanned.rest;
      done += static_cast<int64_t>(scanned.count);
      if (done == count) break;
    }
    if (this_block_only && done > 0 && !holds_whole_integer(pos_)) break;
    if (const read_status status = read_integer_carefully(slots[done]); status != read_status::ok) {
      read = done;
      return status;
    }
    ++done;
  }
  count_lines_to(pos_);
  line_ = current_line_;
  read = done;
  return read_status::ok;
}

read_status matrix_reader::read_integer(int32_t& value) {
  int64_t read = 0;
  return read_integers(&value, 1, read);
}

// Whether the integer after any whitespace at `p`, or the text that stops it, lies before the
// end of the buffer, so that reading it reads no other block.
bool matrix_reader::holds_whole_integer(const char* p) const {
  while (is_space(static_cast<unsigned char>(*p))) ++p;
  if (p == end_) return false;
  if (*p == '+' || *p == '-') ++p;
  while (is_digit(static_cast<unsigned char>(*p))) ++p;
  return p != end_;
}

// The inputs are read a block of the first at a time: the first reads what its buffer holds,
// then the second as many positions. Where either fails, the other has read no more than one
// block past that position, and the first's failure counts only if the second has read up to
// it whole.
read_status read_integers_in_step(matrix_reader& first, int32_t* first_slots, matrix_reader& second,
                                  int32_t* second_slots, int64_t count, int64_t& read,
                                  const matrix_reader*& failed) {
  int64_t done = 0;
  while (done < count) {
    int64_t first_read = 0;
    const read_status first_status =
        first.read_run(first_slots + done, count - done, first_read, true);
    int64_t second_read = 0;
    const read_status second_status =
        second.read_run(second_slots + done, first_read, second_read, false);
    if (second_status != read_status::ok) {
      read = done + second_read;
      failed = &second;
      return second_status;
    }
    if (first_status != read_status::ok) {
      read = done + first_read;
      failed = &first;
      return first_status;
    }
    done += first_read;
  }
  read = count;
  failed = nullptr;
  return read_status::ok;
}

// The buffer always ends in a NUL sentinel, which is neither whitespace, sign nor digit, so
// each loop below checks for the end of the buffer only when it meets a character it does not
// take, and otherwise runs on the bytes alone.
read_status matrix_reader::read_integer_carefully(int32_t& value) {
  const char* p = pos_;
  for (;;) {
    if (is_space(static_cast<unsigned char>(*p))) {
      ++p;
    } else if (p != end_) {
      break;
    } else if (!refill()) {
      return fail_at_end();
    } else {
      p = pos_;
    }
  }
  count_lines_to(p);
  line_ = current_line_;
  const int64_t start = offset_of(p);
  // Where the number's bytes in the buffer begin: what a refill replaces of them is kept.
  const char* in_buffer = p;
  kept_length_ = 0;

  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  const uint64_t limit = max_magnitude + (negative ? 1 : 0);
  uint64_t magnitude = 0;
  bool any_digit = false;
  for (;;) {
    const auto c = static_cast<unsigned char>(*p);
    if (is_digit(c)) {
      // Clamping keeps the product small however many digits follow.
      magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
      if (magnitude > limit) magnitude = limit + 1;
      any_digit = true;
      ++p;
    } else if (p != end_) {
      break;
    } else {
      // At the end of the input the buffer stays, and with it what was to be kept.
      const std::size_t kept_before = kept_length_;
      keep(in_buffer);
      if (!refill()) {
        if (error_number_ != 0) return read_status::io_error;
        kept_length_ = kept_before;
        break;
      }
      p = in_buffer = pos_;
    }
  }
  pos_ = p;
  if (!any_digit) return fail_at(start, read_status::not_integer);
  if (magnitude > limit) return fail_at(start, read_status::out_of_range);
  value = static_cast<int32_t>(negative ? 0 - magnitude : magnitude);
  return read_status::ok;
}

read_status matrix_reader::read_literal(char expected) {
  if (pos_ == end_ && !refill()) return fail_at_end();
  count_lines_to(pos_);
  line_ = current_line_;
  if (*pos_ != expected) return fail_at(offset_of(pos_), read_status::not_integer);
  ++pos_;
  return read_status::ok;
}

read_status read_matrix_header(matrix_reader& reader, matrix_dims& dims, header_part& failed) {
  matrix_dims read{};
  failed = header_part::rows;
  read_status status = reader.read_integer(read.rows);
  if (status != read_status::ok) return status;
  failed = header_part::x;
  status = reader.read_literal('x');
  if (status != read_status::ok) return status;
  failed = header_part::cols;
  status = reader.read_integer(read.cols);
  if (status == read_status::ok) dims = read;
  return status;
}

namespace {

constexpr std::size_t most_quoted = 16;
static_assert(most_quoted < matrix_reader::most_kept, "a quotation must show where it goes on");
constexpr const char* int32_range = "-2147483648..2147483647";

char* put_text(char* out, std::string_view text) {
  for (const char c : text) *out++ = c;
  return out;
}

// As a C string literal would spell the byte.
char* put_escaped(char* out, char c) {
  constexpr std::string_view named = "\t\n\v\f\r\"\\";
  constexpr std::string_view names = "tnvfr\"\\";
  const auto byte = static_cast<unsigned char>(c);
  if (const std::size_t i = named.find(c); i != std::string_view::npos) {
    *out++ = '\\';
    *out++ = names[i];
    return out;
  }
  if (byte < 0x20 || byte >= 0x7f) {
    constexpr std::string_view hex = "0123456789abcdef";
    *out++ = '\\';
    *out++ = 'x';
    *out++ = hex[byte >> 4];
    *out++ = hex[byte & 15];
    return out;
  }
  *out++ = c;
  return out;
}

}  // namespace

quoted_text quote_found_text(const matrix_reader::failed_text& found, bool number) {
  // The kept bytes, then the held ones, as one text.
  const std::string_view kept = found.kept;
  const std::string_view held = found.held;
  const std::size_t size = kept.size() + held.size();
  const auto at = [&](std::size_t i) {
    return static_cast<unsigned char>(i < kept.size() ? kept[i] : held[i - kept.size()]);
  };
  std::size_t length = 0;
  if (number) {
    if (length < size && (at(length) == '+' || at(length) == '-')) ++length;
    while (length < size && is_digit(at(length))) ++length;
  } else {
    while (length < size && is_space(at(length))) ++length;
    while (length < size && !is_space(at(length))) ++length;
  }
  quoted_text quoted{};
  char* out = quoted.text;
  *out++ = '"';
  for (std::size_t i = 0; i < length && i < most_quoted; ++i) {
    out = put_escaped(out, static_cast<char>(at(i)));
  }
  *out++ = '"';
  if (length > most_quoted) out = put_text(out, "...");
  *out = '\0';
  return quoted;
}

void report_header_error(const char* path, const matrix_reader& reader, read_status status,
                         header_part part) {
  // A diagnostic that can't be written can't be reported either.
  if (status == read_status::io_error) {
    (void)std::fprintf(stderr, "%s: %s\n", path, std::strerror(reader.error_number()));
    return;
  }
  constexpr const char* part_names[] = {"rows", "x", "cols"};
  const char* name = part_names[static_cast<int>(part)];
  const matrix_reader::failed_text found = reader.text_at_failure();
  const bool range = status == read_status::out_of_range;
  const quoted_text quoted = quote_found_text(found, range);
  const char* header = "invalid matrix header (expected ROWSxCOLS)";
  const int64_t line = reader.line();
  if (status == read_status::end_of_file) {
    (void)std::fprintf(stderr, "%s:%" PRId64 ": %s: end of file before the %s\n", path, line,
                       header, name);
  } else if (part == header_part::rows && found.starts_input &&
             found.held.starts_with(byte_order_mark)) {
    (void)std::fprintf(stderr,
                       "%s:%" PRId64
                       ": %s: the file starts with a UTF-8 byte order mark; "
                       "remove it\n",
                       path, line, header);
  } else if (part == header_part::x) {
    (void)std::fprintf(stderr, "%s:%" PRId64 ": %s: no x right after the rows: found %s\n", path,
                       line, header, quoted.text);
  } else if (range) {
    (void)std::fprintf(stderr, "%s:%" PRId64 ": %s: %s out of range: found %s, not in %s\n", path,
                       line, header, name, quoted.text, int32_range);
  } else {
    (void)std::fprintf(stderr, "%s:%" PRId64 ": %s: %s not an integer: found %s\n", path, line,
                       header, name, quoted.text);
  }
}

void report_element_error(const char* path, const matrix_reader& reader, read_status status,
                          int64_t row, int64_t column, matrix_dims dims) {
  if (status == read_status::io_error) {
    (void)std::fprintf(stderr, "%s: %s\n", path, std::strerror(reader.error_number()));
    return;
  }
  const int64_t line = reader.line();
  if (status == read_status::end_of_file) {
    (void)std::fprintf(stderr,
                       "%s:%" PRId64 ": row %" PRId64 ", column %" PRId64
                       ": unexpected end of file (%" PRId64 " of %" PRId64 " elements read)\n",
                       path, line, row + 1, column + 1, row * dims.cols + column,
                       int64_t{dims.rows} * dims.cols);
    return;
  }
  const bool range = status == read_status::out_of_range;
  const quoted_text quoted = quote_found_text(reader.text_at_failure(), range);
  if (range) {
    (void)std::fprintf(stderr,
                       "%s:%" PRId64 ": row %" PRId64 ", column %" PRId64
                       ": value out of range: found %s, not in %s\n",
                       path, line, row + 1, column + 1, quoted.text, int32_range);
  } else {
    (void)std::fprintf(
        stderr, "%s:%" PRId64 ": row %" PRId64 ", column %" PRId64 ": not an integer: found %s\n",
        path, line, row + 1, column + 1, quoted.text);
  }
}

std::span<const std::string_view> reader_kernels() { return kernels<block_scanner>().names(); }

bool choose_reader_kernel(std::string_view name) { return kernels<block_scanner>().choose(name); }

#pragma once

// Reading the matrix text form: a header "ROWSxCOLS", then rows x cols decimal integers in
// row-major order, separated by any whitespace. The reader accepts exactly what scanf's "%dx%d"
// and "%d" accept, but rejects out-of-range values instead of leaving them undefined.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "matrix_dims.h"

struct block_scanner;

enum class read_status {
  ok,
  not_integer,   // text that can't begin an integer, or a sign with no digit after it
  out_of_range,  // an integer outside the signed 32-bit range
  end_of_file,   // the input ended before the integer started
  io_error,      // the system failed to read; see error_number()
};

// Reads matrix text from a file descriptor through a large buffer of its own, so that the
// per-element path makes no library call. It never seeks, so pipes and FIFOs work too.
//
// What the reading carries across its edges, besides the scanners' own (block_masks.h):
// - a refill: a scanner takes no number that reaches the buffer's end, where the sentinel
//   stands; the careful way reads it, refilling as it goes, and the line count up to the
//   buffer's end is kept;
// - a call's last element (the tool reads its elements a chunk at a time): the place right
//   after that element's last digit, where the next call begins;
// - the switch between two inputs read in step: each reader's place and lines; the first reads
//   only the numbers its buffer holds whole (a sign, digits and what stops them), the second as
//   many, so that neither reads past the other's failure.
class matrix_reader {
 public:
  // Large enough for read() to copy at its best, small enough that the two readers' buffers stay
  // in the core's cache while they are parsed: against 64 KiB, read() took 0.92 of the time on
  // 1000000x8 (about 14 GB/s either way), the whole reading 0.96 to 0.99; 256 KiB gained no more.
  static constexpr std::size_t default_capacity = std::size_t{1} << 17;

  explicit matrix_reader(int fd, std::size_t capacity = default_capacity);
  // For tests, which make readers by the hundred thousand: reads through `region`, which the
  // caller owns and keeps for the reader's life, instead of a mapping of its own, and through
  // `scanner`, where given, instead of the current one. The buffer and its room end where
  // `region` does, which must be where a page that can't be touched begins, as in a mapping of
  // the reader's own; `region` holds at least region_length(capacity) bytes.
  matrix_reader(int fd, std::span<char> region, std::size_t capacity);
  matrix_reader(int fd, std::span<char> region, std::size_t capacity, const block_scanner& scanner);
  ~matrix_reader();
  matrix_reader(const matrix_reader&) = delete;
  matrix_reader& operator=(const matrix_reader&) = delete;

  // The length of the mapping that holds a buffer of `capacity`: the text, its sentinel, the
  // room the block scanners read around it, and a guard page.
  static std::size_t mapping_length(std::size_t capacity);
  // The least room a reader's buffer of `capacity` needs: the text, its sentinel and the room
  // the block scanners read around it.
  static std::size_t region_length(std::size_t capacity);

  // Reads one optionally signed decimal integer after any whitespace.
  read_status read_integer(int32_t& value);
  // Reads up to `count` integers into `slots`, stopping at the first that fails; `read` tells
  // how many were stored.
  read_status read_integers(int32_t* slots, int64_t count, int64_t& read) {
    return read_run(slots, count, read, false);
  }
  friend read_status read_integers_in_step(matrix_reader& first, int32_t* first_slots,
                                           matrix_reader& second, int32_t* second_slots,
                                           int64_t count, int64_t& read,
                                           const matrix_reader*& failed);
  // Consumes the next character if it is `expected`; nothing else, not even whitespace.
  read_status read_literal(char expected);

  // The line of the integer last read or of the text where the last read failed, counting from
  // 1; at the end of the input, the input's last line.
  int64_t line() const { return line_; }
  // The errno of the last io_error.
  int error_number() const { return error_number_; }

  // The text where the last read that failed with not_integer or out_of_range began, for a
  // diagnostic: what the reading passed over of it in buffers since replaced (a sign, a
  // number's first bytes), then what the buffer holds. Nothing more is read to show it, so that
  // an input that stalls there holds up no report.
  struct failed_text {
    std::string_view kept;      // its first bytes, at most most_kept, where it began earlier
    std::string_view held;      // from there, or from the buffer's start, to the end of the buffer
    bool starts_input = false;  // it began at the input's first byte
  };
  failed_text text_at_failure() const;
  // What a failed text keeps of buffers since replaced: more than a diagnostic quotes, so that
  // it shows whether the text goes on.
  static constexpr std::size_t most_kept = 17;

  // Frees the buffer; every later read reports end_of_file.
  void release();

 private:
  // Sets the sentinel of an empty buffer, or, with no buffer, leaves the reader released and
  // failing with `error_without_buffer`.
  void start(int error_without_buffer);
  // As read_integers; with `this_block_only`, it stops early, with ok, rather than read another
  // block for any integer but the first.
  read_status read_run(int32_t* slots, int64_t count, int64_t& read, bool this_block_only);
  read_status read_integer_carefully(int32_t& value);
  bool holds_whole_integer(const char* p) const;
  bool refill();
  // Keeps the bytes [from, end_) of the number being read before a refill replaces them.
  void keep(const char* from);
  read_status fail_at_end();
  // Notes that the text at `offset` in the input failed with `status`, and returns it.
  read_status fail_at(int64_t offset, read_status status);
  // Where `p`, in the buffer, stands in the input.
  int64_t offset_of(const char* p) const { return buffer_offset_ + (p - buffer_); }
  // Brings the line count from where it was last counted up to `p`.
  void count_lines_to(const char* p);

  const block_scanner* scanner_;
  char* mapping_;  // the reader's own, or none in a region its caller owns
  char* buffer_;
  std::size_t capacity_;
  const char* pos_;
  const char* end_;      // buffer_[end_ - buffer_] holds a NUL sentinel
  const char* counted_;  // lines are counted up to here
  int fd_;
  int error_number_ = 0;
  int64_t buffer_offset_ = 0;  // where buffer_ begins in the input
  int64_t failed_at_ = -1;     // where the text of the last not_integer or out_of_range began
  int64_t current_line_ = 1;   // the line at counted_
  int64_t line_ = 1;
  std::size_t kept_length_ = 0;  // of kept_, the first bytes of the number read carefully
  char kept_[most_kept] = {};
  bool ended_with_newline_ = false;
};

// Reads up to `count` integers from each of `first` and `second` into their slots, position by
// position, stopping at the first position where a read fails, the first's read before the
// second's: `read` tells how many positions were read from both, and `failed` is the reader
// that failed there, or nullptr. Neither input is read more than a block past that position,
// so that an input that stalls there holds nothing up.
read_status read_integers_in_step(matrix_reader& first, int32_t* first_slots, matrix_reader& second,
                                  int32_t* second_slots, int64_t count, int64_t& read,
                                  const matrix_reader*& failed);

// UTF-8's byte order mark, which some editors put at a file's start.
constexpr std::string_view byte_order_mark = "\xef\xbb\xbf";

// The parts of a header, in the order they are read.
enum class header_part { rows, x, cols };

// Reads the header "ROWSxCOLS": whitespace may stand before ROWS and before COLS, nothing
// between ROWS and the x. Any status but ok and io_error means the header is invalid, and
// `failed` tells the part where reading it stopped.
read_status read_matrix_header(matrix_reader& reader, matrix_dims& dims, header_part& failed);

// Reads the next element into `slot`, which keeps its value unless the status is ok.
inline read_status read_matrix_element(matrix_reader& reader, int32_t& slot) {
  return reader.read_integer(slot);
}

// Writes "PATH:LINE: invalid matrix header (expected ROWSxCOLS): WHAT" for the header `part`
// where reading stopped, or "PATH: STRERROR" for an io_error, to standard error.
void report_header_error(const char* path, const matrix_reader& reader, read_status status,
                         header_part part);

// Writes "PATH:LINE: row R, column C: WHAT" for the element at zero-based (row, column) of a
// matrix of `dims`, or "PATH: STRERROR" for an io_error, to standard error.
void report_element_error(const char* path, const matrix_reader& reader, read_status status,
                          int64_t row, int64_t column, matrix_dims dims);

// What a diagnostic quotes of the text where a read failed: the number, for one out of range,
// else any whitespace and the word after it. At most 16 bytes of it, in double quotes, with C's
// escapes for what doesn't print and "..." after it where it goes on, as in "123"...
struct quoted_text {
  char text[72];  // the longest: 16 bytes of \xNN in quotes, then "...", 69 bytes
};
quoted_text quote_found_text(const matrix_reader::failed_text& found, bool number);

// For tests and benchmarks: the ways this machine can read integers, fastest first, and the
// choice of the one that readers made after it use. The tool always reads the fastest way.
std::span<const std::string_view> reader_kernels();
bool choose_reader_kernel(std::string_view name);

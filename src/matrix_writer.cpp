#include "matrix_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <type_traits>

#include "text_words.h"

namespace {

// The ASCII digits of every number below 10^4, four to an entry, and of every number below 100,
// two to an entry, zero-padded, the first digit in the lowest byte. A number is written by
// looking up its groups of digits rather than by dividing it down digit by digit: the chain of
// dependent operations per number is short, so that consecutive numbers overlap in the core.
template <int digits>
constexpr auto digit_groups() {
  using group = std::conditional_t<digits == 4, uint32_t, uint16_t>;
  constexpr int count = digits == 4 ? 10000 : 100;
  std::array<group, count> groups{};
  for (int value = 0; value < count; ++value) {
    uint32_t chars = 0;
    for (int i = 0, rest = value; i < digits; ++i, rest /= 10) {
      chars |= static_cast<uint32_t>('0' + rest % 10) << (8 * (digits - 1 - i));
    }
    groups[static_cast<std::size_t>(value)] = static_cast<group>(chars);
  }
  return groups;
}
constexpr auto four_digits = digit_groups<4>();
constexpr auto two_digits = digit_groups<2>();

// The eight digits of a number below 10^8, zero-padded, the first in the lowest byte.
inline uint64_t eight_digits(uint32_t number) {
  return four_digits[number / 10000] | uint64_t{four_digits[number % 10000]} << 32;
}

// Writes `value` and one space at `out`, storing up to `element_room` bytes (a sign, ten digits
// and the space; bytes past the space are left for the next element to overwrite), and returns
// the end of what it wrote. The digits are stored straight from registers.
constexpr std::size_t element_room = 12;

inline char* put_element(char* out, int32_t value) {
  *out = '-';
  out += value < 0;
  const uint32_t magnitude =
      value < 0 ? 0 - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  int count;
  if (magnitude < 100000000) {
    // The digit count comes from the magnitude by comparisons rather than from the looked-up
    // digits: where the next element is stored then waits on no table load, and consecutive
    // elements overlap in the core. Only a number of nine or ten digits is divided by 10^8.
    count = 1 + (magnitude >= 10) + (magnitude >= 100) + (magnitude >= 1000) +
            (magnitude >= 10000) + (magnitude >= 100000) + (magnitude >= 1000000) +
            (magnitude >= 10000000);
    store_word(out, eight_digits(magnitude) >> (8 * (8 - count)));
  } else {
    const uint32_t top = magnitude / 100000000;  // the first two of ten digits, at most 21
    const uint32_t rest = magnitude % 100000000;
    const int zero = top < 10;
    count = 10 - zero;
    store_pair(out, static_cast<uint16_t>(two_digits[top] >> (8 * zero)));
    store_word(out + count - 8, eight_digits(rest));
  }
  out[count] = ' ';
  return out + count + 1;
}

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

  void put_dims(matrix_dims dims) {
    char* end = start_ + capacity;
    pos_ = std::to_chars(pos_, end, dims.rows).ptr;
    *pos_++ = 'x';
    pos_ = std::to_chars(pos_, end, dims.cols).ptr;
    *pos_++ = '\n';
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

}  // namespace

int write_matrix(int fd, matrix_dims dims, const int32_t* elements) {
  output_buffer out(fd);
  if (out.error_number() != 0) return out.error_number();
  out.put_dims(dims);
  // Elements are stored a run at a time, rows or not, with one check for room per run and the
  // position kept in a register in between.
  constexpr int64_t run = 4096;
  const int64_t cols = dims.cols;
  const int64_t count = dims.rows > 0 && cols > 0 ? int64_t{dims.rows} * cols : 0;
  int64_t left_in_row = cols;
  for (int64_t start = 0; start < count; start += run) {
    const int64_t end = std::min(count, start + run);
    const auto newlines = static_cast<std::size_t>((end - start) / cols + 1);
    char* p = out.reserve(static_cast<std::size_t>(end - start) * element_room + newlines);
    if (p == nullptr) return out.error_number();
    for (int64_t i = start; i < end; ++i) {
      p = put_element(p, elements[i]);
      if (--left_in_row == 0) {
        *p++ = '\n';
        left_in_row = cols;
      }
    }
    out.commit(p);
  }
  out.flush();
  return out.error_number();
}

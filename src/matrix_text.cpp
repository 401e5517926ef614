#include "matrix_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

namespace {

// The whitespace of the C locale: space, \t, \n, \v, \f and \r.
inline bool is_space(unsigned char c) { return c == ' ' || static_cast<unsigned>(c - '\t') < 5; }

inline unsigned digit_value(unsigned char c) { return static_cast<unsigned>(c - '0'); }

constexpr uint64_t max_magnitude = 2147483647;

// Where a reader without a buffer stands: a lone sentinel.
const char no_text = '\0';

constexpr uint64_t every_byte(uint8_t byte) { return uint64_t{0x0101010101010101} * byte; }

// Text is handled eight bytes to a word, the first byte in the word's lowest bits whatever the
// machine's byte order: a big-endian machine swaps each word as it loads or stores it, a
// little-endian one (where speed is measured) needs no swap.
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "words of text need a machine of one byte order");
constexpr bool swap_bytes = std::endian::native == std::endian::big;

inline uint64_t load_word(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return swap_bytes ? __builtin_bswap64(word) : word;
}

inline void store_word(char* p, uint64_t word) {
  if (swap_bytes) word = __builtin_bswap64(word);
  std::memcpy(p, &word, sizeof word);
}

inline void store_pair(char* p, uint16_t pair) {
  if (swap_bytes) pair = __builtin_bswap16(pair);
  std::memcpy(p, &pair, sizeof pair);
}

// The number of decimal digits that begin the 16 bytes `low` then `high`, first byte lowest.
// A byte below '0' borrows from the byte above it and one above '9' carries into it, so only
// the bytes up to the first non-digit are judged right: enough to find that one.
inline int leading_digits(uint64_t low, uint64_t high) {
  const auto non_digits = [](uint64_t word) {
    return ((word - every_byte('0')) | (word + every_byte(0x7f - '9'))) & every_byte(0x80);
  };
  const uint64_t low_mask = non_digits(low);
  const uint64_t high_mask = non_digits(high) | uint64_t{1} << 63;
  return (low_mask != 0 ? __builtin_ctzll(low_mask) : 64 + __builtin_ctzll(high_mask)) / 8;
}

// Bits `from` to `from + 63` of the 16 bytes `low` then `high` shifted up by `shift` bits
// (40 to 120, whole bytes), with zeros above the 128th.
#ifdef __SIZEOF_INT128__
inline uint64_t shifted_bits(uint64_t low, uint64_t high, int shift, int from) {
  using u128 = unsigned __int128;
  return static_cast<uint64_t>(((u128{high} << 64 | low) << shift) >> from);
}
#else
// Without 128-bit integers (32-bit targets), the same made of two words; `from` is 48 or 112.
inline uint64_t shifted_bits(uint64_t low, uint64_t high, int shift, int from) {
  const bool past_low = shift >= 64;
  const uint64_t upper = past_low ? low << (shift - 64) : high << shift | low >> (64 - shift);
  const uint64_t lower = past_low ? 0 : low << shift;
  return from >= 64 ? upper >> (from - 64) : upper << (64 - from) | lower >> from;
}
#endif

// The value of the first `count` (1 to 11) digit bytes of `low` then `high`, of which only the
// last ten may be nonzero, without a branch: the digits are shifted to the top of 16 bytes,
// whose last ten are then read as a number.
inline uint64_t decimal_value(uint64_t low, uint64_t high, int count) {
  // Per-word subtraction keeps any borrow from the bytes after the digits out of them.
  low -= every_byte('0');
  high -= every_byte('0');
  const int shift = 8 * (16 - count);
  uint64_t word = shifted_bits(low, high, shift, 48);  // digits one to eight of ten
  word = (word * (1 + (10 << 8))) >> 8 & 0x00ff00ff00ff00ff;
  word = (word * (1 + (100 << 16))) >> 16 & 0x0000ffff0000ffff;
  word = (word * (1 + (uint64_t{10000} << 32))) >> 32;
  const uint64_t last_two = shifted_bits(low, high, shift, 112);
  return word * 100 + (last_two & 0xff) * 10 + (last_two >> 8);
}

// The bytes a token read a word at a time may look at.
constexpr std::ptrdiff_t word_token_room = 2 * static_cast<std::ptrdiff_t>(sizeof(uint64_t));

// Reads the common token at `p`, an optional sign and at most ten digits whose value is in
// range and which ends within `word_token_room` bytes, from two words, with no branch on its
// digits or sign. Returns its length, or 0 for any other token, which is left to the careful way.
inline int read_word_token(const char* p, int32_t& slot) {
  // The words are loaded from the token's first byte, sign or not, so that where the token
  // ends depends on no earlier decision; a sign is read as a leading zero.
  uint64_t low = load_word(p);
  const uint64_t high = load_word(p + sizeof(uint64_t));
  const auto first = static_cast<unsigned char>(low);
  const bool negative = first == '-';
  const uint64_t sign = negative | (first == '+');
  low = (low & ~(sign * 0xff)) | (sign * '0');
  const int length = leading_digits(low, high);
  if (length > static_cast<int>(sign) && length - static_cast<int>(sign) <= 10) {
    // Arithmetic on the sign rather than a choice: a random sign costs no branch.
    const uint64_t magnitude = decimal_value(low, high, length);
    const uint64_t minus = negative;
    if (magnitude <= max_magnitude + minus) {
      slot = static_cast<int32_t>((magnitude ^ (0 - minus)) + minus);
      return length;
    }
  }
  return 0;
}

// Skips whitespace at `p`, counting the lines it ends.
inline const char* skip_spaces(const char* p, int64_t& line) {
  while (is_space(static_cast<unsigned char>(*p))) {
    line += *p == '\n';
    ++p;
  }
  return p;
}

}  // namespace

namespace {

// The buffer and its sentinel, mapped rather than taken from the heap: its pages are given back
// whole when it is released, before the workers are forked, whatever else the heap holds.
char* map_buffer(std::size_t length) {
  void* buffer = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return buffer == MAP_FAILED ? nullptr : static_cast<char*>(buffer);
}

}  // namespace

matrix_reader::matrix_reader(int fd, std::size_t capacity)
    : buffer_(map_buffer(capacity + 1)),
      capacity_(capacity),
      pos_(buffer_),
      end_(buffer_),
      fd_(fd) {
  if (buffer_ == nullptr) {
    // Without a buffer the reader reads nothing; it says so as a failed read would.
    error_number_ = ENOMEM;
    release();
    return;
  }
  buffer_[0] = '\0';
}

matrix_reader::~matrix_reader() { release(); }

void matrix_reader::release() {
  if (buffer_ != nullptr) munmap(buffer_, capacity_ + 1);
  buffer_ = nullptr;
  pos_ = end_ = &no_text;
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

// Reads `count` integers into `slots`, the common ones (at most ten digits, well inside the
// buffer) on a fast path that keeps the position in a register; anything else goes the
// general way, one integer at a time.
read_status matrix_reader::read_integers(int32_t* slots, int64_t count, int64_t& read) {
  const char* p = pos_;
  int64_t line = current_line_;
  for (int64_t i = 0; i < count; ++i) {
    p = skip_spaces(p, line);
    if (end_ - p > word_token_room) {
      if (const int length = read_word_token(p, slots[i]); length != 0) {
        p += length;
        continue;
      }
    }
    pos_ = p;
    current_line_ = line;
    if (const read_status status = read_integer_carefully(slots[i]); status != read_status::ok) {
      read = i;
      return status;
    }
    p = pos_;
    line = current_line_;
  }
  pos_ = p;
  current_line_ = line;
  line_ = line;
  read = count;
  return read_status::ok;
}

read_status matrix_reader::read_integer(int32_t& value) {
  int64_t read = 0;
  return read_integers(&value, 1, read);
}

// One integer of each input per pass of the loop: where each token ends, which every later
// token of its input waits on, is found for both inputs at once, so the two chains of work
// overlap in the core instead of running one after the other.
read_status read_integers_in_step(matrix_reader& first, int32_t* first_slots, matrix_reader& second,
                                  int32_t* second_slots, int64_t count, int64_t& read,
                                  const matrix_reader*& failed) {
  const char* a = first.pos_;
  const char* b = second.pos_;
  int64_t a_line = first.current_line_;
  int64_t b_line = second.current_line_;
  for (int64_t i = 0; i < count; ++i) {
    a = skip_spaces(a, a_line);
    b = skip_spaces(b, b_line);
    if (first.end_ - a > word_token_room && second.end_ - b > word_token_room) {
      const int a_length = read_word_token(a, first_slots[i]);
      const int b_length = read_word_token(b, second_slots[i]);
      if (a_length != 0 && b_length != 0) {
        a += a_length;
        b += b_length;
        continue;
      }
    }
    // The general way for this position, the first input's element before the second's.
    first.pos_ = a;
    first.current_line_ = a_line;
    second.pos_ = b;
    second.current_line_ = b_line;
    for (const auto& [reader, slots] :
         {std::pair{&first, first_slots}, std::pair{&second, second_slots}}) {
      if (const read_status status = reader->read_integer(slots[i]); status != read_status::ok) {
        read = i;
        failed = reader;
        return status;
      }
    }
    a = first.pos_;
    a_line = first.current_line_;
    b = second.pos_;
    b_line = second.current_line_;
  }
  for (auto [reader, p, line] : {std::tuple{&first, a, a_line}, std::tuple{&second, b, b_line}}) {
    reader->pos_ = p;
    reader->current_line_ = line;
    reader->line_ = line;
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
  // A diagnostic that can't be written can't be reported either.
  if (status == read_status::io_error) {
    (void)std::fprintf(stderr, "%s: %s\n", path, std::strerror(reader.error_number()));
    return;
  }
  (void)std::fprintf(stderr, "%s:%" PRId64 ": invalid matrix header (expected ROWSxCOLS)\n", path,
                     reader.line());
}

void report_element_error(const char* path, const matrix_reader& reader, read_status status,
                          int64_t row, int64_t column, matrix_dims dims) {
  if (status == read_status::io_error) {
    (void)std::fprintf(stderr, "%s: %s\n", path, std::strerror(reader.error_number()));
    return;
  }
  const char* what = status == read_status::out_of_range ? "value out of range" : "not an integer";
  if (status == read_status::end_of_file) {
    (void)std::fprintf(stderr,
                       "%s:%" PRId64 ": row %" PRId64 ", column %" PRId64
                       ": unexpected end of file (%" PRId64 " of %" PRId64 " elements read)\n",
                       path, reader.line(), row + 1, column + 1, row * dims.cols + column,
                       int64_t{dims.rows} * dims.cols);
    return;
  }
  (void)std::fprintf(stderr, "%s:%" PRId64 ": row %" PRId64 ", column %" PRId64 ": %s\n", path,
                     reader.line(), row + 1, column + 1, what);
}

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

// Writes `value` and one space at `out`, storing up to `element_room` bytes (a sign, ten digits
// and the space; bytes past the space are left for the next element to overwrite), and returns
// the end of what it wrote. The digits are stored straight from registers.
constexpr std::size_t element_room = 12;

inline char* put_element(char* out, int32_t value) {
  *out = '-';
  out += value < 0;
  const uint32_t magnitude =
      value < 0 ? 0 - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  const uint32_t top = magnitude / 100000000;  // the first two of ten digits, at most 21
  const uint32_t rest = magnitude % 100000000;
  const uint64_t last_eight = four_digits[rest / 10000] | uint64_t{four_digits[rest % 10000]} << 32;
  int count;
  if (magnitude < 100000000) {
    // The leading zeros are the low bytes that hold '0'; the last digit always stays.
    const int zeros = __builtin_ctzll((last_eight ^ every_byte('0')) | uint64_t{1} << 56) / 8;
    count = 8 - zeros;
    store_word(out, last_eight >> (8 * zeros));
  } else {
    const int zero = top < 10;
    count = 10 - zero;
    store_pair(out, static_cast<uint16_t>(two_digits[top] >> (8 * zero)));
    store_word(out + count - 8, last_eight);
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

// Feeds the reader matrix text, on every kernel this machine reads by, and checks everything it
// reports (each status, value and line) against a plain reference parse built on strtoll. The
// first byte picks the mode: below 0xc0 the rest of the input is the text itself; from 0xc0 on
// it describes a text, a few bytes a run of numbers, so that a short input stands for thousands
// of numbers of chosen lengths, signs and separators, as long texts and real files have them.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "matrix_text/matrix_reader.h"

namespace {

struct token {
  read_status status;
  int32_t value;
  int64_t line;
  std::string_view rest{};  // for a failure, the text from where the failing one began
  bool at_start = false;    // that is the text's first byte
};

// The rules of scanf's "%d" and "%dx%d", written the plain way.
class reference_parser {
 public:
  explicit reference_parser(std::string text) : text_(std::move(text)) {
    int64_t newlines = 0;
    for (char c : text_) newlines += c == '\n';
    last_line_ = !text_.empty() && text_.back() == '\n' && newlines > 0 ? newlines : newlines + 1;
  }

  token integer() {
    while (pos_ < text_.size() && text_[pos_] != '\0' && std::strchr(" \t\n\v\f\r", text_[pos_])) {
      line_ += text_[pos_] == '\n';
      ++pos_;
    }
    if (pos_ == text_.size()) return {read_status::end_of_file, 0, last_line_};
    const char* start = text_.c_str() + pos_;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(start, &end, 10);
    const std::size_t at = pos_;
    if (end == start) {
      // strtoll takes no lone sign, but scanf consumes it; the reader stops either way.
      return failure(read_status::not_integer, at);
    }
    pos_ += static_cast<std::size_t>(end - start);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
      return failure(read_status::out_of_range, at);
    }
    return {read_status::ok, static_cast<int32_t>(value), line_};
  }

  token literal_x() {
    if (pos_ == text_.size()) return {read_status::end_of_file, 0, last_line_};
    if (text_[pos_] != 'x') return failure(read_status::not_integer, pos_);
    ++pos_;
    return {read_status::ok, 0, line_};
  }

 private:
  token failure(read_status status, std::size_t at) const {
    return {status, 0, line_, std::string_view(text_).substr(at), at == 0};
  }

  std::string text_;
  std::size_t pos_ = 0;
  int64_t line_ = 1;
  int64_t last_line_ = 1;
};

void check(bool condition, const char* what) {
  if (!condition) {
    (void)std::fprintf(stderr, "reader and reference disagree: %s\n", what);
    std::abort();
  }
}

void check_same(read_status status, int32_t value, const matrix_reader& reader,
                const token& expected) {
  check(status == expected.status, "status");
  if (status == read_status::ok) check(value == expected.value, "value");
  if (status != read_status::ok) check(reader.line() == expected.line, "line");
  if (status == read_status::not_integer || status == read_status::out_of_range) {
    // What a diagnostic quotes: the text from where the failing one began, its first bytes kept
    // where it began in a buffer since replaced, then what the buffer holds. Kept whole, they
    // quote as that stretch of the reference's text does.
    const matrix_reader::failed_text found = reader.text_at_failure();
    const std::string_view rest = expected.rest;
    const std::size_t kept = found.kept.size();
    check(kept <= matrix_reader::most_kept && rest.starts_with(found.kept), "failed text: kept");
    const bool number = status == read_status::out_of_range;
    const quoted_text quoted = quote_found_text(found, number);
    if (kept < matrix_reader::most_kept) {
      check(rest.substr(kept).starts_with(found.held), "failed text");
      const quoted_text reference =
          quote_found_text({{}, rest.substr(0, kept + found.held.size()), false}, number);
      check(std::strcmp(quoted.text, reference.text) == 0, "quoted text");
    } else {
      check(rest.find(found.held, kept) != std::string_view::npos, "failed text");
    }
    check(found.starts_input == expected.at_start, "failed text: at the start");
    check(std::strlen(quoted.text) < sizeof quoted.text, "quoted text: its length");
  }
}

// Makes `fd` hold `text`, positioned at its start.
void fill(int fd, const std::string& text) {
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
}

// Two texts read in step must give, position by position, what each gives alone, and stop at the
// first failure by position, the first's on a tie.
void check_in_step(const std::string& first_text, const std::string& second_text,
                   std::size_t capacity) {
  static const int first_fd = memfd_create("first", 0);
  static const int second_fd = memfd_create("second", 0);
  fill(first_fd, first_text);
  fill(second_fd, second_text);
  matrix_reader first(first_fd, capacity);
  matrix_reader second(second_fd, capacity);
  const std::size_t most = std::max(first_text.size(), second_text.size()) + 1;
  std::vector<int32_t> first_slots(most);
  std::vector<int32_t> second_slots(most);
  int64_t read = 0;
  const matrix_reader* failed = nullptr;
  const read_status status =
      read_integers_in_step(first, first_slots.data(), second, second_slots.data(),
                            static_cast<int64_t>(first_slots.size()), read, failed);
  check(status != read_status::ok, "in step: the texts can't hold that many integers");
  reference_parser first_reference(first_text);
  reference_parser second_reference(second_text);
  for (int64_t i = 0; i < read; ++i) {
    const token a = first_reference.integer();
    const token b = second_reference.integer();
    check(a.status == read_status::ok && a.value == first_slots[i], "in step: first element");
    check(b.status == read_status::ok && b.value == second_slots[i], "in step: second element");
  }
  const token a = first_reference.integer();
  if (failed == &first) {
    check_same(status, 0, first, a);
  } else {
    check(failed == &second && a.status == read_status::ok && a.value == first_slots[read],
          "in step: which input failed");
    check_same(status, 0, second, second_reference.integer());
  }
}

// Whether the header reads as the reference reads it, and reading goes on after it.
bool check_header(matrix_reader& reader, reference_parser& reference) {
  matrix_dims dims{};
  header_part part{};
  const read_status header = read_matrix_header(reader, dims, part);
  token expected = reference.integer();
  if (expected.status == read_status::ok) {
    const int32_t rows = expected.value;
    expected = reference.literal_x();
    if (expected.status == read_status::ok) {
      expected = reference.integer();
      if (expected.status == read_status::ok) {
        check(header == read_status::ok && dims.rows == rows && dims.cols == expected.value,
              "header");
      }
    }
  }
  if (expected.status != read_status::ok) {
    check_same(header, 0, reader, expected);
    return false;
  }
  return true;
}

// The header, if `header_first`, then the elements alone, until the first failure.
void check_alone(const std::string& text, std::size_t capacity, bool header_first) {
  static const int fd = memfd_create("fuzz", 0);
  fill(fd, text);
  matrix_reader reader(fd, capacity);
  reference_parser reference(text);
  if (header_first && !check_header(reader, reference)) return;

  // In short runs, in runs of more than a block holds, and all that is left; all at once first
  // for a text without a header.
  std::vector<int32_t> slots(text.size() / 2 + 2);
  for (int round = header_first ? 0 : 3; round < 4096; ++round) {
    const int64_t want = round % 4 == 0   ? 1
                         : round % 4 == 1 ? 7
                         : round % 4 == 2 ? 64
                                          : static_cast<int64_t>(slots.size());
    int64_t read = 0;
    const read_status status = reader.read_integers(slots.data(), want, read);
    for (int64_t i = 0; i < read; ++i) {
      const token element = reference.integer();
      check(element.status == read_status::ok && element.value == slots[i], "element");
    }
    if (status != read_status::ok) {
      check_same(status, 0, reader, reference.integer());
      return;
    }
  }
}

// What the reference reads from `text`: every token up to the first that isn't ok.
std::vector<token> reference_tokens(const std::string& text) {
  reference_parser reference(text);
  std::vector<token> tokens;
  do {
    tokens.push_back(reference.integer());
  } while (tokens.back().status == read_status::ok);
  return tokens;
}

// Reads all of `text` at once, which must give the values and the status of `expected`; lines
// are not compared, since the text may be another with the same tokens.
void check_all_at_once(const std::string& text, std::size_t capacity,
                       const std::vector<token>& expected) {
  static const int fd = memfd_create("shifted", 0);
  fill(fd, text);
  matrix_reader reader(fd, capacity);
  std::vector<int32_t> slots(expected.size());
  int64_t read = 0;
  const read_status status =
      reader.read_integers(slots.data(), static_cast<int64_t>(slots.size()), read);
  check(read == static_cast<int64_t>(expected.size()) - 1, "shifted: count");
  for (int64_t i = 0; i < read; ++i) check(slots[i] == expected[i].value, "shifted: element");
  check(status == expected.back().status, "shifted: status");
}

// The numbers that `description` stands for: runs of numbers alike, two bytes a run, all of them
// as many times over as the first byte says and one more, up to 16 KiB. The first byte of
// a pair gives the numbers' digits (1 to 32, by its low five bits), their sign (none, minus, plus,
// by the next two; the fourth value: none, and the run's last number is followed by the pair's
// second byte itself, whatever it is, so that every byte value stands after digits at every
// place of a block) and whether the first half of the digits are zeros (the top bit); the
// second, the whitespace after each (a space, a newline, CR LF, a tab) and how many there are
// (1 to 64). Digits past the zeros come from a generator.
std::string described_numbers(const uint8_t* description, std::size_t size) {
  static const char* const separators[] = {" ", "\n", "\r\n", "\t"};
  static const char* const signs[] = {"", "-", "+", ""};
  constexpr std::size_t most = std::size_t{1} << 14;
  std::string text;
  if (size < 3) return text;
  uint32_t state = 1;
  for (unsigned time = 0; time <= description[0] && text.size() < most; ++time) {
    // Each time over after some spaces, so that each falls elsewhere against a scanner's blocks.
    state = state * 1103515245U + 12345U;
    text.append(time == 0 ? 0 : state >> 16 & 0x3f, ' ');
    for (std::size_t i = 1; i + 1 < size && text.size() < most; i += 2) {
      const unsigned digits = 1 + (description[i] & 0x1f);
      const char* sign = signs[description[i] >> 5 & 3];
      const unsigned zeros = (description[i] & 0x80) != 0 ? digits / 2 : 0;
      const char* separator = separators[description[i + 1] & 3];
      const unsigned repeats = 1 + (description[i + 1] >> 2);
      for (unsigned r = 0; r < repeats; ++r) {
        text += sign;
        text.append(zeros, '0');
        for (unsigned d = zeros; d < digits; ++d) {
          state = state * 1103515245U + 12345U;
          const unsigned digit = state >> 16 & 0xf;
          text += static_cast<char>('0' + (d == zeros && zeros == 0 ? 1 + digit % 9 : digit % 10));
        }
        const bool stray = r + 1 == repeats && (description[i] >> 5 & 3) == 3;
        if (stray) {
          text += static_cast<char>(description[i + 1]);
        } else {
          text += separator;
        }
      }
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] < 0xc0) {
    // The first byte picks the buffer size, so that refills fall anywhere in the text.
    const std::size_t capacity =
        data[0] < 0x80 ? 1 + data[0] % 40 : matrix_reader::default_capacity;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (const std::string_view kernel : reader_kernels()) {
      choose_reader_kernel(kernel);
      // The text's halves in step; the whole text as a matrix file.
      check_in_step(text.substr(0, text.size() / 2), text.substr(text.size() / 2), capacity);
      check_alone(text, capacity, true);
    }
    return 0;
  }
  // A buffer that holds the whole text, or one of 64 to 1,955 bytes, refilled in it.
  const std::size_t capacity = (data[0] & 0x20) != 0 ? matrix_reader::default_capacity
                                                     : 64 + (data[0] & 0x1f) * std::size_t{61};
  // After a first number, which is read the careful way, the described ones: in step with
  // themselves, and alone, all at once first.
  const std::string numbers = described_numbers(data + 1, size - 1);
  const std::string text = "1 " + numbers;
  for (const std::string_view kernel : reader_kernels()) {
    choose_reader_kernel(kernel);
    check_in_step(text, text, capacity);
    check_alone(text, capacity, false);
  }
  // Where the numbers fall against the blocks of the scan that begins after the first decides
  // which way each is read, so they are read at every other place too, and must read alike.
  const std::vector<token> expected = reference_tokens(text);
  for (std::size_t shift = 1; shift < 64; ++shift) {
    const std::string shifted = "1" + std::string(1 + shift, ' ') + numbers;
    for (const std::string_view kernel : reader_kernels()) {
      choose_reader_kernel(kernel);
      check_all_at_once(shifted, capacity, expected);
    }
  }
  return 0;
}

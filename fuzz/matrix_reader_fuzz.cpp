// Feeds arbitrary bytes to the reader as a matrix file, on every path this machine reads by, and
// checks everything it reports (each status, value and line) against a plain reference parse
// built on strtoll.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "matrix_text/matrix_reader.h"

namespace {

struct token {
  read_status status;
  int32_t value;
  int64_t line;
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
    if (end == start) {
      // strtoll takes no lone sign, but scanf consumes it; the reader stops either way.
      return {read_status::not_integer, 0, line_};
    }
    pos_ += static_cast<std::size_t>(end - start);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
      return {read_status::out_of_range, 0, line_};
    }
    return {read_status::ok, static_cast<int32_t>(value), line_};
  }

  token literal_x() {
    if (pos_ == text_.size()) return {read_status::end_of_file, 0, last_line_};
    if (text_[pos_] != 'x') return {read_status::not_integer, 0, line_};
    ++pos_;
    return {read_status::ok, 0, line_};
  }

 private:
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
}

// Makes `fd` hold `text`, positioned at its start.
void fill(int fd, const std::string& text) {
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
}

// The two halves of the text read in step must give, position by position, what each half
// gives alone, and stop at the first failure by position, the first half's on a tie.
void check_in_step(const std::string& text, std::size_t capacity) {
  static const int first_fd = memfd_create("first", 0);
  static const int second_fd = memfd_create("second", 0);
  const std::string first_text = text.substr(0, text.size() / 2);
  const std::string second_text = text.substr(text.size() / 2);
  fill(first_fd, first_text);
  fill(second_fd, second_text);
  matrix_reader first(first_fd, capacity);
  matrix_reader second(second_fd, capacity);
  std::vector<int32_t> first_slots(text.size() + 1);
  std::vector<int32_t> second_slots(text.size() + 1);
  int64_t read = 0;
  const matrix_reader* failed = nullptr;
  const read_status status =
      read_integers_in_step(first, first_slots.data(), second, second_slots.data(),
                            static_cast<int64_t>(first_slots.size()), read, failed);
  check(status != read_status::ok, "in step: the halves can't hold that many integers");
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

// The header, then the elements alone, until the first failure.
void check_alone(const std::string& text, std::size_t capacity) {
  static const int fd = memfd_create("fuzz", 0);
  fill(fd, text);
  matrix_reader reader(fd, capacity);
  reference_parser reference(text);

  matrix_dims dims{};
  const read_status header = read_matrix_header(reader, dims);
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
    return;
  }

  // One at a time, in short runs and in runs of more than a block holds.
  int32_t slots[64];
  for (int round = 0; round < 4096; ++round) {
    const int64_t want = round % 3 == 0 ? 1 : round % 3 == 1 ? 7 : 64;
    int64_t read = 0;
    const read_status status = reader.read_integers(slots, want, read);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // The first byte picks the buffer size, so that refills fall anywhere in the text.
  if (size == 0) return 0;
  const std::size_t capacity = data[0] < 0x80 ? 1 + data[0] % 40 : matrix_reader::default_capacity;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (const std::string_view path : reader_paths()) {
    choose_reader_path(path);
    check_in_step(text, capacity);
    check_alone(text, capacity);
  }
  return 0;
}

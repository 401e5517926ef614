#include "matrix_text/matrix_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "matrix_text/block_scanner.h"
#include "number_texts.h"
#include "test_support.h"

namespace {

struct token {
  read_status status;
  int32_t value;
  int64_t line;
};

// One input with the reads it allows. The last token has to be the one that fails or meets the
// end, because the bulk test takes tokens.size() - 1 as the number of values and the last token as
// the final status and line.
struct integer_case {
  const char* name;
  std::string input;
  std::vector<token> tokens;  // up to and including the first one that isn't ok
};

constexpr auto ok = read_status::ok;
constexpr auto eof = read_status::end_of_file;
constexpr auto bad = read_status::not_integer;
constexpr auto range = read_status::out_of_range;

// `values`, each read as ok on line 1, then `last`.
std::vector<token> on_first_line(std::initializer_list<int32_t> values, token last) {
  std::vector<token> tokens;
  for (const int32_t value : values) tokens.push_back({ok, value, 1});
  tokens.push_back(last);
  return tokens;
}

// An element ends at the first byte that can't continue it, and needs no whitespace after it:
// "3-4" gives 3 and then -4, and "1.5" gives 1 and then fails at the point. The text with a NUL is
// built with its length, 3, as a plain literal would end at the NUL. "\x0e" and "2" are separate
// literals because a hex escape takes in each hex digit that follows it.
const std::vector<integer_case> integer_cases = {
    {"spaces", "1 2  3", {{ok, 1, 1}, {ok, 2, 1}, {ok, 3, 1}, {eof, 0, 1}}},
    {"every_whitespace", " \t\n\v\f\r-7", {{ok, -7, 2}, {eof, 0, 2}}},
    {"signs", "+5 -5 -0 +0", {{ok, 5, 1}, {ok, -5, 1}, {ok, 0, 1}, {ok, 0, 1}, {eof, 0, 1}}},
    {"leading_zeros", "007 -000000000000000000042", {{ok, 7, 1}, {ok, -42, 1}, {eof, 0, 1}}},
    {"extremes",
     "2147483647\n-2147483648",
     {{ok, 2147483647, 1}, {ok, -2147483648, 2}, {eof, 0, 2}}},
    {"just_above_max", "2147483648", {{range, 0, 1}}},
    {"just_below_min", "\n-2147483649", {{range, 0, 2}}},
    {"many_digits", "1 " + std::string(5000, '9'), {{ok, 1, 1}, {range, 0, 1}}},
    {"text_after_number", "12abc", {{ok, 12, 1}, {bad, 0, 1}}},
    {"decimal_point", "1.5", {{ok, 1, 1}, {bad, 0, 1}}},
    {"lone_sign", "3 -", {{ok, 3, 1}, {bad, 0, 1}}},
    // After a first read has filled the buffer, and far enough from its end for the
    // word-at-a-time path.
    {"lone_sign_before_more_text", "1 - 2 3 4 5 6 7 8 9 10", {{ok, 1, 1}, {bad, 0, 1}}},
    {"word_before_more_text", "1 four 2 3 4 5 6 7 8 9 10", {{ok, 1, 1}, {bad, 0, 1}}},
    {"control_characters_beside_the_whitespace",
     "1\x0e"
     "2",
     {{ok, 1, 1}, {bad, 0, 1}}},
    {"control_character_before_the_whitespace", "\x08 1", {{bad, 0, 1}}},
    {"sign_then_space", "+ 5", {{bad, 0, 1}}},
    {"word", "\n\n  four", {{bad, 0, 3}}},
    {"nul_byte",
     std::string("1\0"
                 "2",
                 3),
     {{ok, 1, 1}, {bad, 0, 1}}},
    {"crlf", "1\r\n2\r\n", {{ok, 1, 1}, {ok, 2, 2}, {eof, 0, 2}}},
    {"empty", "", {{eof, 0, 1}}},
    {"blank_lines_at_end", "1\n\n", {{ok, 1, 1}, {eof, 0, 2}}},
    {"no_final_newline", "1 2\n3", {{ok, 1, 1}, {ok, 2, 1}, {ok, 3, 2}, {eof, 0, 2}}},
    // The bytes on either side of the digits, where an element begins, after a digit and after
    // a sign; with text after them, so that the fast paths meet them too.
    {"colon_where_an_element_begins", "1 :", {{ok, 1, 1}, {bad, 0, 1}}},
    {"slash_where_an_element_begins", "1\n/", {{ok, 1, 1}, {bad, 0, 2}}},
    {"colon_after_digits", "1 2 3 4 5 6 78:9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25",
     on_first_line({1, 2, 3, 4, 5, 6, 78}, {bad, 0, 1})},
    {"slash_after_digits", "1 2 3 4 5 6 78/9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25",
     on_first_line({1, 2, 3, 4, 5, 6, 78}, {bad, 0, 1})},
    {"colon_after_a_sign",
     "1 2\n3 -:4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24",
     {{ok, 1, 1}, {ok, 2, 1}, {ok, 3, 2}, {bad, 0, 2}}},
    {"slash_after_a_sign",
     "1 2\n3 +/4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24",
     {{ok, 1, 1}, {ok, 2, 1}, {ok, 3, 2}, {bad, 0, 2}}},
    {"colon_among_elements",
     "1 2\n3 4 : 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24",
     {{ok, 1, 1}, {ok, 2, 1}, {ok, 3, 2}, {ok, 4, 2}, {bad, 0, 2}}},
    {"sign_after_digits", "1 2 3-4 +5 6 7 8 9 10 x 12 13 14 15 16 17 18 19 20 21 22 23 24",
     on_first_line({1, 2, 3, -4, 5, 6, 7, 8, 9, 10}, {bad, 0, 1})},
    {"out_of_range_among_elements",
     "1 2\n3 4 -2147483649 5 6 7 8 9 10 11 12 13 14 15 16 17 18",
     {{ok, 1, 1}, {ok, 2, 1}, {ok, 3, 2}, {ok, 4, 2}, {range, 0, 2}}},
    {"sixteen_digits_among_elements",
     "1 -0000002147483648 0000002147483648 5 6 7 8 9 10 11 12 13",
     {{ok, 1, 1}, {ok, -2147483648, 1}, {range, 0, 1}}},
    // Past sixteen digits, the value is more than the last sixteen say.
    {"seventeen_digits_out_of_range_among_elements",
     "1 2 10000000000000005 4 5 6 7 8 9 10 11 12 13 14 15 16 17",
     {{ok, 1, 1}, {ok, 2, 1}, {range, 0, 1}}},
    {"seventeen_digits_among_elements", "1 +00000002147483647 -00000000000000001 5 6 7 8 9 10 11",
     on_first_line({1, 2147483647, -1, 5, 6, 7, 8, 9, 10, 11}, {eof, 0, 1})},
    // Three digits and a sign fill the four bytes that the numbers of a block of short ones are
    // read from, and four digits don't fit there with their sign.
    {"three_digits_among_short_elements", "1 -999 -99 -9 +999 -0 2 3 4 5 6 7 8 9 10",
     on_first_line({1, -999, -99, -9, 999, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {eof, 0, 1})},
    {"four_digits_among_short_elements", "1 -999 -99 -9 +999 -1000 2 3 4 -5 6 -7 8 9 10",
     on_first_line({1, -999, -99, -9, 999, -1000, 2, 3, 4, -5, 6, -7, 8, 9, 10}, {eof, 0, 1})},
    // Seven digits and a sign fill the eight bytes that numbers of short blocks are read from;
    // eight digits don't fit there with their sign.
    {"seven_and_eight_digits_among_short_elements",
     "1 -1234567 2 3 4 5 -9999999 6 7 8 9 -12345678 10 11 12 13 -99999999 14 15 16 17 18",
     on_first_line({1,         -1234567, 2,  3,  4,  5,         -9999999, 6,  7,  8,  9,
                    -12345678, 10,       11, 12, 13, -99999999, 14,       15, 16, 17, 18},
                   {eof, 0, 1})},
};

// Every case on every kernel, with buffers small enough that tokens and whitespace straddle
// refills, and of the default size.
class reader_integers : public testing::TestWithParam<std::tuple<std::string, std::size_t>> {
 protected:
  std::size_t capacity() const { return std::get<1>(GetParam()); }

 private:
  reading_by kernel_{std::get<0>(GetParam())};
};

// Through the reader's own mapping, as the tool reads, of each capacity.
TEST_P(reader_integers, read_as_scanf_would_with_range_checks) {
  for (const integer_case& c : integer_cases) {
    SCOPED_TRACE(c.name);
    const int fd = memory_fd(c.input);
    matrix_reader reader(fd, capacity());
    for (std::size_t i = 0; i < c.tokens.size(); ++i) {
      SCOPED_TRACE("token " + std::to_string(i));
      int32_t value = -99;
      const read_status status = reader.read_integer(value);
      EXPECT_EQ(status, c.tokens[i].status);
      // The tokens after one read otherwise are not this text's.
      if (status != c.tokens[i].status) break;
      EXPECT_EQ(value, status == ok ? c.tokens[i].value : -99);
      EXPECT_EQ(reader.line(), c.tokens[i].line);
    }
    close(fd);
  }
}

TEST_P(reader_integers, read_alike_in_bulk) {
  for (const integer_case& c : integer_cases) {
    SCOPED_TRACE(c.name);
    const int fd = memory_fd(c.input);
    matrix_reader reader(fd, capacity());
    std::vector<int32_t> slots(c.tokens.size() + 1, -99);
    int64_t read = -1;
    const read_status status =
        reader.read_integers(slots.data(), static_cast<int64_t>(slots.size()), read);
    close(fd);
    EXPECT_EQ(read, static_cast<int64_t>(c.tokens.size()) - 1);
    if (read != static_cast<int64_t>(c.tokens.size()) - 1) continue;
    EXPECT_EQ(status, c.tokens.back().status);
    EXPECT_EQ(reader.line(), c.tokens.back().line);
    for (int64_t i = 0; i < read; ++i) EXPECT_EQ(slots[i], c.tokens[i].value);
    EXPECT_EQ(slots[read], -99);
  }
}

INSTANTIATE_TEST_SUITE_P(kernels_and_capacities, reader_integers,
                         testing::Combine(testing::ValuesIn(every_kernel()),
                                          testing::Values(1, 2, 3, 7,
                                                          matrix_reader::default_capacity)));

// Makes `count` distinct values from -2000000 up in steps of 7919, then `then`. A newline follows
// elements 0, 9, 18 and so on, so the first line holds one element and the later ones nine.
// Whitespace follows the last number too, so `then` starts an element of its own. At 6000
// elements, the most asked for here, i * 7919 stays well within an int.
std::string numbers(int count, const std::string& then) {
  std::string text;
  for (int i = 0; i < count; ++i) text += std::to_string(i * 7919 - 2000000) + (i % 9 ? " " : "\n");
  return text + then;
}

// Two inputs, the count asked of both, and where the joint read must stop. A failure at the same
// position in both is laid to the first input, as in "1 x" against "4 y".
struct in_step_case {
  const char* name;
  std::string first;
  std::string second;
  int64_t count;
  read_status status;
  int64_t read;  // positions read from both
  int failed;    // 0 for none, else which input failed
  int64_t line;  // of the failed input, or of the first
};

// read_integers_in_step on each path.
class reading_in_step : public on_each_kernel {};

INSTANTIATE_TEST_SUITE_P(each_kernel, reading_in_step, testing::ValuesIn(every_kernel()), kernel_name);

TEST_P(reading_in_step, reads_position_by_position_and_stops_at_the_first_failure) {
  const std::vector<in_step_case> cases = {
      {"both_whole", "1 2\n3", "-4 5 +6", 3, ok, 3, 0, 2},
      {"first_fails_earlier", "1 x 3", "4 5 y", 3, bad, 1, 1, 1},
      {"second_fails_earlier", "1 2 x", "4 y 6", 3, bad, 1, 2, 1},
      {"same_position_first_input", "1 x", "4 y", 2, bad, 1, 1, 1},
      {"first_ends", "1\n", "4 5", 2, eof, 1, 1, 1},
      {"second_out_of_range", "1 2", "3\n2147483648", 2, range, 1, 2, 2},
      {"first_fails_on_a_later_line", "1\n2\nx", "1 2 3", 3, bad, 2, 1, 3},
      // Long enough for the word-at-a-time path, which both inputs take together, with more
      // text after the failure, so that the failing token is met on that path too.
      {"fails_deep_in_the_second", numbers(5000, "x"), numbers(4000, "- " + numbers(50, "")), 5001,
       bad, 4000, 2, 446},
      {"fails_deep_in_the_first", numbers(4500, "1.5 " + numbers(50, "")), numbers(6000, ""), 6000,
       bad, 4501, 1, 501},
      {"out_of_range_deep_in_the_first", numbers(4500, "99999999999 " + numbers(50, "")),
       numbers(6000, ""), 6000, range, 4500, 1, 501},
  };
  for (const in_step_case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t capacity :
         {std::size_t{1}, std::size_t{7}, std::size_t{4093}, matrix_reader::default_capacity}) {
      SCOPED_TRACE(capacity);
      const int first_fd = memory_fd(c.first);
      const int second_fd = memory_fd(c.second);
      matrix_reader first(first_fd, capacity);
      matrix_reader second(second_fd, capacity);
      std::vector<int32_t> first_slots(static_cast<std::size_t>(c.count), -99);
      std::vector<int32_t> second_slots(static_cast<std::size_t>(c.count), -99);
      int64_t read = -1;
      const matrix_reader* failed = &first;
      EXPECT_EQ(read_integers_in_step(first, first_slots.data(), second, second_slots.data(),
                                      c.count, read, failed),
                c.status);
      EXPECT_EQ(read, c.read);
      EXPECT_EQ(failed, c.failed == 0 ? nullptr : c.failed == 1 ? &first : &second);
      EXPECT_EQ((failed != nullptr ? failed : &first)->line(), c.line);
      // Every position read holds what each input says there, as one reader alone reads it:
      // up to the first that doesn't.
      for (const auto& [text, slots] :
           {std::pair{&c.first, &first_slots}, std::pair{&c.second, &second_slots}}) {
        const int fd = memory_fd(*text);
        matrix_reader alone(fd);
        for (int64_t i = 0; i < read; ++i) {
          int32_t value = 0;
          const read_status status = alone.read_integer(value);
          EXPECT_EQ(status, ok) << "position " << i;
          EXPECT_EQ((*slots)[static_cast<std::size_t>(i)], value) << "position " << i;
          if (status != ok || (*slots)[static_cast<std::size_t>(i)] != value) break;
        }
        close(fd);
      }
      close(first_fd);
      close(second_fd);
    }
  }
}

// The dims count only where the status is ok, and `failed` only where it isn't, so successful
// cases leave `failed` at its default.
struct header_case {
  const char* input;
  read_status status;
  matrix_dims dims;
  int64_t line;
  header_part failed = header_part::rows;  // where reading stopped, unless the status is ok
};

// read_matrix_header on each path.
class reading_a_header : public on_each_kernel {};

INSTANTIATE_TEST_SUITE_P(each_kernel, reading_a_header, testing::ValuesIn(every_kernel()), kernel_name);

TEST_P(reading_a_header, accepts_what_scanf_accepts_and_nothing_else) {
  const std::vector<header_case> cases = {
      {"3x4", ok, {3, 4}, 1},
      {"3x 4", ok, {3, 4}, 1},
      {"3x\n\t4", ok, {3, 4}, 2},
      {"\n\n  3x4\n", ok, {3, 4}, 3},
      {"3x4\r\n", ok, {3, 4}, 1},
      {"+3x-4", ok, {3, -4}, 1},
      {"-2x-3", ok, {-2, -3}, 1},
      {"0x10", ok, {0, 10}, 1},
      {"2147483647x2147483647", ok, {2147483647, 2147483647}, 1},
      {"3 x4", bad, {}, 1, header_part::x},
      {"3X4", bad, {}, 1, header_part::x},
      {"3", eof, {}, 1, header_part::x},
      {"x4", bad, {}, 1, header_part::rows},
      {"3x", eof, {}, 1, header_part::cols},
      {"3x\n\nrows", bad, {}, 3, header_part::cols},
      {"2147483648x1", range, {}, 1, header_part::rows},
      {"1x-2147483649", range, {}, 1, header_part::cols},
      {"", eof, {}, 1, header_part::rows},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.input);
    for (const std::size_t capacity : {std::size_t{1}, matrix_reader::default_capacity}) {
      SCOPED_TRACE(capacity);
      const int fd = memory_fd(c.input);
      matrix_reader reader(fd, capacity);
      matrix_dims dims{-99, -99};
      header_part failed{};
      EXPECT_EQ(read_matrix_header(reader, dims, failed), c.status);
      const matrix_dims expected = c.status == ok ? c.dims : matrix_dims{-99, -99};
      EXPECT_EQ(dims.rows, expected.rows);
      EXPECT_EQ(dims.cols, expected.cols);
      EXPECT_EQ(reader.line(), c.line);
      if (c.status != ok) EXPECT_EQ(failed, c.failed);
      close(fd);
    }
  }
}

TEST_P(reading_a_header, elements_may_follow_on_the_same_line) {
  const int fd = memory_fd("2x1-5\n6 7");
  matrix_reader reader(fd);
  matrix_dims dims{};
  header_part part{};
  ASSERT_EQ(read_matrix_header(reader, dims, part), ok);
  int32_t slots[3] = {};
  EXPECT_EQ(read_matrix_element(reader, slots[0]), ok);
  EXPECT_EQ(read_matrix_element(reader, slots[1]), ok);
  EXPECT_EQ(slots[0], -5);
  EXPECT_EQ(slots[1], 6);
  close(fd);
}

// The first input is a pipe whose writer has stopped, the pipe still open, after elements that
// end in whitespace, or in a number that may go on; the second fails at an earlier position.
// That failure is reported without a wait for more of the first.
TEST_P(reading_in_step, waits_on_no_input_past_the_failure_of_the_other) {
  for (const std::string_view written : {"1 2 3 4 5 6 7 8 9 10\n", "1 2 3 4 5 6 7 8 9 10",
                                         "1 2 3 4 5 6 7 8 9 -10", "1 2 3 4 5 6 7 8 9 +10"}) {
    SCOPED_TRACE(written);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
    const int second_fd = memory_fd("1 2 x 4");
    matrix_reader first(ends[0]);
    matrix_reader second(second_fd);
    std::vector<int32_t> first_slots(20);
    std::vector<int32_t> second_slots(20);
    int64_t read = -1;
    const matrix_reader* failed = nullptr;
    auto reading = std::async(std::launch::async, [&] {
      return read_integers_in_step(first, first_slots.data(), second, second_slots.data(), 20, read,
                                   failed);
    });
    const bool finished = reading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Lets a read that waits on the pipe go on, should one.
    close(ends[1]);
    EXPECT_EQ(reading.get(), bad);
    EXPECT_TRUE(finished) << "waited on the first input";
    EXPECT_EQ(read, 2);
    EXPECT_EQ(failed, &second);
    close(ends[0]);
    close(second_fd);
  }
}

// One byte at a time lets a read on the pipe return with only part of a number. A short read must
// be taken as more to come, and only a read of nothing as the end.
TEST(matrix_reader, reads_a_pipe_written_in_small_pieces) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::thread writer([fd = ends[1]] {
    const std::string text = "3x2\n10 -20\n30 40\n-50 60\n";
    for (char c : text) {
      if (write(fd, &c, 1) != 1) break;
    }
    // Closes the write end, without which the last read below would wait for more instead of
    // finding the end of the file.
    close(fd);
  });
  matrix_reader reader(ends[0]);
  matrix_dims dims{};
  header_part part{};
  ASSERT_EQ(read_matrix_header(reader, dims, part), ok);
  std::vector<int32_t> elements(6);
  for (int32_t& slot : elements) ASSERT_EQ(read_matrix_element(reader, slot), ok);
  writer.join();
  EXPECT_EQ(elements, (std::vector<int32_t>{10, -20, 30, 40, -50, 60}));
  int32_t extra = 0;
  EXPECT_EQ(read_matrix_element(reader, extra), eof);
  close(ends[0]);
}

TEST(matrix_reader, reports_a_failed_read_with_its_errno) {
  // Linux lets a directory be opened for reading but fails read() on it with EISDIR, which gives a
  // real read error without any special device.
  const int fd = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  matrix_reader reader(fd);
  matrix_dims dims{};
  header_part part{};
  EXPECT_EQ(read_matrix_header(reader, dims, part), read_status::io_error);
  EXPECT_EQ(reader.error_number(), EISDIR);
  close(fd);
}

TEST(matrix_reader, reads_nothing_once_released) {
  const int fd = memory_fd("1 2 3");
  matrix_reader reader(fd);
  int32_t value = 0;
  // Shows first that the text can be read. The 2 and 3 are still to come, yet after release() the
  // next read says end of file.
  ASSERT_EQ(reader.read_integer(value), ok);
  reader.release();
  EXPECT_EQ(reader.read_integer(value), eof);
  close(fd);
}

// A scanner record that passes the text to the scanner it wraps and counts the numbers taken.
struct counting_scanner {
  static inline const block_scanner* wrapped = nullptr;
  static inline int64_t taken = 0;

  static scan_result scan(const char* text, const char* end, int32_t* slots, std::size_t room) {
    const scan_result scanned = wrapped->scan(text, end, slots, room);
    taken += static_cast<int64_t>(scanned.count);
    return scanned;
  }
  static int64_t count_newlines(const char* from, const char* to) {
    return wrapped->count_newlines(from, to);
  }
};

class matrix_reader_scanning : public on_each_kernel {};

INSTANTIATE_TEST_SUITE_P(each_kernel, matrix_reader_scanning, testing::ValuesIn(every_kernel()),
                         kernel_name);

// The reader hands its text to its scanner: of a long text of short numbers, alone and in step,
// only those at a buffer's end are left to the careful way. A reader that read them all the
// careful way would read the same values, only slower.
TEST_P(matrix_reader_scanning, hands_nearly_every_number_to_its_scanner) {
  counting_scanner::wrapped = &kernels<block_scanner>().current();
  const block_scanner counting{"counting", {}, counting_scanner::scan,
                               counting_scanner::count_newlines};
  std::string text;
  std::vector<int32_t> expected;
  for (int i = 0; i < 200000; ++i) {
    expected.push_back(i % 2001 - 1000);
    text += std::to_string(expected.back()) + (i % 8 == 7 ? "\n" : " ");
  }
  const auto count = static_cast<int64_t>(expected.size());
  // The word scanner leaves the numbers of a buffer's last 16 bytes, a few; the others, one.
  const auto buffers = static_cast<int64_t>(text.size() / matrix_reader::default_capacity + 1);
  const int64_t careful_at_most = 8 * buffers;
  memory_file files[2];
  reader_room rooms[2];
  std::vector<int32_t> slots(expected.size() + 1);
  std::vector<int32_t> second_slots(expected.size() + 1);

  counting_scanner::taken = 0;
  matrix_reader alone(files[0].holding(text), rooms[0].region(), matrix_reader::default_capacity,
                      counting);
  int64_t read = 0;
  EXPECT_EQ(alone.read_integers(slots.data(), count + 1, read), read_status::end_of_file);
  EXPECT_EQ(std::vector<int32_t>(slots.begin(), slots.begin() + read), expected);
  EXPECT_GE(counting_scanner::taken, count - careful_at_most) << "of " << count << " alone";

  counting_scanner::taken = 0;
  matrix_reader first(files[0].holding(text), rooms[0].region(), matrix_reader::default_capacity,
                      counting);
  matrix_reader second(files[1].holding(text), rooms[1].region(), matrix_reader::default_capacity,
                       counting);
  const matrix_reader* failed = nullptr;
  EXPECT_EQ(
      read_integers_in_step(first, slots.data(), second, second_slots.data(), count, read, failed),
      ok);
  EXPECT_EQ(read, count);
  EXPECT_GE(counting_scanner::taken, 2 * (count - careful_at_most))
      << "of " << count << " each, in step";
}

// Each diagnostic from a real failure, read through the default buffer or one of a few bytes,
// where the text found may begin in a buffer since replaced or reach the end of the one held.
struct report_case {
  // Used for header and element diagnostics alike: the input is read until it fails, and the
  // message written then is compared whole, its final newline included.
  const char* name;
  std::string input;
  std::size_t capacity;
  std::string expected;  // what is written to standard error
};

const std::string header_error = "h.txt:1: invalid matrix header (expected ROWSxCOLS): ";
const std::string not_int32 = ", not in -2147483648..2147483647\n";
constexpr std::size_t whole = matrix_reader::default_capacity;

TEST(report_header_error, names_the_part_and_what_was_found_there) {
  const std::vector<report_case> cases = {
      {"space_before_x", "3 x4\n", whole,
       header_error + "no x right after the rows: found \" x4\"\n"},
      {"capital_x", "3X4", whole, header_error + "no x right after the rows: found \"X4\"\n"},
      {"word", "\n\njunk 3x4", whole,
       "h.txt:3: invalid matrix header (expected ROWSxCOLS): rows not an integer: found "
       "\"junk\"\n"},
      {"word_for_cols", "3x y", whole, header_error + "cols not an integer: found \"y\"\n"},
      {"rows_out_of_range", "2147483648x1", whole,
       header_error + "rows out of range: found \"2147483648\"" + not_int32},
      {"long_cols_out_of_range", "1x-99999999999999999999", whole,
       header_error + "cols out of range: found \"-999999999999999\"..." + not_int32},
      {"cols_across_buffers", "1x123456789012", 4,
       header_error + "cols out of range: found \"123456789012\"" + not_int32},
      {"byte_order_mark",
       "\xef\xbb\xbf"
       "2x2 1 2 3 4",
       whole, header_error + "the file starts with a UTF-8 byte order mark; remove it\n"},
      {"byte_order_mark_after_a_space",
       " \xef\xbb\xbf"
       "2x2",
       whole, header_error + "rows not an integer: found \"\\xef\\xbb\\xbf2x2\"\n"},
      {"empty", "", whole, header_error + "end of file before the rows\n"},
      {"rows_alone", "3", whole, header_error + "end of file before the x\n"},
      {"no_cols", "3x\n", whole, header_error + "end of file before the cols\n"},
  };
  for (const report_case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = memory_fd(c.input);
    matrix_reader reader(fd, c.capacity);
    matrix_dims dims{};
    header_part failed{};
    const read_status status = read_matrix_header(reader, dims, failed);
    EXPECT_NE(status, ok);
    testing::internal::CaptureStderr();
    report_header_error("h.txt", reader, status, failed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    close(fd);
  }
}

TEST(report_element_error, names_path_line_row_column_and_what_was_found) {
  const std::vector<report_case> cases = {
      {"word", "1 x7 3", whole, "m.txt:1: row 1, column 2: not an integer: found \"x7\"\n"},
      {"lone_sign", "1\n2\n-\n", whole, "m.txt:3: row 1, column 3: not an integer: found \"-\"\n"},
      {"unprinted_bytes", "1 2 \x01\x7f\"\\\xc3\xa9\t3", whole,
       "m.txt:1: row 1, column 3: not an integer: found \"\\x01\\x7f\\\"\\\\\\xc3\\xa9\"\n"},
      {"long_word", "1 abcdefghijklmnopqrstuvwxyz", whole,
       "m.txt:1: row 1, column 2: not an integer: found \"abcdefghijklmnop\"...\n"},
      {"out_of_range", "1 99999999999abc", whole,
       "m.txt:1: row 1, column 2: value out of range: found \"99999999999\"" + not_int32},
      {"word_at_the_end_of_the_buffer", "12 x7", 4,
       "m.txt:1: row 1, column 2: not an integer: found \"x\"\n"},
      {"sign_in_the_buffer_before", "12 -x", 4,
       "m.txt:1: row 1, column 2: not an integer: found \"-x\"\n"},
      {"short", "1\n2\n", whole,
       "m.txt:2: row 2, column 1: unexpected end of file (3 of 6 elements read)\n"},
  };
  for (const report_case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = memory_fd(c.input);
    matrix_reader reader(fd, c.capacity);
    int32_t value = 0;
    int64_t read = 0;
    read_status status = ok;
    while ((status = reader.read_integer(value)) == ok) ++read;
    // The short case stands for the fourth element of six.
    if (status == eof) read = 3;
    testing::internal::CaptureStderr();
    report_element_error("m.txt", reader, status, read / 3, read % 3, {2, 3});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    close(fd);
  }
}

// Where the reads of an input end moves nothing of a diagnostic: a sign or a number that a read
// ends in is quoted whole, as inside one buffer, and a byte order mark split over a pipe's first
// reads is told all the same.
struct read_edge_case {
  const char* name;
  std::string before;  // in a file, spaces after it place a read's end at each byte of rest
  std::string rest;
  std::string expected;   // on standard error
  bool at_start = false;  // the text means what it does only at the input's start
};

// What the tool writes to standard error for the file `reader` reads: of its header, or of the
// first of the elements it announces that can't be read; nothing if all can.
std::string diagnostic_of(matrix_reader& reader) {
  testing::internal::CaptureStderr();
  matrix_dims dims{};
  header_part part{};
  if (const read_status status = read_matrix_header(reader, dims, part); status != ok) {
    report_header_error("m.txt", reader, status, part);
  } else {
    const int64_t count = int64_t{dims.rows} * dims.cols;
    std::vector<int32_t> slots(static_cast<std::size_t>(count));
    int64_t read = 0;
    if (const read_status failed = reader.read_integers(slots.data(), count, read); failed != ok) {
      report_element_error("m.txt", reader, failed, read / dims.cols, read % dims.cols, dims);
    }
  }
  return testing::internal::GetCapturedStderr();
}

TEST(report_element_error, quotes_the_same_text_wherever_a_read_ends) {
  const std::string element = "m.txt:1: row 1, column 1: ";
  const std::string header = "m.txt:1: invalid matrix header (expected ROWSxCOLS): ";
  const std::vector<read_edge_case> cases = {
      {"sign_then_space", "1x2 ", "+ 5 6", element + "not an integer: found \"+\"\n"},
      {"sign_then_word", "1x2 ", "-x 6", element + "not an integer: found \"-x\"\n"},
      {"number_out_of_range", "1x2 ", "2147483648 6",
       element + "value out of range: found \"2147483648\"" + not_int32},
      {"long_number_out_of_range", "1x1 ", "-123456789012345678901 5",
       element + "value out of range: found \"-123456789012345\"..." + not_int32},
      {"rows_sign", "", "+ 3x4", header + "rows not an integer: found \"+\"\n"},
      {"rows_out_of_range", "", "2147483648x1",
       header + "rows out of range: found \"2147483648\"" + not_int32},
      {"cols_sign", "2x", "  +\t4 1 2 3", header + "cols not an integer: found \"+\"\n"},
      {"byte_order_mark", "",
       "\xef\xbb\xbf"
       "1x1 5",
       header + "the file starts with a UTF-8 byte order mark; remove it\n", true},
  };
  for (const std::string& path : every_kernel()) {
    const reading_by chosen(path);
    for (const read_edge_case& c : cases) {
      SCOPED_TRACE(path + " " + c.name);
      const std::string text = c.before + c.rest;
      {
        SCOPED_TRACE("in one buffer");
        const int fd = memory_fd(text);
        matrix_reader reader(fd);
        EXPECT_EQ(diagnostic_of(reader), c.expected);
        close(fd);
      }
      for (const std::size_t capacity : {std::size_t{32}, matrix_reader::default_capacity}) {
        for (std::size_t edge = 0; edge <= c.rest.size() && !c.at_start; ++edge) {
          SCOPED_TRACE("a file read " + std::to_string(capacity) + " bytes at a time, " +
                       std::to_string(edge) + " bytes of the rest in the first read");
          const std::string spaces(capacity - c.before.size() - edge, ' ');
          const int fd = memory_fd(c.before + spaces + c.rest);
          matrix_reader reader(fd, capacity);
          EXPECT_EQ(diagnostic_of(reader), c.expected);
          close(fd);
        }
      }
      for (std::size_t edge = 0; edge <= text.size(); ++edge) {
        SCOPED_TRACE("a pipe written " + std::to_string(edge) + " bytes, then the rest");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        {
          matrix_reader reader(fds[0]);
          const two_piece_writer writer(fds[1], text.substr(0, edge), text.substr(edge));
          EXPECT_EQ(diagnostic_of(reader), c.expected);
        }
        // Closed once the writer has stopped, so that it never writes to a pipe without a reader.
        close(fds[0]);
      }
    }
  }
}

struct quote_case {
  std::string kept;
  std::string held;
  bool number;
  std::string quoted;
};

TEST(quote_found_text, escapes_what_does_not_print_and_cuts_at_sixteen_bytes) {
  std::string sixteen_escaped;
  for (int i = 0; i < 16; ++i) sixteen_escaped += "\\xff";
  const std::vector<quote_case> cases = {
      {"", "x7 5", false, "\"x7\""},
      {"", " \n x4\nmore", false, "\" \\n x4\""},
      {"", "", false, "\"\""},
      {"", "\t\v\f\r", false, "\"\\t\\v\\f\\r\""},
      {"", std::string("\0\x1f ", 3), false, "\"\\x00\\x1f\""},
      {"", "\x7f\x80\xff\"\\?", false, "\"\\x7f\\x80\\xff\\\"\\\\?\""},
      {"", "abcdefghijklmnop q", false, "\"abcdefghijklmnop\""},
      {"", "abcdefghijklmnopq", false, "\"abcdefghijklmnop\"..."},
      {"", "-2147483649x", true, "\"-2147483649\""},
      {"", "+12 3", true, "\"+12\""},
      // What was kept of buffers since replaced comes first, as if the text were one.
      {"+", " 5 6", false, "\"+\""},
      {"+", "x7 6", false, "\"+x7\""},
      {"-21474", "83649 1", true, "\"-2147483649\""},
      {"2147483648", "", true, "\"2147483648\""},
      {"12345678901234567", "89 1", true, "\"1234567890123456\"..."},
      {"1234567890123456", "7", true, "\"1234567890123456\"..."},
      {"1234567890123456", " 7", true, "\"1234567890123456\""},
      // The longest quotation there is.
      {"", std::string(17, '\xff'), false, "\"" + sixteen_escaped + "\"..."},
  };
  for (const quote_case& c : cases) {
    SCOPED_TRACE(c.kept + "|" + c.held);
    const quoted_text quoted = quote_found_text({c.kept, c.held, false}, c.number);
    EXPECT_EQ(std::string(quoted.text), c.quoted);
  }
  // What is held may end inside a number or a word, where the buffer does: nothing past it is
  // quoted, whatever stands there.
  const std::string_view text = "1234 abcd";
  EXPECT_EQ(std::string(quote_found_text({{}, text.substr(0, 2), false}, true).text), "\"12\"");
  EXPECT_EQ(std::string(quote_found_text({{}, text.substr(4, 3), false}, false).text), "\" ab\"");
}

}  // namespace

// End-to-end tests: the built binary, run as a user or a shell would run it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "matrix_text/matrix_reader.h"
#include "number_texts.h"
#include "test_support.h"
#include "workers/shared_matrix.h"

namespace {

// Compared byte for byte with the tool's standard output, the space in "file 2" included, so a
// change of wording in the tool has to be made here as well.
const std::string usage = "usage: gridsum file1 file 2\n";

// Spaces enough that the text after them begins at byte `at` of the reader's first buffer.
std::string spaces_to(std::size_t at, std::size_t written) {
  return std::string(at - written, ' ');
}
constexpr std::size_t read_end = matrix_reader::default_capacity;

std::string repeat(const std::string& text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}

// A matrix of `rows` x `cols` whose elements count up from `step` by `step`, in the form the
// tool writes, which is also a valid input.
std::string counting(int rows, int cols, int step) {
  return matrix_text({rows, cols}, [=](int64_t i) { return static_cast<int32_t>(step * (i + 1)); });
}

TEST(gridsum, prints_usage_unless_given_exactly_two_paths) {
  const std::string a = write_file("usage.txt", "1x1 1");
  // Counts of zero, one and three. The last case names files that do not exist: the usage text
  // with an empty standard error shows that the wrong count is answered without a complaint about
  // the paths.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {a}, {a, a, a}, {"/nonexistent/a", "/nonexistent/b", "c"}}) {
    SCOPED_TRACE(args.size());
    const run_result run = run_gridsum(args);
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(run.out, usage);
    EXPECT_EQ(run.err, "");
  }
}

// One run of the tool: what the two files hold and what must come back. The name also becomes part
// of the files' names, so it has to be usable there.
struct pair_case {
  const char* name;
  // In byte_order_mark this text is two adjacent literals, because a hex escape takes in every hex
  // digit that follows it: written as one, the first 1 of "1x1" would become part of \xbf.
  std::string first;
  // A std::string can hold a NUL byte. The nul_byte case passes the length 6 for that reason;
  // built from the bare literal, the text would end after five characters and the NUL would be
  // lost.
  std::string second;
  // In this table 0 goes with a printed sum, 1 with a failed mapping, and 255 with sizes that
  // differ or text that cannot be read.
  int status;
  // The messages about differing sizes and failed mappings are expected here, on standard output,
  // with err empty; diagnostics about a file's text are expected in err, with out empty.
  std::string out;
  std::string err;  // {1} and {2} stand for the two paths
};

const std::vector<pair_case> pair_cases = {
    {"sum", "2x3\n1 2 3\n4 5 6\n", "2x3\n1 2 3\n4 5 6\n", 0, "2x3\n2 4 6 \n8 10 12 \n", ""},
    {"one_by_one", "1x1\n2\n", "1x1\n-7\n", 0, "1x1\n-5 \n", ""},
    {"one_column", "3x1 1 2 3", "3x1 10 20 30", 0, "3x1\n11 \n22 \n33 \n", ""},
    {"five_columns", "2x5 1 2 3 4 5 6 7 8 9 10", "2x5 10 9 8 7 6 5 4 3 2 1", 0,
     "2x5\n11 11 11 11 11 \n11 11 11 11 11 \n", ""},
    // Rows longer than 32 KiB (past 8192 columns), where a worker goes straight to the additions.
    {"long_rows", counting(2, 8193, 1), counting(2, 8193, 2), 0, counting(2, 8193, 3), ""},
    {"wrapping", "1x3 2147483647 -2147483648 -1", "1x3 1 -1 -2147483648", 0,
     "1x3\n-2147483648 2147483647 2147483647 \n", ""},
    {"any_layout", "\n\n2x 2 1\n2 3\t4 5 6", "2x2\r\n1 1\r\n1 1\r\n", 0, "2x2\n2 3 \n4 5 \n", ""},
    {"sizes_differ", "2x3 1 2 3 4 5 6", "3x2 1 2 3 4 5 6", 255, "Matrix sizes do not match\n", ""},
    {"cols_differ", "2x3 1 2 3 4 5 6", "2x4 1 2 3 4 5 6 7 8", 255, "Matrix sizes do not match\n",
     ""},
    {"rows_differ", "2x3 1 2 3 4 5 6", "1x3 1 2 3", 255, "Matrix sizes do not match\n", ""},
    {"zero_rows", "0x4\n", "0x4\n", 1, "Mapping Failed\n", ""},
    {"zero_cols", "4x0\n", "4x0\n", 1, "Mapping Failed\n", ""},
    {"one_dim_negative", "-2x3\n", "-2x3\n", 1, "Mapping Failed\n", ""},
    {"both_dims_negative", "-2x-3\n", "-2x-3\n", 1, "Mapping Failed\n", ""},
    {"largest_dims", "2147483647x2147483647\n", "2147483647x2147483647\n", 1, "Mapping Failed\n",
     ""},
    // The header's diagnostics name the part and quote what was found there.
    {"bad_first_header", "3 x4\n", "3x4\n", 255, "",
     "{1}:1: invalid matrix header (expected ROWSxCOLS): no x right after the rows: found \" "
     "x4\"\n"},
    {"bad_second_header", "3x4\n", "\n3X4\n", 255, "",
     "{2}:2: invalid matrix header (expected ROWSxCOLS): no x right after the rows: found "
     "\"X4\"\n"},
    {"first_header_judged_first", "", "junk", 255, "",
     "{1}:1: invalid matrix header (expected ROWSxCOLS): end of file before the rows\n"},
    {"header_without_x", "3", "3x1 1 2 3", 255, "",
     "{1}:1: invalid matrix header (expected ROWSxCOLS): end of file before the x\n"},
    {"header_without_cols", "3x1 1 2 3", "3x\n", 255, "",
     "{2}:1: invalid matrix header (expected ROWSxCOLS): end of file before the cols\n"},
    {"header_word", "rows 2\n", "1x1 1", 255, "",
     "{1}:1: invalid matrix header (expected ROWSxCOLS): rows not an integer: found \"rows\"\n"},
    {"header_cols_word", "2xtwo", "2x2", 255, "",
     "{1}:1: invalid matrix header (expected ROWSxCOLS): cols not an integer: found \"two\"\n"},
    {"header_out_of_range", "2147483648x1 1", "1x1 1", 255, "",
     "{1}:1: invalid matrix header (expected ROWSxCOLS): rows out of range: found \"2147483648\", "
     "not in -2147483648..2147483647\n"},
    {"header_cols_out_of_range", "1x1 1", "1x-2147483649\n", 255, "",
     "{2}:1: invalid matrix header (expected ROWSxCOLS): cols out of range: found \"-2147483649\", "
     "not in -2147483648..2147483647\n"},
    // An editor shows no mark; the diagnostic names it.
    {"byte_order_mark",
     "\xef\xbb\xbf"
     "1x1 1\n",
     "1x1 1\n", 255, "",
     "{1}:1: invalid matrix header (expected ROWSxCOLS): the file starts with a UTF-8 byte order "
     "mark; remove it\n"},
    // An element's diagnostics quote what was found there.
    {"word", "2x2\n1 2\n3 four\n", "2x2 1 1 1 1", 255, "",
     "{1}:3: row 2, column 2: not an integer: found \"four\"\n"},
    {"text_glued_to_number", "1x3 1 2abc 3", "1x3 1 1 1", 255, "",
     "{1}:1: row 1, column 3: not an integer: found \"abc\"\n"},
    {"lone_sign", "1x2 1 1", "1x2\n-\n1", 255, "",
     "{2}:2: row 1, column 1: not an integer: found \"-\"\n"},
    {"nul_byte", "1x2 1 1", std::string("1x2 1\0", 6), 255, "",
     "{2}:1: row 1, column 2: not an integer: found \"\\x00\"\n"},
    {"terminal_escape", "1x2 1 \x1b[31m2", "1x2 1 1", 255, "",
     "{1}:1: row 1, column 2: not an integer: found \"\\x1b[31m2\"\n"},
    {"long_word", "1x1 abcdefghijklmnopqrstuvwxyz", "1x1 1", 255, "",
     "{1}:1: row 1, column 1: not an integer: found \"abcdefghijklmnop\"...\n"},
    {"short_file", "2x2\n1 2\n3\n", "2x2 1 1 1 1", 255, "",
     "{1}:3: row 2, column 2: unexpected end of file (3 of 4 elements read)\n"},
    {"empty_after_header", "2x2 1 1 1 1", "2x2\n", 255, "",
     "{2}:1: row 1, column 1: unexpected end of file (0 of 4 elements read)\n"},
    {"out_of_range", "1x2 1 2", "1x2\n1\n-2147483649\n", 255, "",
     "{2}:3: row 1, column 2: value out of range: found \"-2147483649\", "
     "not in -2147483648..2147483647\n"},
    {"long_out_of_range", "1x1 123456789012345678901234567890", "1x1 1", 255, "",
     "{1}:1: row 1, column 1: value out of range: found \"1234567890123456\"..., "
     "not in -2147483648..2147483647\n"},
    // What stands where a read of the file ends is quoted whole.
    {"sign_at_a_read_end", "1x2" + spaces_to(read_end - 1, 3) + "+ 5 6", "1x2 1 1", 255, "",
     "{1}:1: row 1, column 1: not an integer: found \"+\"\n"},
    {"number_across_a_read_end", "1x2" + spaces_to(read_end - 4, 3) + "2147483648 6", "1x2 1 1",
     255, "",
     "{1}:1: row 1, column 1: value out of range: found \"2147483648\", "
     "not in -2147483648..2147483647\n"},
    {"rows_ending_a_read", spaces_to(read_end - 10, 0) + "2147483648x1", "1x1 1", 255, "",
     "{1}:1: invalid matrix header (expected ROWSxCOLS): rows out of range: found "
     "\"2147483648\", not in -2147483648..2147483647\n"},
    {"earliest_position_reported", "1x3 1 x 3", "1x3 y 2 3", 255, "",
     "{2}:1: row 1, column 1: not an integer: found \"y\"\n"},
    {"same_position_first_file", "1x2 1 x", "1x2 1 y", 255, "",
     "{1}:1: row 1, column 2: not an integer: found \"x\"\n"},
    // Elements are read a block of positions at a time; the order must hold across blocks.
    {"earlier_position_in_a_later_block", "1x6000" + repeat(" 1", 5000) + " x",
     "1x6000" + repeat(" 1", 4500) + " y", 255, "",
     "{2}:1: row 1, column 4501: not an integer: found \"y\"\n"},
    {"first_file_fails_in_an_earlier_block", "1x9000" + repeat(" 1", 4000) + " x",
     "1x9000" + repeat(" 1", 8500) + " y", 255, "",
     "{1}:1: row 1, column 4001: not an integer: found \"x\"\n"},
    {"extra_elements_ignored", "1x2 1 2 3 junk", "1x2 3 4\n5", 0, "1x2\n4 6 \n", ""},
    {"decimal_after_last_element", "1x1 1.5", "1x1 2", 0, "1x1\n3 \n", ""},
    // A number ends at its last digit and the next element starts right there.
    {"minus_starts_the_next_element", "1x2 1-2 3", "1x2 5 6", 0, "1x2\n6 4 \n", ""},
    {"decimal_point_starts_the_next_element", "1x2 1.5 3", "1x2 5 6", 255, "",
     "{1}:1: row 1, column 2: not an integer: found \".5\"\n"},
    {"decimal_in_the_last_element", "1x2 1 4.9", "1x2 5 6", 0, "1x2\n6 10 \n", ""},
};

TEST(gridsum, pairs_of_files) {
  for (const pair_case& c : pair_cases) {
    // The checks below do not stop the test, so one run can report several failing cases; this
    // trace tells them apart.
    SCOPED_TRACE(c.name);
    const std::string first = write_file(std::string(c.name) + ".1", c.first);
    const std::string second = write_file(std::string(c.name) + ".2", c.second);
    const run_result run = run_gridsum({first, second});
    EXPECT_EQ(run.exit_code, c.status);
    EXPECT_EQ(run.out, c.out);
    // The paths are known only once the files are written, so the table holds placeholders that
    // are filled in here.
    EXPECT_EQ(run.err, with_paths(c.err, first, second));
  }
}

TEST(gridsum, output_is_valid_input) {
  const std::string a = write_file("round.1", "2x2 1 -2 3 -4");
  const run_result once = run_gridsum({a, a});
  // Fatal, because the second run takes this output as its input. The first run doubles 1 -2 3 -4
  // to 2 -4 6 -8, and adding the original again gives 3 -6 9 -12.
  ASSERT_EQ(once.exit_code, 0);
  const std::string sum = write_file("round.sum", once.out);
  const run_result twice = run_gridsum({sum, a});
  EXPECT_EQ(twice.out, "2x2\n3 -6 \n9 -12 \n");
}

TEST(gridsum, sums_a_larger_matrix) {
  const matrix_dims dims{64, 37};
  std::mt19937 random(11);
  std::vector<int32_t> first, second, expected;
  for (int64_t i = 0; i < element_count(dims); ++i) {
    first.push_back(static_cast<int32_t>(random()));
    second.push_back(static_cast<int32_t>(random()));
    expected.push_back(wrapping_sum(first.back(), second.back()));
  }
  const run_result run = run_gridsum({write_file("large.1", matrix_text(dims, first)),
                                      write_file("large.2", matrix_text(dims, second))});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, matrix_text(dims, expected));
}

TEST(gridsum, reports_paths_that_cannot_be_opened) {
  const std::string good = write_file("open.txt", "1x1 1");
  const std::string missing = scratch_dir() + "/missing.txt";
  const std::string other_missing = scratch_dir() + "/also-missing.txt";
  struct open_case {
    std::string first, second, err;
  };
  const std::vector<open_case> cases = {
      {missing, good, missing + ": No such file or directory\n"},
      {good, missing, missing + ": No such file or directory\n"},
      {missing, other_missing, missing + ": No such file or directory\n"},
      {scratch_dir(), good, scratch_dir() + ": Is a directory\n"},
      {good, "", "'': No such file or directory\n"},
  };
  for (const open_case& c : cases) {
    SCOPED_TRACE(c.first + " " + c.second);
    const run_result run = run_gridsum({c.first, c.second});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(gridsum, reads_fifos) {
  const std::string first = scratch_dir() + "/fifo.1";
  const std::string second = scratch_dir() + "/fifo.2";
  // mkfifo fails if the name already exists, so these names must be new in the scratch directory.
  ASSERT_EQ(mkfifo(first.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(second.c_str(), 0600), 0);
  std::vector<pid_t> writers;
  for (const std::string& path : {first, second}) {
    // Opening a FIFO for writing blocks until a reader opens it. Each writer therefore waits in a
    // process of its own, started before the tool; opening the FIFO here in the test would hang.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = open(path.c_str(), O_WRONLY);
      const char text[] = "2x2\n1 2\n3 4\n";
      // The child leaves with _exit so that it does not run the exit handlers or flush the buffers
      // it copied from the test process. The "- 1" leaves out the literal's closing NUL.
      _exit(fd >= 0 && write(fd, text, sizeof text - 1) == sizeof text - 1 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  const run_result run = run_gridsum({first, second});
  // Reaps the writers only after the tool has read from them. Waiting before the run would never
  // end, as they would still be blocked in open.
  for (const pid_t pid : writers) waitpid(pid, nullptr, 0);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "2x2\n2 4 \n6 8 \n");
}

// A FIFO whose writer pauses: what stands where a read of it ends is quoted whole, and a byte
// order mark is told however the pause splits it.
TEST(gridsum, reads_a_fifo_written_in_two_pieces) {
  struct piece_case {
    std::string first_piece, second_piece, second_file, err;
  };
  const std::vector<piece_case> cases = {
      {"1x2 +", " 5 6", "1x2 1 1", "{1}:1: row 1, column 1: not an integer: found \"+\"\n"},
      {"2x  +", "\t4 1 2 3", "2x4 1 1 1 1 1 1 1 1",
       "{1}:1: invalid matrix header (expected ROWSxCOLS): cols not an integer: found \"+\"\n"},
      {"2x4 1 2 2147483648", " 4 5 6 7 8", "2x4 1 1 1 1 1 1 1 1",
       "{1}:1: row 1, column 3: value out of range: found \"2147483648\", "
       "not in -2147483648..2147483647\n"},
      {"\xef",
       "\xbb\xbf"
       "1x1 5",
       "1x1 1",
       "{1}:1: invalid matrix header (expected ROWSxCOLS): the file starts with a UTF-8 byte order "
       "mark; remove it\n"},
  };
  const std::string fifo = scratch_dir() + "/paused.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const piece_case& c : cases) {
    SCOPED_TRACE(c.first_piece + "|" + c.second_piece);
    const std::string second = write_file("paused.2", c.second_file);
    // Open for reading too, so that the open waits for no reader and the FIFO holds what the tool
    // leaves unread.
    const int fd = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const two_piece_writer writer(fd, c.first_piece, c.second_piece);
    const run_result run = run_gridsum({fifo, second});
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, with_paths(c.err, fifo, second));
  }
}

// Through a pipe, as to a file, with text enough that the tool widens the pipe first.
TEST(gridsum, writes_through_a_pipe_as_to_a_file) {
  // The sum comes to about 235 KB of text, well over the 64 KiB that a Linux pipe holds by
  // default.
  const std::string a = write_file("piped.txt", counting(400, 100, 1));
  run_options piped;
  piped.stdout_pipe = true;
  const run_result run = run_gridsum({a, a}, piped);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  // A plain comparison keeps a failure to one line, where EXPECT_EQ would print both long texts.
  EXPECT_TRUE(run.out == counting(400, 100, 2)) << "a wrong sum through the pipe";
}

// A pair as real data comes: a million rows of eight values in -1000..1000, one in a hundred
// of the full range, in files and through FIFOs fed as the tool reads them; the sum is worked
// out here, element by element, with 32-bit wrapping.
TEST(gridsum, sums_a_million_realistic_rows_as_worked_out_apart) {
  const matrix_dims dims{1000000, 8};
  std::mt19937 random(2026);
  const auto value = [&] {
    return random() % 100 == 0 ? static_cast<int32_t>(random())
                               : static_cast<int32_t>(random() % 2001) - 1000;
  };
  const std::size_t count = static_cast<std::size_t>(element_count(dims));
  std::vector<int32_t> a(count), b(count);
  // The second file with whitespace of every kind between its elements.
  std::string second_separators(count, ' ');
  for (std::size_t i = 0; i < count; ++i) {
    a[i] = value();
    b[i] = value();
    second_separators[i] = " \t\n\r"[random() % 4];
  }
  const std::string first = matrix_text(
      dims, a, [&](int64_t i) { return std::string_view((i + 1) % dims.cols != 0 ? " " : "\n"); });
  const std::string second = matrix_text(dims, b, [&](int64_t i) {
    return std::string_view(&second_separators[static_cast<std::size_t>(i)], 1);
  });
  const std::string expected = matrix_text(dims, [&](int64_t i) {
    return wrapping_sum(a[static_cast<std::size_t>(i)], b[static_cast<std::size_t>(i)]);
  });
  const auto same = [&](const std::string& out) {
    const auto at = std::mismatch(out.begin(), out.end(), expected.begin(), expected.end());
    return at.first == out.end() && at.second == expected.end()
               ? testing::AssertionSuccess()
               : testing::AssertionFailure()
                     << "the output differs at byte " << (at.first - out.begin()) << " of "
                     << out.size() << ": \"" << out.substr(at.first - out.begin(), 40) << "\"";
  };

  const run_result from_files =
      run_gridsum({write_file("million.1", first), write_file("million.2", second)});
  EXPECT_EQ(from_files.exit_code, 0);
  EXPECT_EQ(from_files.err, "");
  EXPECT_TRUE(same(from_files.out));

  const std::string fifos[] = {scratch_dir() + "/million.fifo.1",
                               scratch_dir() + "/million.fifo.2"};
  std::vector<pid_t> writers;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(mkfifo(fifos[i].c_str(), 0600), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string& text = i == 0 ? first : second;
      const int fd = open(fifos[i].c_str(), O_WRONLY);
      std::size_t written = 0;
      while (fd >= 0 && written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n <= 0) _exit(1);
        written += static_cast<std::size_t>(n);
      }
      _exit(fd >= 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  const run_result from_fifos = run_gridsum({fifos[0], fifos[1]});
  for (const pid_t pid : writers) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0) << "a writer failed";
  }
  EXPECT_EQ(from_fifos.exit_code, 0);
  EXPECT_EQ(from_fifos.err, "");
  EXPECT_TRUE(same(from_fifos.out));
}

struct environment_case {
  const char* name;
  std::string stdout_path;  // empty: captured
  // What this sets up has to outlast exec: ignored signals, open or closed descriptors and
  // existing children do, while signal handlers are reset. Null when the case needs no such step.
  std::function<void()> before_exec;
  int status;  // -1 when a signal ends the tool
  std::string out;
  std::string err;
  // Defaulted so that cases ending in an ordinary exit can leave it out. It is compared in those
  // cases too, where 0 means that no signal ended the tool.
  int signal_number = 0;  // the signal that ends the tool, if one does
};

// Standard output is a pipe whose reader has gone.
void reader_gone() {
  int ends[2];
  // No case expects status 125, so a failed setup shows up as a failed case.
  if (pipe(ends) != 0) _exit(125);
  // With the only read end closed, a write to the pipe raises SIGPIPE, or fails with EPIPE if that
  // signal is ignored.
  close(ends[0]);
  // Takes the place of the captured output, so these cases expect out to be empty.
  dup2(ends[1], 1);
  close(ends[1]);
}

// Callers can hand the tool a full disk, a closed pipe, odd signal dispositions and children
// of their own.
TEST(gridsum, copes_with_what_its_caller_hands_it) {
  const std::string sum = "2x3\n2 4 6 \n8 10 12 \n";
  // Every write to /dev/full fails for lack of space. With SIGCHLD ignored, the kernel discards
  // ended children and a wait for them finds no status, yet the sum must still come out.
  const std::vector<environment_case> cases = {
      {"full_disk", "/dev/full", nullptr, 1, "", "write error: No space left on device\n"},
      // As cat does: ended by the signal, with no message.
      {"closed_pipe", "",
       [] {
         // An ignored signal stays ignored across exec, so the default is set outright in case the
         // tests themselves were started with SIGPIPE ignored.
         reader_gone();
         signal(SIGPIPE, SIG_DFL);
       },
       -1, "", "", SIGPIPE},
      {"closed_pipe_with_sigpipe_ignored", "",
       [] {
         reader_gone();
         signal(SIGPIPE, SIG_IGN);
       },
       1, "", "write error: Broken pipe\n"},
      {"sigchld_ignored", "", [] { signal(SIGCHLD, SIG_IGN); }, 0, sum, ""},
      // The first file then opens as descriptor 0.
      {"standard_input_closed", "", [] { close(0); }, 0, sum, ""},
      // As after a shell's exec with a background job: a child that has already ended with a
      // failing status, which the tool must neither count nor judge.
      {"child_it_did_not_start", "",
       [] {
         const pid_t foreign = fork();
         if (foreign == 0) _exit(3);
         siginfo_t info;
         // Waits until the child has ended, but WNOWAIT leaves it unreaped. It is then still
         // there, with status 3, for a wait in the tool to find; an ordinary wait would remove it
         // and the case would test nothing.
         waitid(P_PID, static_cast<id_t>(foreign), &info, WEXITED | WNOWAIT);
       },
       0, sum, ""},
  };
  const std::string a = write_file("environment.txt", "2x3 1 2 3 4 5 6");
  for (const environment_case& c : cases) {
    SCOPED_TRACE(c.name);
    run_options options;
    options.stdout_path = c.stdout_path;
    options.before_exec = c.before_exec;
    const run_result run = run_gridsum({a, a}, options);
    EXPECT_EQ(run.exit_code, c.status);
    EXPECT_EQ(run.term_signal, c.signal_number);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(gridsum, reports_areas_refused_for_lack_of_memory) {
  if (under_emulator()) GTEST_SKIP() << "an emulator reserves more address space than the limit";
  if (built_with_address_sanitizer()) {
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
  }
  // 6000 x 6000 areas are 144 MB each; the header is all the tool reads before mapping them.
  const std::string a = write_file("big.txt", "6000x6000\n");
  run_options limited;
  limited.before_exec = [] {
    // 64 << 20 is 64 MiB, less than a single area needs: 6000 * 6000 elements of 4 bytes are
    // 144,000,000 bytes.
    const rlimit limit{64 << 20, 64 << 20};
    setrlimit(RLIMIT_AS, &limit);
  };
  const run_result run = run_gridsum({a, a}, limited);
  EXPECT_EQ(run.exit_code, 1);
  // The file holds no elements, so had the mapping succeeded, the run would end in a diagnostic
  // about a missing element instead.
  EXPECT_EQ(run.out, "Mapping Failed\n");
  EXPECT_EQ(run.err, "");
}

TEST(gridsum, starts_one_worker_per_column_and_waits_for_each) {
  if (under_emulator()) GTEST_SKIP() << "strace sees the emulator's calls, not the tool's";
  if (!have_strace()) GTEST_SKIP() << "strace is not on the PATH, or may not trace here";
  for (const int cols : {1, 5}) {
    SCOPED_TRACE(cols);
    const std::string a = write_file(
        "workers.txt", matrix_text({3, cols}, [](int64_t i) { return static_cast<int32_t>(i); }));
    const process_calls calls = trace_processes({a, a});
    EXPECT_EQ(calls.run.exit_code, 0) << calls.run.err;
    // Every worker is started before the first is waited for, and they are waited for oldest
    // first.
    EXPECT_EQ(calls.sequence, std::string(cols, 'f') + std::string(cols, 'w'));
    EXPECT_EQ(calls.reaped, calls.forked);
    // Each wait names one worker; none takes whatever child ends first.
    EXPECT_EQ(calls.targets, std::set<long>(calls.forked.begin(), calls.forked.end()));
  }
}

}  // namespace

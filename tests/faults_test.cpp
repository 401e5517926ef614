// The built binary under real faults: system calls made to fail by strace, resource limits,
// hostile input and load. The tool's code has no hook for any of them.

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "matrix_text/matrix_reader.h"
#include "number_texts.h"
#include "test_support.h"

namespace {

// strace writes its own log nowhere and makes the chosen call fail, on `only_path` if given.
std::vector<std::string> inject(const std::string& call, const std::string& how,
                                const std::string& only_path = "") {
  std::vector<std::string> more = {"-e", "inject=" + call + ":" + how};
  if (!only_path.empty()) more.insert(more.end(), {"-P", only_path});
  return strace_prefix("/dev/null", call, more);
}

// A 1000x1000 run maps areas of 4,000,000 bytes, a length nothing else in the tool maps; a run
// of two rows and seven columns maps a pid table of 28 bytes. Each reader maps its buffer with the
// room around it.
const std::string area_probe = "1000x1000\n";
const std::string area_call = "mmap(NULL, 4000000, PROT_READ|PROT_WRITE, MAP_SHARED|MAP_ANONYMOUS";
const std::string seven_columns = "2x7 1 2 3 4 5 6 7 8 9 10 11 12 13 14\n";
const std::string pid_table_call = "mmap(NULL, 28, PROT_READ|PROT_WRITE, MAP_SHARED|MAP_ANONYMOUS";
const std::string reader_buffer_call =
    "mmap(NULL, " + std::to_string(matrix_reader::mapping_length(matrix_reader::default_capacity)) +
    ", PROT_READ|PROT_WRITE";

// Which of the tool's mmap calls is the `nth` (from 0) that begins with `call`, counting from 1
// as strace's when= does: a traced run finds it, so the count holds whatever the runtime maps
// of its own.
int mmap_call(const std::string& input, const std::string& call, int nth) {
  const std::string log = scratch_dir() + "/mmap.log";
  run_options traced;
  traced.prefix = strace_prefix(log, "mmap");
  run_gridsum({input, input}, traced);
  std::istringstream lines(read_file(log));
  int number = 0;
  int found = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("mmap(");  // after the process id, if strace gives one
    if (at == std::string::npos) continue;
    ++number;
    if (line.compare(at, call.size(), call) == 0 && found++ == nth) return number;
  }
  ADD_FAILURE() << "no mmap call " << nth << " of " << call << " in\n" << read_file(log);
  return 0;
}

std::vector<std::string> refuse_mmap(const std::string& input, const std::string& call, int nth) {
  return inject("mmap", "error=ENOMEM:when=" + std::to_string(mmap_call(input, call, nth)));
}

void limit_address_space(rlim_t bytes) {
  const rlimit limit{bytes, bytes};
  setrlimit(RLIMIT_AS, &limit);
}

struct fault_case {
  const char* name;
  std::string matrix;  // the content of both input files
  // The prefix that runs the tool, from the paths of the inputs and of standard output.
  std::function<std::vector<std::string>(const std::string& input, const std::string& out)> prefix;
  std::function<void()> before_exec;
  bool needs_plain_address_space;  // under prlimit --as, which AddressSanitizer can't run in
  std::string err;                 // {1} stands for the first input
  std::string out;
  // Refuses an mmap by its number among the run's: AddressSanitizer's own calls, which move
  // with where the system puts its mappings, make that number differ from run to run there.
  bool counts_mmap_calls = false;
};

// More than one buffer of the reader.
const std::string two_blocks = matrix_text(
    {2, static_cast<int32_t>(matrix_reader::default_capacity / 4 + 1)}, [](int64_t) { return 1; });
const std::string five_columns = "2x5\n1 2 3 4 5\n6 7 8 9 10\n";
constexpr rlim_t mib = rlim_t{1} << 20;

const std::vector<fault_case> fault_cases = {
    {"wait_fails_no_child", five_columns,
     [](auto&, auto&) { return inject("wait4", "error=ECHILD:when=1"); }, nullptr, false,
     "Error waiting: No child processes\n"},
    {"write_fails_eio", five_columns,
     [](auto&, auto& out) { return inject("write", "error=EIO:when=1", out); }, nullptr, false,
     "write error: Input/output error\n"},
    {"write_fails_enospc", five_columns,
     [](auto&, auto& out) { return inject("write", "error=ENOSPC:when=1", out); }, nullptr, false,
     "write error: No space left on device\n"},
    {"read_fails_eio", five_columns,
     [](auto& input, auto&) { return inject("read", "error=EIO:when=1", input); }, nullptr, false,
     "{1}: Input/output error\n"},
    // Areas of 64 MiB: the header is all that is read before they are mapped.
    {"second_area_refused", "4096x4096\n", nullptr,
     [] { limit_address_space(64 * mib + 24 * mib); }, true, "", "Mapping Failed\n"},
    {"third_area_refused", "4096x4096\n", nullptr,
     [] { limit_address_space(2 * 64 * mib + 24 * mib); }, true, "", "Mapping Failed\n"},
    // Exactly one of the three refused, the others granted.
    {"only_first_area_refused", area_probe,
     [](auto& input, auto&) { return refuse_mmap(input, area_call, 0); }, nullptr, false, "",
     "Mapping Failed\n", true},
    {"only_second_area_refused", area_probe,
     [](auto& input, auto&) { return refuse_mmap(input, area_call, 1); }, nullptr, false, "",
     "Mapping Failed\n", true},
    {"only_third_area_refused", area_probe,
     [](auto& input, auto&) { return refuse_mmap(input, area_call, 2); }, nullptr, false, "",
     "Mapping Failed\n", true},
    {"pid_table_refused", seven_columns,
     [](auto& input, auto&) { return refuse_mmap(input, pid_table_call, 0); }, nullptr, false,
     "fork: Cannot allocate memory\n", "", true},
    {"first_reader_buffer_refused", area_probe,
     [](auto& input, auto&) { return refuse_mmap(input, reader_buffer_call, 0); }, nullptr, false,
     "{1}: Cannot allocate memory\n", "", true},
    {"second_reader_buffer_refused", area_probe,
     [](auto& input, auto&) { return refuse_mmap(input, reader_buffer_call, 1); }, nullptr, false,
     "{1}: Cannot allocate memory\n", "", true},
    // Both inputs are one file, opened twice: its first two reads are the two headers', and the
    // third is the first input's second block, among the elements.
    {"read_fails_among_the_elements", two_blocks,
     [](auto& input, auto&) { return inject("read", "error=EIO:when=3", input); }, nullptr, false,
     "{1}: Input/output error\n"},
};

TEST(faults, each_ends_with_its_diagnostic_and_status_and_leaves_no_process) {
  if (under_emulator()) {
    GTEST_SKIP() << "strace and address-space limits see the emulator's calls, not the tool's";
  }
  if (!have_strace()) GTEST_SKIP() << "strace is not on the PATH, or may not trace here";
  for (const fault_case& c : fault_cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_plain_address_space && built_with_address_sanitizer()) {
      std::printf("skipped %s: AddressSanitizer reserves more address space than the limit\n",
                  c.name);
      continue;
    }
    if (c.counts_mmap_calls && built_with_address_sanitizer()) {
      std::printf("skipped %s: AddressSanitizer's own mmap calls vary in number\n", c.name);
      continue;
    }
    const std::string input = write_file(std::string(c.name) + ".txt", c.matrix);
    run_options options;
    options.stdout_path = scratch_dir() + "/" + c.name + ".out";
    if (c.prefix) options.prefix = c.prefix(input, options.stdout_path);
    options.before_exec = c.before_exec;
    const run_result run = run_gridsum({input, input}, options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(read_file(options.stdout_path), c.out);
    EXPECT_EQ(run.err, with_paths(c.err, input, input));
    EXPECT_EQ(collect_leftover_children(5), 0) << "workers left running";
  }
}

// A read, a write or a wait that a signal interrupts is made again, and the run goes on as if
// nothing had happened, however the interrupted call left errno.
TEST(faults, interrupted_calls_are_made_again) {
  if (under_emulator()) GTEST_SKIP() << "strace sees the emulator's calls, not the tool's";
  if (!have_strace()) GTEST_SKIP() << "strace is not on the PATH, or may not trace here";
  // With no final newline the last number runs to the end of the file, so that its reading
  // meets the end of the file too.
  const std::string input = write_file("interrupted.txt", "2x5 1 2 3 4 5 6 7 8 9 10");
  const std::string out = scratch_dir() + "/interrupted.out";
  for (const auto& prefix :
       {inject("read", "error=EINTR:when=1", input), inject("write", "error=EINTR:when=1", out),
        inject("wait4", "error=EINTR:when=2")}) {
    SCOPED_TRACE(prefix.back());
    run_options options;
    options.prefix = prefix;
    options.stdout_path = out;
    // A retry that never ends is cut short rather than left to hang the suite.
    options.before_exec = [] {
      const rlimit cpu{10, 10};
      setrlimit(RLIMIT_CPU, &cpu);
    };
    const run_result run = run_gridsum({input, input}, options);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(read_file(out), "2x5\n2 4 6 8 10 \n12 14 16 18 20 \n");
    EXPECT_EQ(run.err, "");
  }
}

// Strace shows the output's close, fd 1, failing as injected; the sum was written before it.
TEST(faults, a_failed_close_of_the_output_is_a_failed_write) {
  if (under_emulator()) GTEST_SKIP() << "strace sees the emulator's calls, not the tool's";
  if (!have_strace()) GTEST_SKIP() << "strace is not on the PATH, or may not trace here";
  const std::string input = write_file("close.txt", five_columns);
  const std::string out = scratch_dir() + "/close.out";
  const std::string log = scratch_dir() + "/close.log";
  run_options options;
  options.prefix = strace_prefix(log, "close", {"-e", "inject=close:error=EIO", "-P", out});
  options.stdout_path = out;
  const run_result run = run_gridsum({input, input}, options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "write error: Input/output error\n");
  EXPECT_EQ(read_file(out), "2x5\n2 4 6 8 10 \n12 14 16 18 20 \n");
  EXPECT_TRUE(
      std::regex_search(read_file(log), std::regex(R"(close\(1\) += -1 EIO .*\(INJECTED\))")))
      << read_file(log);
}

struct pipe_case {
  const char* name;
  std::vector<std::string> injection;  // into the tool's fcntl calls, as strace's options
  const char* widening;                // what strace logs of a call that widens the pipe
};

// Standard output is a pipe that the tool widens before it writes the sum, or tries to: a pipe
// that can't be widened (past pipe-max-size, say) is written as it is, with the same text and
// status and no message. The first fcntl call asks the pipe's size; the later ones widen it.
TEST(faults, a_pipe_that_cannot_be_widened_is_written_as_it_is) {
  if (under_emulator()) GTEST_SKIP() << "strace sees the emulator's calls, not the tool's";
  if (!have_strace()) GTEST_SKIP() << "strace is not on the PATH, or may not trace here";
  const matrix_dims dims{20000, 4};
  const std::string sum =
      matrix_text(dims, [](int64_t i) { return static_cast<int32_t>(2 * (i % 4 + 1)); });
  const std::string input = write_file(
      "piped.txt", matrix_text(dims, [](int64_t i) { return static_cast<int32_t>(i % 4 + 1); }));
  const std::string log = scratch_dir() + "/piped.log";
  const std::vector<pipe_case> cases = {
      // Granted as a rule, but a user past the system's limits may be refused.
      {"asked", {}, R"(fcntl\(1, F_SETPIPE_SZ, \d+\) += )"},
      {"refused",
       {"-e", "inject=fcntl:error=EPERM:when=2+"},
       R"(fcntl\(1, F_SETPIPE_SZ, \d+\) += -1 EPERM .*\(INJECTED\))"},
  };
  for (const pipe_case& c : cases) {
    SCOPED_TRACE(c.name);
    run_options options;
    options.stdout_pipe = true;
    options.prefix = strace_prefix(log, "fcntl", c.injection);
    const run_result run = run_gridsum({input, input}, options);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out == sum) << "a wrong sum through the pipe";
    EXPECT_TRUE(std::regex_search(read_file(log), std::regex(c.widening))) << read_file(log);
  }
}

// Under strace a worker's SIGCHLD is delivered, not discarded, and one that arrives during a fork
// has the fork made again, which strace counts as another call. Blocked, it never arrives; the
// tool's waits don't need it.
void block_child_signal() {
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_ended, nullptr);
}

struct refused_fork_case {
  const char* how;       // the injection into the tool's forks
  std::string sequence;  // of its process calls, as process_calls has them
  int status;
  std::string out;
  std::string err;
};

// A fork refused for want of process slots is made again once the oldest workers have been
// waited for, and from then on fewer are held than at the refusal: with a ceiling of two, below
// the least margin, one at a time. A fork refused for good is reported, but only after every
// worker started has been waited for: as many waits as workers, from the tool's own calls.
TEST(faults, a_refused_fork_waits_for_the_oldest_worker) {
  if (under_emulator()) GTEST_SKIP() << "strace sees the emulator's calls, not the tool's";
  if (!have_strace()) GTEST_SKIP() << "strace is not on the PATH, or may not trace here";
  const std::string input = write_file("refused.txt", five_columns);
  const std::string sum = "2x5\n2 4 6 8 10 \n12 14 16 18 20 \n";
  const std::vector<refused_fork_case> cases = {
      {"error=EAGAIN:when=3", "ffxwwfwfwfw", 0, sum, ""},
      {"error=EAGAIN:when=3+", "ffxwwx", 1, "", "fork: Resource temporarily unavailable\n"},
      {"error=EAGAIN:when=1+", "x", 1, "", "fork: Resource temporarily unavailable\n"},
      // Only a want of slots is worth waiting for.
      {"error=ENOMEM:when=3", "ffxww", 1, "", "fork: Cannot allocate memory\n"},
  };
  for (const refused_fork_case& c : cases) {
    SCOPED_TRACE(c.how);
    run_options options;
    options.stdout_path = scratch_dir() + "/refused.out";
    options.before_exec = block_child_signal;
    const process_calls calls =
        trace_processes({input, input}, {"-e", std::string("inject=clone:") + c.how}, options);
    EXPECT_EQ(calls.run.exit_code, c.status);
    EXPECT_EQ(read_file(options.stdout_path), c.out);
    EXPECT_EQ(calls.run.err, c.err);
    EXPECT_EQ(calls.sequence, c.sequence);
    EXPECT_EQ(calls.reaped, calls.forked);
  }
}

struct killed_worker_case {
  const char* how;  // the injection at a process's first exit
  int signal_number;
  const char* signal_name;
  bool crashes;  // a fault that AddressSanitizer's handler would catch and turn into an exit
};

// A worker that dies as it ends, its column done, must still fail the run: killed, or crashed
// on the trap that follows an exit call that failed. A worker's only call is its exit, which the
// tool's own exit shares, so the tool ends the same way, after it has decided; its decision, the
// only exit_group(1), is read from strace's log.
TEST(faults, a_worker_that_dies_fails_the_run) {
  if (under_emulator()) GTEST_SKIP() << "strace sees the emulator's calls, not the tool's";
  if (!have_strace()) GTEST_SKIP() << "strace is not on the PATH, or may not trace here";
  const std::vector<killed_worker_case> cases = {
      {"exit_group:signal=SIGKILL", SIGKILL, "SIGKILL", false},
      // Both exit calls fail; the C library's _exit then traps.
      {"exit_group,exit:error=ENOSYS", SIGSEGV, "SIGSEGV", true},
  };
  const std::string input = write_file("killed.txt", five_columns);
  for (const killed_worker_case& c : cases) {
    SCOPED_TRACE(c.how);
    if (c.crashes && built_with_address_sanitizer()) {
      std::printf("skipped %s: AddressSanitizer catches the crash and exits instead\n", c.how);
      continue;
    }
    const std::string log = scratch_dir() + "/killed.log";
    run_options traced;
    traced.prefix =
        strace_prefix(log, "exit_group,exit", {"-e", std::string("inject=") + c.how + ":when=1"});
    traced.before_exec = [] {
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
    };
    const run_result run = run_gridsum({input, input}, traced);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "worker: killed by signal " + std::to_string(c.signal_number) + " (" +
                           c.signal_name + ")\n");
    EXPECT_NE(read_file(log).find(" exit_group(1)"), std::string::npos) << read_file(log);
    EXPECT_EQ(run.term_signal, c.signal_number);
    EXPECT_EQ(collect_leftover_children(5), 0) << "workers left running";
  }
}

// A matrix of one row of `cols` columns, and the sum of two of them.
std::pair<std::string, std::string> one_row(int cols) {
  return {matrix_text({1, cols}, [](int64_t i) { return static_cast<int32_t>(i); }),
          matrix_text({1, cols}, [](int64_t i) { return static_cast<int32_t>(2 * i); })};
}

// The limit counts every process of the user, so the runs below are those of a user who has none
// else: the tool is one of the 50, and so are strace and the neighbour where they run.
constexpr rlim_t user_processes = 50;

void limit_processes() {
  // LeakSanitizer, where built in, needs a thread at exit, which the limit could refuse.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  const rlimit limit{user_processes, user_processes};
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(125);
}

// A process of the same user under the same limit, beside a run: it forks a child that ends at
// once, again and again, from the moment start_neighbour returns until stop_neighbour, which gives
// how many of its forks were refused.
struct neighbour {
  pid_t pid = -1;
  int stop = -1;     // closed to stop it
  int refused = -1;  // where it writes its count of refusals
};

neighbour start_neighbour() {
  int ready[2];
  int stop[2];
  int refused[2];
  if (pipe(ready) != 0 || pipe(stop) != 0 || pipe(refused) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    for (const int fd : {ready[0], stop[1], refused[0]}) close(fd);
    limit_processes();
    const auto [uid, gid] = user_of_its_own();
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
    if (write(ready[1], "r", 1) != 1) _exit(126);
    int refusals = 0;
    pollfd stopped{stop[0], POLLIN, 0};
    // Bounded, should it never be stopped.
    for (int i = 0; i < 1000000 && poll(&stopped, 1, 0) == 0; ++i) {
      const pid_t child = fork();
      if (child == 0) _exit(0);
      if (child < 0) {
        ++refusals;
      } else {
        waitpid(child, nullptr, 0);
      }
    }
    _exit(write(refused[1], &refusals, sizeof refusals) == sizeof refusals ? 0 : 126);
  }
  for (const int fd : {ready[1], stop[0], refused[1]}) close(fd);
  char byte = 0;
  if (pid < 0 || read(ready[0], &byte, 1) != 1) {
    close(ready[0]);
    return {};
  }
  close(ready[0]);
  return {pid, stop[1], refused[0]};
}

int stop_neighbour(const neighbour& beside) {
  close(beside.stop);
  int refusals = -1;
  if (read(beside.refused, &refusals, sizeof refusals) != sizeof refusals) refusals = -1;
  close(beside.refused);
  waitpid(beside.pid, nullptr, 0);
  return refusals;
}

// Past the process limit every column is summed; the tool meets the limit once, and from then on
// holds fewer workers than it met it with, so that its own forks are seldom refused and another
// process of the user can still fork. The two runs would share a limit, so they are one test.
TEST(faults, past_the_process_limit_sums_every_column_and_leaves_room) {
  if (!can_run_as(user_of_its_own())) {
    GTEST_SKIP() << "can't become an unprivileged user here: needs root, with the user's ids "
                    "mapped; root's own processes are never held to the limit";
  }
  if (under_emulator()) GTEST_SKIP() << "the emulator's own threads count against the limit";
  run_options limited;
  limited.as_user = user_of_its_own();

  // Under strace, the tool's own refused forks: once at the limit, not once a column past it.
  if (have_strace()) {
    const auto [text, sum] = one_row(300);
    const std::string input = write_file("wide.txt", text);
    limited.before_exec = [] {
      limit_processes();
      block_child_signal();
    };
    const process_calls calls = trace_processes({input, input}, {}, limited);
    EXPECT_EQ(calls.run.exit_code, 0);
    EXPECT_TRUE(calls.run.out == sum) << "a wrong sum";
    EXPECT_EQ(calls.run.err, "");
    const auto refused = std::count(calls.sequence.begin(), calls.sequence.end(), 'x');
    EXPECT_GE(refused, 1) << "the limit was never met";
    EXPECT_LE(refused, 3) << calls.sequence;
    EXPECT_EQ(calls.reaped, calls.forked);
  } else {
    std::printf("skipped the count of refused forks: no strace here\n");
  }

  // Untraced, beside a neighbour that forks all through the run: the moment the tool first meets
  // the limit may cost it a refusal or two.
  const auto [text, sum] = one_row(3000);
  const std::string input = write_file("wider.txt", text);
  const neighbour beside = start_neighbour();
  ASSERT_GT(beside.pid, 0);
  limited.before_exec = limit_processes;
  const run_result run = run_gridsum({input, input}, limited);
  const int refusals = stop_neighbour(beside);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.out == sum) << "a wrong sum";
  EXPECT_EQ(run.err, "");
  EXPECT_LE(refusals, 5) << "the neighbour's forks refused during the run";
}

struct hostile_case {
  const char* name;
  std::string content;
  std::string err;
};

TEST(faults, hostile_input_is_rejected_cleanly) {
  const std::vector<hostile_case> cases = {
      {"binary_header",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0",
                   10),
       "{1}:1: invalid matrix header (expected ROWSxCOLS): rows not an integer: found "
       "\"\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\"\n"},
      {"nul_in_header", std::string("2\0x2 1 2 3 4", 12),
       "{1}:1: invalid matrix header (expected ROWSxCOLS): no x right after the rows: found "
       "\"\\x00x2\"\n"},
      {"header_of_many_digits", std::string(5000, '7') + "x1 1",
       "{1}:1: invalid matrix header (expected ROWSxCOLS): rows out of range: found "
       "\"7777777777777777\"..., not in -2147483648..2147483647\n"},
      {"binary_elements", std::string("2x2\n\xff\xfe\x01\x00", 8),
       "{1}:2: row 1, column 1: not an integer: found \"\\xff\\xfe\\x01\\x00\"\n"},
      // Its digits fill more than a buffer: the start is gone, the rest quoted.
      {"element_of_many_digits",
       "1x2 1 -" + std::string(2 * matrix_reader::default_capacity + 100, '1'),
       "{1}:1: row 1, column 2: value out of range: found \"-111111111111111\"..., "
       "not in -2147483648..2147483647\n"},
  };
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = write_file(std::string(c.name) + ".txt", c.content);
    const run_result run = run_gridsum({input, input});
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, with_paths(c.err, input, input));
  }
}

// Areas of gigabytes over files of three elements. A 64-bit machine maps them and meets the end
// of the input without touching them; a 32-bit one can't hold any such area and refuses it
// before any element is read.
TEST(faults, huge_headers_over_short_files_touch_no_area) {
  const bool wide_addresses = sizeof(void*) == 8;
  for (const char* dims : {"30000x30000", "46341x46341"}) {
    SCOPED_TRACE(dims);
    const std::string input = write_file("huge.txt", std::string(dims) + "\n1 2 3\n");
    const run_result run = run_gridsum({input, input});
    if (wide_addresses) {
      const std::string count = std::to_string(std::stoll(dims) * std::stoll(dims));
      EXPECT_EQ(run.exit_code, 255);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, input + ":2: row 1, column 4: unexpected end of file (3 of " + count +
                             " elements read)\n");
    } else {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.out, "Mapping Failed\n");
      EXPECT_EQ(run.err, "");
    }
    // An emulator's own memory would be counted too.
    if (!under_emulator()) EXPECT_LT(run.max_rss_kib, 64 * 1024);
  }
}

TEST(faults, many_runs_at_once) {
  const matrix_dims dims{40, 30};
  const std::string expected =
      matrix_text(dims, [](int64_t i) { return static_cast<int32_t>(2 * i); });
  const std::string input =
      write_file("load.txt", matrix_text(dims, [](int64_t i) { return static_cast<int32_t>(i); }));
  constexpr int runs = 48;
  std::vector<pid_t> pids;
  for (int i = 0; i < runs; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const run_result run = run_gridsum({input, input});
      _exit(run.exit_code == 0 && run.out == expected && run.err.empty() ? 0 : 1);
    }
    pids.push_back(pid);
  }
  int failed = 0;
  for (const pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(failed, 0);
}

}  // namespace

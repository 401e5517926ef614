#pragma once

// Helpers for tests that run the built gridsum binary as a user would, and the environment's
// work that the unit tests share: files in memory, memory that faults a byte past its end.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A directory of its own for each test program, removed at exit. It lies where every user can
// reach it, so that a run as another user can be given its files.
std::string scratch_dir();

// Writes `content` to a new file in the scratch directory and returns its path.
std::string write_file(const std::string& name, const std::string& content);

std::string read_file(const std::string& path);

// A descriptor positioned at the start of `content`, held in memory; the caller closes it.
int memory_fd(std::string_view content);

// A file in memory made once and given each text a test reads in turn, so that a check makes
// no file of its own.
class memory_file {
 public:
  memory_file();
  ~memory_file();
  memory_file(const memory_file&) = delete;
  memory_file& operator=(const memory_file&) = delete;

  // Its descriptor, holding `content` alone and positioned at its start.
  int holding(std::string_view content);

 private:
  int fd_;
  std::size_t size_ = 0;  // of what it holds
};

// Whole pages of memory that end where a page that can't be touched begins, and with
// `guard_before` begin where another ends, so that an access a byte outside them faults at
// once on every target, emulated ones too. `shared`, they are shared with the processes forked
// after.
class guarded_bytes {
 public:
  explicit guarded_bytes(std::size_t length, bool shared = false, bool guard_before = false);
  ~guarded_bytes();
  guarded_bytes(const guarded_bytes&) = delete;
  guarded_bytes& operator=(const guarded_bytes&) = delete;

  // All of them: `length` rounded up to whole pages.
  std::span<char> all() const { return {start_, length_}; }
  // The last `length`, which end at the guard as all of them do.
  std::span<char> last(std::size_t length) const { return all().last(length); }

 private:
  char* mapping_;
  std::size_t mapping_length_;
  char* start_;
  std::size_t length_;
};

// An area of `count` 32-bit slots that ends at a page that can't be touched, so that a store
// past its end faults at once.
class guarded_slots {
 public:
  explicit guarded_slots(std::size_t count)
      : bytes_(count * sizeof(int32_t)), count_(count), slots_(start_of(bytes_, count)) {}

  int32_t* data() { return slots_; }
  // The last `count` slots, which end at the guard as the whole area does.
  int32_t* last(std::size_t count) { return slots_ + count_ - count; }

 private:
  static int32_t* start_of(const guarded_bytes& bytes, std::size_t count) {
    return reinterpret_cast<int32_t*>(bytes.last(count * sizeof(int32_t)).data());
  }

  guarded_bytes bytes_;
  std::size_t count_;
  int32_t* slots_;
};

struct run_result {
  int exit_code = -1;    // when the process exited
  int term_signal = 0;   // when a signal ended it
  long max_rss_kib = 0;  // the peak resident memory of the tool
  std::string out;
  std::string err;
};

struct run_options {
  std::vector<std::string> prefix;  // a command that runs the tool, such as strace and its flags
  std::string stdout_path;          // where standard output goes instead of being captured
  bool stdout_pipe = false;         // captured through a pipe, read as the tool writes, not a file
  // Runs in the child just before the exec, for limits and signal dispositions.
  std::function<void()> before_exec;
  // Runs the tool as this user and group, after before_exec: from a copy of the binary that
  // every user can run, over inputs that every user can read. Needs root.
  std::optional<std::pair<uid_t, gid_t>> as_user;
};

// An unprivileged user and group of no account, as a caller held to limits would be: ids that
// no other process is likely to have, not even nobody's, since a limit on a user's processes
// counts all of them. Each test program has its own, so that two suites at once share no limit.
std::pair<uid_t, gid_t> user_of_its_own();

// Whether this process may become `user`, as run_options::as_user does: as root, and in a user
// namespace only if the user's ids are mapped into it.
bool can_run_as(std::pair<uid_t, gid_t> user);

// Whether strace is on the PATH and may trace here; a build machine may have neither.
bool have_strace();

// A prefix for run_options: strace following the workers, logging the `calls` to `log`, one
// line each beginning with the process id, with `more` of its options after.
std::vector<std::string> strace_prefix(const std::string& log, const std::string& calls,
                                       const std::vector<std::string>& more = {});

// Runs gridsum with `args` and waits for it.
run_result run_gridsum(const std::vector<std::string>& args, const run_options& options = {});

// The process calls of a run, in the order the tool made them, from strace's log.
struct process_calls {
  run_result run;
  // One letter for each call that ended: f for a worker started, x for a fork refused, w for a
  // worker waited for.
  std::string sequence;
  std::vector<long> forked;  // the pids that fork returned to the tool
  std::vector<long> reaped;  // the pids that its waits returned
  std::set<long> targets;    // the pids the waits asked for (a wait restarted under strace is
                             // logged twice)
};

// Runs gridsum with `args` under strace, with `more` of strace's options (an injection, say),
// and reads its process calls from the log.
process_calls trace_processes(const std::vector<std::string>& args,
                              const std::vector<std::string>& more = {}, run_options options = {});

// Replaces every "{1}" and "{2}" in `text` with `first` and `second`.
std::string with_paths(std::string text, const std::string& first, const std::string& second);

bool built_with_address_sanitizer();

// Whether the tool and the tests run under an emulator of another architecture, which neither
// strace nor an address-space limit can see through.
bool under_emulator();

// Makes this process the reaper of orphans it leaves, then collects every child still running
// or ended; returns how many were still running after `seconds`, and kills those.
int collect_leftover_children(double seconds);

// Writes `first` to the write end `fd` of a pipe or FIFO, then `second` once a reader has taken
// the first whole, then closes `fd`: a reader's read ends where the first piece does, as where a
// writer pauses. It writes from a thread of its own; when it ends, it writes no more.
class two_piece_writer {
 public:
  two_piece_writer(int fd, std::string first, std::string second);
  ~two_piece_writer();
  two_piece_writer(const two_piece_writer&) = delete;
  two_piece_writer& operator=(const two_piece_writer&) = delete;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

#pragma once

// Helpers for tests that run the built gridsum binary as a user would.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A directory of its own for each test program, removed at exit. It lies where every user can
// reach it, so that a run as another user can be given its files.
std::string scratch_dir();

// Writes `content` to a new file in the scratch directory and returns its path.
std::string write_file(const std::string& name, const std::string& content);

std::string read_file(const std::string& path);

// A descriptor positioned at the start of `content`, held in memory.
int memory_fd(const std::string& content);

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

#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Whether a user other than the owner can pass through every folder down to `dir`.
bool reachable_by_all(const fs::path& dir) {
  for (fs::path at = fs::absolute(dir); !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (stat(at.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    if (at == at.root_path()) break;
  }
  return true;
}

struct scratch {
  std::string path;
  scratch() {
    fs::path parent = fs::temp_directory_path();
    if (!reachable_by_all(parent)) parent = "/tmp";
    std::string pattern = (parent / "gridsum-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

std::string scratch_dir() {
  static scratch dir;
  return dir.path;
}

namespace {

// A copy of the binary that every user can run, whatever folder the build lies in, and the
// scratch folder opened to all so that the copy and the inputs can be reached.
std::string binary_for_all() {
  static const std::string copy = [] {
    chmod(scratch_dir().c_str(), 0755);
    const std::string dir = scratch_dir() + "/for-all";
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/gridsum";
    fs::copy_file(GRIDSUM_BINARY, path, fs::copy_options::overwrite_existing);
    chmod(path.c_str(), 0755);
    return path;
  }();
  return copy;
}

// Lets every user read the arguments that are files of the scratch folder.
void open_inputs_to_all(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    struct stat info {};
    if (arg.rfind(scratch_dir() + "/", 0) == 0 && stat(arg.c_str(), &info) == 0 &&
        S_ISREG(info.st_mode)) {
      chmod(arg.c_str(), (info.st_mode & 07777) | S_IRGRP | S_IROTH);
    }
  }
}

}  // namespace

namespace {

// Debian keeps 60000-64999 for ids it gives out globally, and has given few; a user namespace of
// 65536 ids still maps them. Chosen as the test program starts, so that the processes its tests
// fork have the same.
const auto own_id = static_cast<uid_t>(61000 + getpid() % 4000);

}  // namespace

std::pair<uid_t, gid_t> user_of_its_own() { return {own_id, own_id}; }

bool can_run_as(std::pair<uid_t, gid_t> user) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const bool became =
        setgroups(0, nullptr) == 0 && setgid(user.second) == 0 && setuid(user.first) == 0;
    _exit(became ? 0 : 1);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string write_file(const std::string& name, const std::string& content) {
  const std::string path = scratch_dir() + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

namespace {

// Writes `content` over the file of `size` bytes and cuts off what is left of the old.
int hold(int fd, std::size_t size, std::string_view content) {
  EXPECT_EQ(pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  if (content.size() < size) EXPECT_EQ(ftruncate(fd, static_cast<off_t>(content.size())), 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
  return fd;
}

}  // namespace

int memory_fd(std::string_view content) {
  const int fd = memfd_create("matrix", 0);
  EXPECT_GE(fd, 0);
  return hold(fd, 0, content);
}

memory_file::memory_file() : fd_(memfd_create("matrix", 0)) { EXPECT_GE(fd_, 0); }

memory_file::~memory_file() { close(fd_); }

int memory_file::holding(std::string_view content) {
  hold(fd_, size_, content);
  size_ = content.size();
  return fd_;
}

guarded_bytes::guarded_bytes(std::size_t length, bool shared, bool guard_before) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  length_ = (length + page - 1) / page * page;
  const std::size_t guards = guard_before ? 2 : 1;
  mapping_length_ = length_ + guards * page;
  void* const mapping = mmap(nullptr, mapping_length_, PROT_READ | PROT_WRITE,
                             (shared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::runtime_error("mmap failed");
  mapping_ = static_cast<char*>(mapping);
  start_ = mapping_ + (guard_before ? page : 0);
  if (mprotect(start_ + length_, page, PROT_NONE) != 0 ||
      (guard_before && mprotect(mapping_, page, PROT_NONE) != 0)) {
    throw std::runtime_error("mprotect failed");
  }
}

guarded_bytes::~guarded_bytes() { munmap(mapping_, mapping_length_); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool have_strace() {
  static const bool works = std::system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0;
  return works;
}

std::vector<std::string> strace_prefix(const std::string& log, const std::string& calls,
                                       const std::vector<std::string>& more) {
  std::vector<std::string> prefix = {"strace", "-f", "-qq", "-o", log, "-e", "trace=" + calls};
  prefix.insert(prefix.end(), more.begin(), more.end());
  return prefix;
}

run_result run_gridsum(const std::vector<std::string>& args, const run_options& options) {
  static int runs = 0;
  const std::string base =
      scratch_dir() + "/run" + std::to_string(getpid()) + "-" + std::to_string(++runs);
  const std::string out_path = options.stdout_path.empty() ? base + ".out" : options.stdout_path;
  const std::string err_path = base + ".err";

  std::vector<std::string> argv = options.prefix;
  if (under_emulator()) argv.emplace_back(GRIDSUM_EMULATOR);
  if (options.as_user) {
    argv.push_back(binary_for_all());
    open_inputs_to_all(args);
  } else {
    argv.push_back(GRIDSUM_BINARY);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);

  int piped[2] = {-1, -1};
  if (options.stdout_pipe && pipe(piped) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (options.stdout_pipe) close(piped[0]);
    const int out =
        options.stdout_pipe ? piped[1] : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    close(out);
    close(err);
    // LeakSanitizer can't run under ptrace, as when strace starts the tool.
    if (!options.prefix.empty()) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    if (options.before_exec) options.before_exec();
    if (options.as_user) {
      const auto [uid, gid] = *options.as_user;
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
    }
    execvp(raw[0], raw.data());
    _exit(127);
  }
  run_result result;
  if (options.stdout_pipe) {
    close(piped[1]);
    char block[1 << 16];
    for (ssize_t got; (got = read(piped[0], block, sizeof block)) != 0;) {
      if (got > 0) {
        result.out.append(block, static_cast<std::size_t>(got));
      } else if (errno != EINTR) {
        break;
      }
    }
    close(piped[0]);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  result.max_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  if (options.stdout_path.empty() && !options.stdout_pipe) result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

process_calls trace_processes(const std::vector<std::string>& args,
                              const std::vector<std::string>& more, run_options options) {
  static int traces = 0;
  const std::string log = scratch_dir() + "/processes-" + std::to_string(++traces) + ".log";
  options.prefix = strace_prefix(log, "fork,vfork,clone,clone3,wait4,waitid", more);
  // strace runs as the tool's user, who must be able to write the log.
  if (options.as_user) {
    std::ofstream(log, std::ios::trunc).close();
    if (chown(log.c_str(), options.as_user->first, options.as_user->second) != 0) {
      ADD_FAILURE() << "can't give " << log << " to the tool's user";
    }
  }
  process_calls calls;
  calls.run = run_gridsum(args, options);
  // A call may be split over an "<unfinished ...>" line and a "<... NAME resumed>" line; one
  // that is restarted ends in "= ?" first.
  const std::regex fork_call(R"(^\d+ +(?:<\.\.\. )?(?:v?fork|clone3?)\b.*= (\d+|-1 E))");
  const std::regex wait_call(R"(^\d+ +(?:<\.\.\. )?wait4\b.*= (\d+)$)");
  const std::regex target(R"(^\d+ +wait4\((-?\d+))");
  std::istringstream lines(read_file(log));
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, match, fork_call)) {
      if (match[1] == "-1 E") {
        calls.sequence += 'x';
      } else {
        calls.sequence += 'f';
        calls.forked.push_back(std::stol(match[1]));
      }
    }
    if (std::regex_search(line, match, wait_call)) {
      calls.sequence += 'w';
      calls.reaped.push_back(std::stol(match[1]));
    }
    if (std::regex_search(line, match, target)) calls.targets.insert(std::stol(match[1]));
  }
  return calls;
}

std::string with_paths(std::string text, const std::string& first, const std::string& second) {
  for (const auto& [mark, path] : {std::pair{"{1}", first}, std::pair{"{2}", second}}) {
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + path.size())) {
      text.replace(at, 3, path);
    }
  }
  return text;
}

bool built_with_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

bool under_emulator() { return GRIDSUM_EMULATOR[0] != '\0'; }

int collect_leftover_children(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid < 0) return 0;  // no child left
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still running: kill them, so that one failure does not leak into later tests.
  std::istringstream children(
      read_file("/proc/self/task/" + std::to_string(gettid()) + "/children"));
  int running = 0;
  for (pid_t pid; children >> pid; ++running) kill(pid, SIGKILL);
  while (waitpid(-1, nullptr, 0) > 0) {
  }
  return running;
}

namespace {

// Orphans of the tool's workers come back to the test process, which can then tell whether
// any outlived the run.
[[maybe_unused]] const bool reaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;

}  // namespace

struct two_piece_writer::state {
  int fd;
  std::atomic<bool> stop{false};
  std::thread writer;
};

namespace {

bool write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace

two_piece_writer::two_piece_writer(int fd, std::string first, std::string second)
    : state_(std::make_unique<state>()) {
  state_->fd = fd;
  state_->writer =
      std::thread([s = state_.get(), first = std::move(first), second = std::move(second)] {
        // A reader that stopped early may have closed its end before the second piece: the
        // write then fails rather than killing the test with SIGPIPE.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        if (!write_whole(s->fd, first)) return;
        // The pipe is empty once a read has taken the first piece.
        for (int waiting = 1; waiting != 0 && !s->stop; ioctl(s->fd, FIONREAD, &waiting)) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (!s->stop) write_whole(s->fd, second);
        close(s->fd);
        s->fd = -1;
      });
}

two_piece_writer::~two_piece_writer() {
  state_->stop = true;
  state_->writer.join();
  if (state_->fd >= 0) close(state_->fd);
}

// Yardstick: the bare cost of the tool's processes. Forks N children that exit at once, then
// waits for all N.
//   fork_loop N

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: fork_loop N\n", stderr);
    return 2;
  }
  const long count = std::atol(argv[1]);
  for (long i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
  }
  for (long i = 0; i < count; ++i) {
    if (wait(nullptr) < 0) {
      std::perror("wait");
      return 1;
    }
  }
  return 0;
}

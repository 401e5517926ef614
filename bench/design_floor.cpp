// Yardstick: the tool's design with no text work. Maps three shared anonymous areas of
// ROWS x COLS, fills the operands in the parent, forks one child per column that adds its
// column into the result, and waits for them all.
//   design_floor ROWS COLS

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: design_floor ROWS COLS\n", stderr);
    return 2;
  }
  const int64_t rows = std::atol(argv[1]);
  const int64_t cols = std::atol(argv[2]);
  const std::size_t length = static_cast<std::size_t>(rows * cols) * sizeof(int32_t);
  int32_t* area[3];
  for (int32_t*& a : area) {
    a = static_cast<int32_t*>(
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (a == MAP_FAILED) {
      std::perror("mmap");
      return 1;
    }
  }
  for (int64_t i = 0; i < rows * cols; ++i) {
    area[0][i] = static_cast<int32_t>(i);
    area[1][i] = static_cast<int32_t>(-2 * i);
  }
  for (int64_t column = 0; column < cols; ++column) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (int64_t row = 0; row < rows; ++row) {
        const int64_t slot = row * cols + column;
        area[2][slot] = static_cast<int32_t>(static_cast<uint32_t>(area[0][slot]) +
                                             static_cast<uint32_t>(area[1][slot]));
      }
      _exit(0);
    }
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
  }
  for (int64_t column = 0; column < cols; ++column) {
    if (wait(nullptr) < 0) {
      std::perror("wait");
      return 1;
    }
  }
  return area[2][rows * cols - 1] == static_cast<int32_t>(-(rows * cols - 1)) ? 0 : 1;
}

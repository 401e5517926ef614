// Writes a random matrix in the text form, for the benchmarks.
//   generate_matrix ROWS COLS MIN MAX SEED > file

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("usage: generate_matrix ROWS COLS MIN MAX SEED\n", stderr);
    return 2;
  }
  const long long rows = std::atoll(argv[1]);
  const long long cols = std::atoll(argv[2]);
  const int32_t low = static_cast<int32_t>(std::atoll(argv[3]));
  const int32_t high = static_cast<int32_t>(std::atoll(argv[4]));
  std::mt19937_64 random(std::strtoull(argv[5], nullptr, 10));
  std::uniform_int_distribution<int32_t> value(low, high);

  std::string out = std::to_string(rows) + "x" + std::to_string(cols) + "\n";
  char number[16];
  for (long long row = 0; row < rows; ++row) {
    for (long long column = 0; column < cols; ++column) {
      char* end = std::to_chars(number, number + sizeof number, value(random)).ptr;
      out.append(number, end);
      out.push_back(' ');
    }
    out.push_back('\n');
    if (out.size() >= (1 << 20) || row + 1 == rows) {
      if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
      out.clear();
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Writes a random matrix in the text form, for the benchmarks.
//   generate_matrix ROWS COLS MIN MAX SEED [DIGITS] > file
// DIGITS: each magnitude written with at least that many digits, zeros before it and the sign
// before them (-0000063290 for 10); without it, as few digits as the value needs.

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    (void)std::fputs("usage: generate_matrix ROWS COLS MIN MAX SEED [DIGITS]\n", stderr);
    return 2;
  }
  const long long rows = std::atoll(argv[1]);
  const long long cols = std::atoll(argv[2]);
  const int32_t low = static_cast<int32_t>(std::atoll(argv[3]));
  const int32_t high = static_cast<int32_t>(std::atoll(argv[4]));
  std::mt19937_64 random(std::strtoull(argv[5], nullptr, 10));
  std::uniform_int_distribution<int32_t> value(low, high);
  const long long digits = argc == 7 ? std::atoll(argv[6]) : 0;
  if (digits < 0 || digits > 64) {
    (void)std::fputs("generate_matrix: DIGITS must be 0 to 64\n", stderr);
    return 2;
  }

  std::string out = std::to_string(rows) + "x" + std::to_string(cols) + "\n";
  char number[16];
  for (long long row = 0; row < rows; ++row) {
    for (long long column = 0; column < cols; ++column) {
      const int32_t element = value(random);
      if (digits == 0) {
        char* end = std::to_chars(number, number + sizeof number, element).ptr;
        out.append(number, end);
      } else {
        const int64_t magnitude = element < 0 ? -int64_t{element} : element;
        char* end = std::to_chars(number, number + sizeof number, magnitude).ptr;
        if (element < 0) out.push_back('-');
        if (end - number < digits)
          out.append(static_cast<std::size_t>(digits - (end - number)), '0');
        out.append(number, end);
      }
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

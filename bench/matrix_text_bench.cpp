// The reader and the writer alone, on text held in memory, in bytes of text per second.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "matrix_text.h"

namespace {

std::vector<int32_t> random_elements(std::size_t count, int32_t low, int32_t high) {
  std::mt19937_64 random(42);
  std::uniform_int_distribution<int32_t> value(low, high);
  std::vector<int32_t> elements(count);
  for (int32_t& element : elements) element = value(random);
  return elements;
}

std::string as_text(const std::vector<int32_t>& elements, std::size_t cols) {
  std::string text;
  char number[16];
  for (std::size_t i = 0; i < elements.size(); ++i) {
    text.append(number, std::to_chars(number, number + sizeof number, elements[i]).ptr);
    text.push_back((i + 1) % cols == 0 ? '\n' : ' ');
  }
  return text;
}

// Args: the low and high bound of the values.
void read_elements(benchmark::State& state) {
  const std::size_t count = 1 << 20;
  const std::string text = as_text(random_elements(count, static_cast<int32_t>(state.range(0)),
                                                   static_cast<int32_t>(state.range(1))),
                                   8);
  const int fd = memfd_create("elements", 0);
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    state.SkipWithError("write failed");
    return;
  }
  std::vector<int32_t> slots(count);
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    matrix_reader reader(fd);
    int64_t read = 0;
    if (reader.read_integers(slots.data(), static_cast<int64_t>(count), read) != read_status::ok) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(slots.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  close(fd);
}
BENCHMARK(read_elements)->Args({-2147483648LL, 2147483647})->Args({-1000, 1000});

void write_elements(benchmark::State& state) {
  const matrix_dims dims{1 << 17, 8};
  const std::vector<int32_t> elements =
      random_elements(std::size_t{1} << 20, static_cast<int32_t>(state.range(0)),
                      static_cast<int32_t>(state.range(1)));
  const std::size_t bytes = as_text(elements, 8).size();
  const int fd = open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    if (write_matrix(fd, dims, elements.data()) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  close(fd);
}
BENCHMARK(write_elements)->Args({-2147483648LL, 2147483647})->Args({-1000, 1000});

}  // namespace

BENCHMARK_MAIN();

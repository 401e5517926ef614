// The reader and the writer alone, on text held in memory, in bytes of text per second, beside
// a plain std::from_chars loop over the same text as the yardstick.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "matrix_text/block_scanner.h"
#include "matrix_text/matrix_reader.h"
#include "matrix_text/matrix_writer.h"

namespace {

constexpr std::size_t count = 1 << 20;

std::vector<int32_t> random_elements(std::size_t n, int32_t low, int32_t high) {
  std::mt19937_64 random(42);
  std::uniform_int_distribution<int32_t> value(low, high);
  std::vector<int32_t> elements(n);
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

// The text of `count` elements of the bounds given as the benchmark's two arguments, 8 a line.
std::string elements_text(const benchmark::State& state) {
  return as_text(random_elements(count, static_cast<int32_t>(state.range(0)),
                                 static_cast<int32_t>(state.range(1))),
                 8);
}

int memory_fd(const std::string& text) {
  const int fd = memfd_create("elements", 0);
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
  return fd;
}

// The yardstick: the text in memory, whitespace skipped with isspace, numbers converted with
// std::from_chars, which leaves out the sign '+' and the range checks' own error paths.
void from_chars_loop(benchmark::State& state) {
  const std::string text = elements_text(state);
  std::vector<int32_t> slots(count);
  for (auto _ : state) {
    const char* p = text.data();
    const char* end = p + text.size();
    for (int32_t& slot : slots) {
      while (p != end && std::isspace(static_cast<unsigned char>(*p))) ++p;
      p = std::from_chars(p, end, slot).ptr;
    }
    benchmark::DoNotOptimize(slots.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Reads or writes by the kernel that the benchmark's argument `argument` (the third unless said)
// names, an index into `names`; false, the benchmark skipped, where this machine has no such
// kernel.
bool choose_kernel_of(benchmark::State& state, std::span<const std::string_view> names,
                      bool (*choose)(std::string_view), int argument = 2) {
  const auto index = static_cast<std::size_t>(state.range(argument));
  if (index >= names.size()) {
    state.SkipWithError("no such kernel on this machine");
    return false;
  }
  choose(names[index]);
  state.SetLabel(std::string(names[index]));
  return true;
}
bool choose_kernel_of(benchmark::State& state) {
  return choose_kernel_of(state, reader_kernels(), choose_reader_kernel);
}

// One reader through its descriptor over `text`, of `count` elements, by the kernel chosen.
void read_through_descriptor(benchmark::State& state, const std::string& text) {
  const int fd = memory_fd(text);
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
  choose_reader_kernel(reader_kernels().front());
}

void read_elements(benchmark::State& state) {
  if (!choose_kernel_of(state)) return;
  read_through_descriptor(state, elements_text(state));
}

// A scanner alone over the text in memory, with the room around it that the reader's buffer
// has, in 64 KiB pieces as the reader hands them over: the scanning and conversion without the
// reads, the line counts and the careful way. Every number here is a common one.
void scan_elements(benchmark::State& state) {
  if (!choose_kernel_of(state)) return;
  const block_scanner& scanner = kernels<block_scanner>().current();
  const std::string text = " " + elements_text(state);
  constexpr std::size_t piece = std::size_t{1} << 16;
  std::vector<std::string> pieces;
  std::size_t numbers = 0;
  // Each piece ends after a number's space, so that it takes all of its numbers.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = std::min(start + piece, text.size());
    while (end < text.size() && text[end - 1] != ' ' && text[end - 1] != '\n') --end;
    pieces.push_back(std::string(scan_room_before, ' ') +
                     text.substr(start - (start > 0), end - start + (start > 0)) + '\0' +
                     std::string(scan_room_after, '\0'));
    start = end;
  }
  std::vector<int32_t> slots(count + 64);
  for (auto _ : state) {
    std::size_t taken = 0;
    for (const std::string& buffer : pieces) {
      const char* p = buffer.data() + scan_room_before;
      const char* end = buffer.data() + buffer.size() - 1 - scan_room_after;
      taken += scanner.scan(p, end, slots.data() + taken, count + 64 - taken).count;
    }
    numbers = taken;
    benchmark::DoNotOptimize(slots.data());
  }
  if (numbers != count) state.SkipWithError("the scanner left numbers");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  choose_reader_kernel(reader_kernels().front());
}

// One reader through its descriptor over values in -99999..99999 whose magnitudes are written
// with the leading zeros that make them the benchmark's first argument's digits long, from 1,
// none, to 40: the text of a number of 16 digits or more converts only by its zeros.
void read_padded_elements(benchmark::State& state) {
  if (!choose_kernel_of(state, reader_kernels(), choose_reader_kernel, 1)) return;
  const auto digits = static_cast<std::size_t>(state.range(0));
  std::string text;
  const std::vector<int32_t> elements = random_elements(count, -99999, 99999);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::string magnitude = std::to_string(std::abs(elements[i]));
    if (elements[i] < 0) text += '-';
    if (magnitude.size() < digits) text.append(digits - magnitude.size(), '0');
    text += magnitude;
    text.push_back((i + 1) % 8 == 0 ? '\n' : ' ');
  }
  read_through_descriptor(state, text);
}

// Two readers in step, as the tool reads its inputs, over two copies of the text; the bytes are
// both copies'.
void read_elements_in_step(benchmark::State& state) {
  if (!choose_kernel_of(state)) return;
  const std::string text = elements_text(state);
  const int first_fd = memory_fd(text);
  const int second_fd = memory_fd(text);
  std::vector<int32_t> first_slots(count);
  std::vector<int32_t> second_slots(count);
  for (auto _ : state) {
    lseek(first_fd, 0, SEEK_SET);
    lseek(second_fd, 0, SEEK_SET);
    matrix_reader first(first_fd);
    matrix_reader second(second_fd);
    int64_t read = 0;
    const matrix_reader* failed = nullptr;
    if (read_integers_in_step(first, first_slots.data(), second, second_slots.data(),
                              static_cast<int64_t>(count), read, failed) != read_status::ok) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(first_slots.data());
    benchmark::DoNotOptimize(second_slots.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * text.size()));
  close(first_fd);
  close(second_fd);
  choose_reader_kernel(reader_kernels().front());
}

// The writer over `elements` in rows of 8, by the kernel that the benchmark's argument
// `argument` names.
void write_through_kernel(benchmark::State& state, const std::vector<int32_t>& elements,
                          int argument) {
  if (!choose_kernel_of(state, writer_kernels(), choose_writer_kernel, argument)) return;
  const matrix_dims dims{static_cast<int32_t>(elements.size() / 8), 8};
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
  choose_writer_kernel(writer_kernels().front());
}

void write_elements(benchmark::State& state) {
  write_through_kernel(state,
                     random_elements(count, static_cast<int32_t>(state.range(0)),
                                     static_cast<int32_t>(state.range(1))),
                     2);
}

// Values of every length, 1 to 10 digits, as many of each and of either sign, in random order:
// a vector formatter meets short and long numbers side by side in each run of them.
void write_elements_of_every_length(benchmark::State& state) {
  std::mt19937_64 random(42);
  std::vector<int32_t> elements(count);
  for (int32_t& element : elements) {
    const auto digits = static_cast<int>(random() % 10);
    int64_t low = 1;
    for (int i = 0; i < digits; ++i) low *= 10;
    const int64_t high = std::min<int64_t>(low * 10 - 1, 2147483647);
    if (digits == 0) low = 0;
    const auto magnitude = static_cast<int32_t>(
        low + static_cast<int64_t>(random() % static_cast<uint64_t>(high - low + 1)));
    element = random() % 2 != 0 ? -magnitude : magnitude;
  }
  write_through_kernel(state, elements, 0);
}

// The two ranges of values, interleaved run by run so that a slow moment of a shared machine
// weighs on the yardstick and the reader alike.
void ranges(benchmark::internal::Benchmark* b) {
  for (const auto& [low, high] :
       {std::pair{-2147483648LL, 2147483647LL}, std::pair{-1000LL, 1000LL}}) {
    b->Args({low, high});
  }
}
void ranges_and(benchmark::internal::Benchmark* b, std::size_t kernel_count) {
  for (const auto& [low, high] :
       {std::pair{-2147483648LL, 2147483647LL}, std::pair{-1000LL, 1000LL}}) {
    for (int64_t kernel = 0; kernel < static_cast<int64_t>(kernel_count); ++kernel)
      b->Args({low, high, kernel});
  }
}
void ranges_and_reader_kernels(benchmark::internal::Benchmark* b) {
  ranges_and(b, reader_kernels().size());
}
void ranges_and_writer_kernels(benchmark::internal::Benchmark* b) {
  ranges_and(b, writer_kernels().size());
}

BENCHMARK(from_chars_loop)->Apply(ranges);
BENCHMARK(scan_elements)->Apply(ranges_and_reader_kernels);
BENCHMARK(read_elements)->Apply(ranges_and_reader_kernels);
BENCHMARK(read_elements_in_step)->Apply(ranges_and_reader_kernels);
BENCHMARK(read_padded_elements)->Apply([](benchmark::internal::Benchmark* b) {
  for (const int64_t digits : {1, 15, 16, 40}) {
    for (int64_t kernel = 0; kernel < static_cast<int64_t>(reader_kernels().size()); ++kernel) {
      b->Args({digits, kernel});
    }
  }
});
BENCHMARK(write_elements)->Apply(ranges_and_writer_kernels);
BENCHMARK(write_elements_of_every_length)
    ->DenseRange(0, static_cast<int>(writer_kernels().size()) - 1);

}  // namespace

BENCHMARK_MAIN();

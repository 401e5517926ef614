#include "matrix_text/kernels/kernel_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "matrix_text/matrix_reader.h"
#include "matrix_text/matrix_writer.h"

namespace {

struct fake_kernel {
  std::string_view name;
  bool runs_here;
};

constexpr fake_kernel wide{"wide", false};
constexpr fake_kernel fast{"fast", true};
constexpr fake_kernel middle{"middle", true};
constexpr fake_kernel plain{"plain", true};
constexpr std::array built = {&wide, &fast, &middle, &plain};

bool runs(const fake_kernel& kernel) { return kernel.runs_here; }

std::vector<std::string_view> names(const kernel_choice<fake_kernel>& choice) {
  std::vector<std::string_view> listed;
  for (const fake_kernel& kernel : choice.available()) listed.push_back(kernel.name);
  return listed;
}

TEST(kernel_choice, offers_the_kernels_the_machine_runs_in_order_and_the_first_is_current) {
  const kernel_choice<fake_kernel> choice(built, runs);
  EXPECT_EQ(names(choice), (std::vector<std::string_view>{"fast", "middle", "plain"}));
  EXPECT_TRUE(std::ranges::equal(choice.names(), names(choice)));
  EXPECT_EQ(choice.current().name, "fast");
}

TEST(kernel_choice, chooses_by_name_and_keeps_the_current_one_for_an_unknown_name) {
  kernel_choice<fake_kernel> choice(built, runs);
  EXPECT_TRUE(choice.choose("plain"));
  EXPECT_EQ(choice.current().name, "plain");
  EXPECT_TRUE(choice.choose("middle"));
  EXPECT_EQ(choice.current().name, "middle");
  // Built, but not for this machine.
  EXPECT_FALSE(choice.choose("wide"));
  EXPECT_FALSE(choice.choose("no such kernel"));
  EXPECT_EQ(choice.current().name, "middle");
}

#if defined(__x86_64__)
// The flags the kernel lists for the first processor; none where it lists none.
std::set<std::string> processor_flags() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::set<std::string> flags;
  for (std::string line; std::getline(cpuinfo, line);) {
    if (!line.starts_with("flags")) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string flag; words >> flag;) flags.insert(flag);
    break;
  }
  return flags;
}

bool offers(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// The kernels a machine runs are told from what its processor says of itself; the kernel's
// list of the processor's flags is another account of the same, to hold them to.
TEST(kernel_choice, the_processors_own_sets_choose_the_kernels) {
  const std::set<std::string> flags = processor_flags();
  if (flags.empty()) GTEST_SKIP() << "/proc/cpuinfo lists no processor flags here";
  if (flags.contains("avx2") != (__builtin_cpu_supports("avx2") != 0) ||
      flags.contains("avx512f") != (__builtin_cpu_supports("avx512f") != 0) ||
      flags.contains("sse4_1") != (__builtin_cpu_supports("sse4.1") != 0)) {
    GTEST_SKIP() << "the processor this runs on is not the one /proc/cpuinfo describes "
                    "(an emulator's)";
  }
#if GRIDSUM_HAVE_AVX512
  // The subsets of AVX-512 and the bit instructions its kernels are built with; the kernel lists
  // a set only where the system saves its registers too.
  const bool avx512 = std::ranges::all_of(
      std::array<std::string, 10>{"avx512f", "avx512bw", "avx512vl", "avx512dq", "avx512vbmi",
                                  "avx512_vbmi2", "bmi1", "bmi2", "abm", "popcnt"},
      [&](const std::string& flag) { return flags.contains(flag); });
  EXPECT_EQ(offers(reader_kernels(), "avx512"), avx512);
  EXPECT_EQ(offers(writer_kernels(), "avx512"), avx512);
#endif
#if GRIDSUM_HAVE_AVX2
  // BMI1 and LZCNT ("abm") come with the AVX2 scanner.
  EXPECT_EQ(offers(reader_kernels(), "avx2"),
            flags.contains("avx2") && flags.contains("bmi1") && flags.contains("abm"));
#endif
#if GRIDSUM_HAVE_SSE2
  EXPECT_TRUE(offers(reader_kernels(), "sse2"));
#endif
#if GRIDSUM_HAVE_SSE41
  EXPECT_EQ(offers(writer_kernels(), "sse4.1"),
            flags.contains("ssse3") && flags.contains("sse4_1"));
#endif
}
#endif

}  // namespace

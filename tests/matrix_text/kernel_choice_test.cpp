/*
 * Checks that a kernel_choice built from a fixed table and a predicate offers the entries the
 * predicate accepts, in table order, starts on the first of them, and changes the current one only
 * when asked for an offered name.
 */
#include "matrix_text/kernel_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace {

struct fake_kernel {
  std::string_view name;
  bool runs_here;
};

// The first entry is one that doesn't run, so a choice that took the head of the table unfiltered
// would give "wide", not "fast".
constexpr std::array<fake_kernel, 4> built = {{
    {"wide", false},
    {"fast", true},
    {"middle", true},
    {"plain", true},
}};

bool runs(const fake_kernel& kernel) { return kernel.runs_here; }

std::vector<std::string_view> names(const kernel_choice<fake_kernel, built.size()>& choice) {
  std::vector<std::string_view> listed;
  for (const fake_kernel& kernel : choice.available()) listed.push_back(kernel.name);
  return listed;
}

TEST(kernel_choice, offers_the_kernels_the_machine_runs_in_order_and_the_first_is_current) {
  const kernel_choice<fake_kernel, built.size()> choice(built, runs);
  EXPECT_EQ(names(choice), (std::vector<std::string_view>{"fast", "middle", "plain"}));
  EXPECT_TRUE(std::ranges::equal(choice.names(), names(choice)));
  EXPECT_EQ(choice.current().name, "fast");
}

TEST(kernel_choice, chooses_by_name_and_keeps_the_current_one_for_an_unknown_name) {
  kernel_choice<fake_kernel, built.size()> choice(built, runs);
  EXPECT_TRUE(choice.choose("plain"));
  EXPECT_EQ(choice.current().name, "plain");
  EXPECT_TRUE(choice.choose("middle"));
  EXPECT_EQ(choice.current().name, "middle");
  // Built, but not for this machine.
  EXPECT_FALSE(choice.choose("wide"));
  EXPECT_FALSE(choice.choose("no such kernel"));
  // "middle" isn't the default, so a failed choose that fell back to "fast" would show here.
  EXPECT_EQ(choice.current().name, "middle");
}

}  // namespace

#pragma once

// The choice among the kernels of one kind (the block scanners, the element formatters): those
// the build holds that the machine runs, in the build's order, fastest first; the fastest is
// current until a test or a benchmark names another.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

template <typename kernel, std::size_t built_count>
class kernel_choice {
 public:
  template <typename runs_function>
  kernel_choice(const std::array<kernel, built_count>& built, runs_function machine_runs) {
    for (const kernel& k : built) {
      if (machine_runs(k)) {
        names_[count_] = k.name;
        available_[count_++] = k;
      }
    }
  }
  kernel_choice(const kernel_choice&) = delete;
  kernel_choice& operator=(const kernel_choice&) = delete;

  std::span<const kernel> available() const { return {available_.data(), count_}; }
  // Their names, in the same order: what tests and benchmarks choose by.
  std::span<const std::string_view> names() const { return {names_.data(), count_}; }
  const kernel& current() const { return available_[current_]; }
  // False, and no change, if no available kernel has the name.
  bool choose(std::string_view name) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (available_[i].name == name) {
        current_ = i;
        return true;
      }
    }
    return false;
  }

 private:
  std::array<kernel, built_count> available_{};
  std::array<std::string_view, built_count> names_{};
  std::size_t count_ = 0;
  std::size_t current_ = 0;
};

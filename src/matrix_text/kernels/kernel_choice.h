#pragma once

// The choice among the kernels of one kind (the block scanners, the element formatters): those
// the build holds that the machine runs, in the kind's order, fastest first; the fastest is
// current until a test or a benchmark names another. A kind is a record type with a `name` and
// the `needs` of its kernel (instruction_sets.h); each kernel's record is defined in its own file,
// and the kind's list of them in the kind's file.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "instruction_sets.h"

template <typename kernel>
class kernel_choice {
 public:
  // The most kernels a kind's list holds.
  static constexpr std::size_t capacity = 8;

  template <typename runs_function>
  kernel_choice(std::span<const kernel* const> built, runs_function machine_runs) {
    for (const kernel* k : built) {
      if (machine_runs(*k)) {
        names_[count_] = k->name;
        available_[count_++] = *k;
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
  std::array<kernel, capacity> available_{};
  std::array<std::string_view, capacity> names_{};
  std::size_t count_ = 0;
  std::size_t current_ = 0;
};

// The kind's list, fastest first, at most `capacity` long; defined by the kind's file.
template <typename kernel>
std::span<const kernel* const> built_kernels();

// The choice of the kind, made once, on first use: the machine doesn't change under the process.
template <typename kernel>
kernel_choice<kernel>& kernels() {
  // NOLINTNEXTLINE(bugprone-dynamic-static-initializers): one thread; made on the first call
  static kernel_choice<kernel> made(built_kernels<kernel>(),
                                    [](const kernel& k) { return machine_runs(k.needs); });
  return made;
}

// A kernel's record, defined by its file after its code: GRIDSUM_KERNEL(kind, record, name, entry
// points...). The file first names the sets its code is compiled for, GRIDSUM_KERNEL_SETS, and
// whether the build has them, GRIDSUM_KERNEL_BUILT (its GRIDSUM_HAVE_<SET>, 1 where the target and
// the compiler have the set, 0 elsewhere), and compiles its code only where built: the record then
// has the entry points and needs those sets; elsewhere it has the kernel's name alone, which no
// machine runs. A portable kernel's file writes its record itself.
#define GRIDSUM_KERNEL(kind, record, name, ...) \
  GRIDSUM_KERNEL_WHERE_(GRIDSUM_KERNEL_BUILT, kind, record, name, __VA_ARGS__)
// Two steps, so that `built` is replaced by its value before it is pasted.
#define GRIDSUM_KERNEL_WHERE_(built, ...) GRIDSUM_KERNEL_PASTE_(built, __VA_ARGS__)
#define GRIDSUM_KERNEL_PASTE_(built, ...) GRIDSUM_KERNEL_BUILT_##built(__VA_ARGS__)
#define GRIDSUM_KERNEL_BUILT_1(kind, record, name, ...) \
  extern const kind record { name, instruction_sets_of(GRIDSUM_KERNEL_SETS), __VA_ARGS__ }
#define GRIDSUM_KERNEL_BUILT_0(kind, record, name, ...) \
  extern const kind record { name }

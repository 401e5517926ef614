#pragma once

// The fast ways to take the common numbers from a block of text: an optional sign and digits
// between whitespace, whose value is in the signed 32-bit range. Anything else they leave where
// it stands, for the reader's careful way. There is one scanner per instruction set, each in a file
// of its own whose code is compiled for that set, and a word-at-a-time one that every machine runs
// and the others are tested against.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kernels/instruction_sets.h"
#include "kernels/kernel_choice.h"

struct scan_result {
  std::size_t count;  // numbers stored
  const char* rest;   // right after the last one's last digit, or the text if none
};

// Takes numbers from `text` into `slots`, at most `room`, and stops before the first thing it
// does not take. It takes no number that reaches `end`, where a NUL sentinel stands: the text
// may go on after a refill. It may read 16 bytes before `text` and up to 63 past the
// sentinel, so the buffer keeps that much room around its text.
using scan_function = scan_result (*)(const char* text, const char* end, int32_t* slots,
                                      std::size_t room);
// The number of newlines in [from, to).
using count_function = int64_t (*)(const char* from, const char* to);

// A scanner's record, defined in the scanner's own file; one this target doesn't build has a name
// alone.
struct block_scanner {
  std::string_view name;
  instruction_sets needs = {};
  scan_function scan = nullptr;
  count_function count_newlines = nullptr;
};

// How far around its text a scanner may read.
constexpr std::size_t scan_room_before = 16;
constexpr std::size_t scan_room_after = 64;

// The scanners this build holds that this machine can run, fastest first, and the current one,
// which a reader made now uses: kernels<block_scanner>() (kernel_choice.h). The word scanner,
// which every machine runs, is last.
template <>
std::span<const block_scanner* const> built_kernels<block_scanner>();

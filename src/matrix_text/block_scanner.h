#pragma once

// The fast ways to take the common numbers from a block of text: an optional sign and digits
// between whitespace, whose value is in the signed 32-bit range. Anything else they leave where
// it stands, for the reader's careful way. There is one scanner per instruction set, in files of
// their own built with that set's flags, and a word-at-a-time one that every machine runs and the
// others are tested against.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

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

struct block_scanner {
  std::string_view name;
  scan_function scan;
  count_function count_newlines;
};

// How far around its text a scanner may read.
constexpr std::size_t scan_room_before = 16;
constexpr std::size_t scan_room_after = 64;

// The scanners this build holds that this machine can run, fastest first; the word scanner,
// which every machine runs, is last.
std::span<const block_scanner> available_block_scanners();
// Their names, in the same order.
std::span<const std::string_view> block_scanner_names();

// The scanner a reader made now uses: the fastest, unless a test or a benchmark chose another.
const block_scanner& current_block_scanner();
// For tests and benchmarks: makes the named scanner current. False, and no change, if it isn't
// available.
bool choose_block_scanner(std::string_view name);

// The kernels, each defined in its own file where the build and the target have its set.
scan_result scan_words(const char* text, const char* end, int32_t* slots, std::size_t room);
#ifdef GRIDSUM_HAVE_SSE2
scan_result scan_blocks_sse2(const char* text, const char* end, int32_t* slots, std::size_t room);
int64_t count_newlines_sse2(const char* from, const char* to);
#endif
#ifdef GRIDSUM_HAVE_AVX512
scan_result scan_blocks_avx512(const char* text, const char* end, int32_t* slots, std::size_t room);
int64_t count_newlines_avx512(const char* from, const char* to);
#endif
#ifdef GRIDSUM_HAVE_AVX2
scan_result scan_blocks_avx2(const char* text, const char* end, int32_t* slots, std::size_t room);
int64_t count_newlines_avx2(const char* from, const char* to);
#endif
#ifdef GRIDSUM_HAVE_NEON
scan_result scan_blocks_neon(const char* text, const char* end, int32_t* slots, std::size_t room);
int64_t count_newlines_neon(const char* from, const char* to);
#endif

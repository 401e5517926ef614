#include "matrix_text/block_scanner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "matrix_text/matrix_reader.h"
#include "number_texts.h"
#include "test_support.h"

namespace {

// Random elements of every form the reader takes: each whitespace, either sign, leading zeros,
// one to sixteen digits and more, the range's ends; and now and then, if `faults`, one past it.
std::string random_elements(std::mt19937& random, std::size_t length, bool faults) {
  const std::string spaces = " \t\n\v\f\r";
  std::string text;
  while (text.size() < length) {
    const int run = random() % 16 == 0 ? 70 : 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < run; ++i) text += spaces[random() % spaces.size()];
    const unsigned sign = random() % 4;
    if (sign == 1) text += '-';
    if (sign == 2) text += '+';
    if (random() % 8 == 0) text.append(random() % 20, '0');
    const unsigned form = random() % 16;
    if (form == 0) {
      text += sign == 1 ? "2147483648" : "2147483647";
    } else if (form == 1 && faults && random() % 8 == 0) {
      text += random() % 2 == 0 ? "2147483648" : "12345678901";
    } else {
      text += std::to_string((random() >> 1) >> (random() % 31));
    }
  }
  return text;
}

// The tests that read through a reader, on each path, with what their readers use made once.
class block_scanners_in_a_reader : public on_each_kernel {
 protected:
  // Reads the text's elements in runs of assorted lengths until the first read that fails.
  outcome read_all(const std::string& text, std::size_t capacity,
                   const block_scanner& scanner = kernels<block_scanner>().current()) {
    matrix_reader reader(file_.holding(text), room_.region(), capacity, scanner);
    outcome got{{}, read_status::ok, 0};
    for (std::size_t run = 1;; run = run * 3 % 97) {
      int64_t read = 0;
      got.status = reader.read_integers(slots_.data(), static_cast<int64_t>(run), read);
      got.values.insert(got.values.end(), slots_.data(), slots_.data() + read);
      if (got.status != read_status::ok) break;
    }
    got.line = reader.line();
    return got;
  }

  // A buffer of one byte leaves every element to the careful way: the reference.
  outcome read_carefully(const std::string& text) {
    return read_all(text, 1, block_scanner_named("words"));
  }

 private:
  memory_file file_;
  reader_room room_;
  guarded_slots slots_{97};
};

INSTANTIATE_TEST_SUITE_P(each_kernel, block_scanners_in_a_reader, testing::ValuesIn(every_kernel()),
                         kernel_name);

constexpr std::size_t small_capacity = 4096;

// Where a block or a buffer of `small_capacity` begins or ends, and around.
std::vector<std::size_t> offsets_at_the_edges() {
  std::vector<std::size_t> offsets;
  for (const std::size_t edge : {std::size_t{16}, std::size_t{64}, small_capacity}) {
    for (std::size_t offset = edge - 16; offset <= edge + 16; ++offset) offsets.push_back(offset);
  }
  return offsets;
}

// Each kernel reads what the careful way reads, with a byte that stops it, or a sign, at every
// offset around the edges of a block and of a buffer.
TEST_P(block_scanners_in_a_reader, read_as_the_careful_way_with_a_stop_at_every_edge) {
  std::mt19937 random(11);
  const std::string base = random_elements(random, small_capacity + 200, false);
  ASSERT_EQ(read_carefully(base).status, read_status::end_of_file);
  for (const std::size_t offset : offsets_at_the_edges()) {
    for (const char stop : {'x', ':', '/', '\0', '-', '+', ' '}) {
      std::string text = base;
      text[offset] = stop;
      SCOPED_TRACE(offset);
      SCOPED_TRACE(static_cast<int>(stop));
      EXPECT_EQ(read_all(text, small_capacity), read_carefully(text));
    }
  }
}

// Each kernel reads what the careful way reads with any byte at all in place of one of the text's,
// at offsets across a block's edge that hold digits, signs and whitespace: a scanner takes as
// whitespace, sign or digit exactly the bytes the careful way does.
TEST_P(block_scanners_in_a_reader, read_as_the_careful_way_with_every_byte_in_place) {
  std::mt19937 random(5);
  const std::string base = random_elements(random, 300, false);
  for (std::size_t offset = 48; offset <= 80; ++offset) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string text = base;
      text[offset] = static_cast<char>(byte);
      EXPECT_EQ(read_all(text, small_capacity), read_carefully(text))
          << "at " << offset << ", byte " << byte;
    }
  }
}

// Many random texts, read with the default buffer and one of a prime size.
TEST_P(block_scanners_in_a_reader, read_random_texts_as_the_careful_way) {
  std::mt19937 random(7);
  int stopped = 0;
  for (int round = 0; round < 40; ++round) {
    const std::string text = random_elements(random, 1 + random() % 20000, true);
    const outcome expected = read_carefully(text);
    if (expected.status != read_status::end_of_file) ++stopped;
    for (const std::size_t capacity : {std::size_t{4093}, matrix_reader::default_capacity}) {
      EXPECT_EQ(read_all(text, capacity), expected) << "round " << round;
    }
  }
  // Some texts hold a value out of range, and some don't.
  EXPECT_GT(stopped, 0);
  EXPECT_LT(stopped, 40);
}

// A whole buffer of one-digit elements read in one run. The first is read the careful way and
// ends on the last byte of the first block, so the scanner's blocks begin at multiples of 64
// from the buffer's start, and the last one begins at the sentinel: it reads to the end of the
// room after the buffer.
// The reader's own mapping, as the tool has it.
TEST_P(block_scanners_in_a_reader, read_whole_buffers_to_their_last_byte) {
  std::string text(63, ' ');
  text += '1';
  while (text.size() < 2 * matrix_reader::default_capacity) text += " 1";
  const auto count = static_cast<int64_t>(std::count(text.begin(), text.end(), '1'));
  const int fd = memory_fd(text);
  matrix_reader reader(fd, matrix_reader::default_capacity);
  std::vector<int32_t> slots(static_cast<std::size_t>(count) + 1, 0);
  int64_t read = 0;
  EXPECT_EQ(reader.read_integers(slots.data(), count + 1, read), read_status::end_of_file);
  EXPECT_EQ(read, count);
  EXPECT_EQ(std::count(slots.begin(), slots.end(), 1), count);
  close(fd);
}

// Each scanner takes common numbers itself, up to the room given, and stops right after the
// last one's last digit; what stands at the end of its text is left.
TEST(block_scanners, take_the_common_numbers_themselves) {
  std::string numbers;
  std::vector<int32_t> expected;
  for (int i = 0; i < 40; ++i) {
    expected.push_back((i % 3 == 0 ? -1 : 1) * i * 7919);
    numbers += (i % 4 == 0 ? "\n" : " ") + std::to_string(expected.back());
  }
  // The room around the text that a scanner may read, and the sentinel at its end.
  const std::string buffer =
      std::string(scan_room_before, ' ') + numbers + '\0' + std::string(scan_room_after, '\0');
  const char* text = buffer.data() + scan_room_before;
  const char* end = text + numbers.size();
  for (const block_scanner& scanner : kernels<block_scanner>().available()) {
    SCOPED_TRACE(scanner.name);
    // Every room from one to more than a batch of four holds, in slots that end at a page that
    // can't be touched: a store past the room faults.
    for (std::size_t room = 1; room <= 30; ++room) {
      guarded_slots slots(room);
      const scan_result scanned = scanner.scan(text, end, slots.data(), room);
      EXPECT_EQ(scanned.count, room);
      if (scanned.count != room) continue;
      EXPECT_EQ(std::vector<int32_t>(slots.data(), slots.data() + room),
                std::vector<int32_t>(expected.begin(), expected.begin() + room));
      const std::string last = std::to_string(expected[room - 1]);
      EXPECT_EQ(std::string(scanned.rest - last.size(), scanned.rest), last);
      EXPECT_TRUE(scanned.rest == end || *scanned.rest == ' ' || *scanned.rest == '\n');
    }
    // The last number, which reaches the sentinel, may go on after a refill.
    guarded_slots slots(expected.size());
    const scan_result scanned = scanner.scan(text, end, slots.data(), expected.size());
    EXPECT_LT(scanned.count, expected.size());
    EXPECT_GE(scanned.count, expected.size() / 2);
  }
}

// A number written with leading zeros, however many, is the scanner's own to take: one scan
// call over thousands of them, of every length to fifty digits and both ends of the range among
// them, takes every number it lists. A scanner that left them to the careful way would list the
// numbers ahead once for each, and take none of them.
TEST(block_scanners, take_numbers_with_leading_zeros_themselves) {
  std::mt19937 random(13);
  std::string numbers;
  std::vector<int32_t> expected;
  for (int i = 0; i < 3000; ++i) {
    const int32_t value = i % 97 == 0  ? (i % 2 == 0 ? INT32_MIN : INT32_MAX)
                          : i % 3 == 0 ? static_cast<int32_t>(random() % 199999) - 99999
                                       : static_cast<int32_t>(random());
    const std::string magnitude = std::to_string(value < 0 ? -int64_t{value} : int64_t{value});
    const std::string sign = value < 0 ? "-" : random() % 4 == 0 ? "+" : "";
    numbers += (i % 8 == 0 ? "\n" : " ") + sign + std::string(random() % 41, '0') + magnitude;
    expected.push_back(value);
  }
  numbers += '\n';
  const std::string buffer =
      std::string(scan_room_before, ' ') + numbers + '\0' + std::string(scan_room_after, '\0');
  const char* text = buffer.data() + scan_room_before;
  for (const block_scanner& scanner : kernels<block_scanner>().available()) {
    // The word scanner leaves any number of more than ten digits to the careful way.
    if (scanner.name == "words") continue;
    SCOPED_TRACE(scanner.name);
    guarded_slots slots(expected.size());
    const scan_result scanned =
        scanner.scan(text, text + numbers.size(), slots.data(), expected.size());
    ASSERT_EQ(scanned.count, expected.size());
    EXPECT_EQ(std::vector<int32_t>(slots.data(), slots.data() + expected.size()), expected);
  }
}

#if GRIDSUM_HAVE_AVX512
// Every reader test runs each scanner the machine offers; where AVX-512's is built, this says
// whether it ran here, and holds the reader to it where it can.
TEST(block_scanners, the_avx512_scanner_reads_where_the_machine_has_it) {
  if (std::ranges::find(reader_kernels(), "avx512") == reader_kernels().end()) {
    GTEST_SKIP() << "this machine has not every subset of AVX-512 the scanner is built with, or "
                    "its system doesn't save their registers: the AVX-512 scanner isn't tested";
  }
  EXPECT_EQ(kernels<block_scanner>().current().name, "avx512");
}
#endif

TEST(block_scanners, count_newlines_at_every_alignment_and_length) {
  std::string text(300, 'a');
  std::mt19937 random(3);
  for (char& c : text) c = random() % 3 == 0 ? '\n' : static_cast<char>(random());
  // More newlines in one place than a byte counts.
  const std::string lines(20000, '\n');
  for (const block_scanner& scanner : kernels<block_scanner>().available()) {
    SCOPED_TRACE(scanner.name);
    for (std::size_t from = 0; from < 40; ++from) {
      // The first length that fails, from each start.
      for (std::size_t to = from; to <= text.size(); ++to) {
        const int64_t counted = scanner.count_newlines(text.data() + from, text.data() + to);
        const auto expected = std::count(text.begin() + from, text.begin() + to, '\n');
        EXPECT_EQ(counted, expected) << from << " to " << to;
        if (counted != expected) break;
      }
    }
    EXPECT_EQ(scanner.count_newlines(lines.data() + 1, lines.data() + lines.size()),
              static_cast<int64_t>(lines.size()) - 1);
  }
}

TEST(block_scanners, the_word_scanner_is_always_there_and_last) {
  const std::span<const std::string_view> names = reader_kernels();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "words");
  EXPECT_FALSE(choose_reader_kernel("no such kernel"));
}

}  // namespace

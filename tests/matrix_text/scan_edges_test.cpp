// The reader on every kernel, on texts of thousands of numbers, against values worked out apart
// from it: a number of every kind on both sides of each edge the reading carries state across
// (a block, a batch of numbers, a buffer refill, a call's last element, the switch between two
// inputs read in step), and long realistic texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "matrix_text/block_scanner.h"
#include "matrix_text/matrix_reader.h"
#include "number_texts.h"
#include "test_support.h"

namespace {

// Asked for one more than the numbers, a reader takes them all and meets the end, or stops at
// the first that doesn't fit.
outcome expected_outcome(const std::vector<number>& numbers) {
  expected_values expected = values_read(numbers);
  return {std::move(expected.values),
          expected.out_of_range ? read_status::out_of_range : read_status::end_of_file};
}

std::string joined(const std::vector<number>& numbers, const std::vector<std::string>& separators) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    length += separators[i].size() + numbers[i].text.size();
  }
  std::string text;
  text.reserve(length + 1);
  for (std::size_t i = 0; i < numbers.size(); ++i)
    text.append(separators[i]).append(numbers[i].text);
  return text;
}

// The most numbers a text here holds.
constexpr std::size_t most_numbers = 1 << 15;

// The failures the current test has met so far.
int failures() {
  return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// Each test on each path, with what its readers use made once, for the first input and the
// second: the tests read hundreds of thousands of texts.
class scan_edges : public on_each_kernel {
 protected:
  // Slots that end at a page that can't be touched.
  int32_t* slots_for(int input, std::size_t count) { return slots_[input].last(count); }

  // Reads `text` in calls of the lengths `runs` (the last repeated) until one fails, each call
  // into slots that end, where its room does, at a page that can't be touched.
  outcome read_in_runs(const std::string& text, std::size_t capacity, std::size_t numbers,
                       const std::vector<std::size_t>& runs) {
    matrix_reader reader(files_[0].holding(text), rooms_[0].region(), capacity);
    outcome got{{}, read_status::ok};
    for (std::size_t call = 0; got.status == read_status::ok && got.values.size() <= numbers;
         ++call) {
      const std::size_t run =
          std::min(runs[std::min(call, runs.size() - 1)], numbers + 1 - got.values.size());
      int32_t* const slots = slots_for(0, run);
      int64_t read = 0;
      got.status = reader.read_integers(slots, static_cast<int64_t>(run), read);
      EXPECT_LE(read, static_cast<int64_t>(run));
      got.values.insert(got.values.end(), slots, slots + read);
    }
    return got;
  }

  // Reads two texts in step, as the tool reads its two files, and checks each input's values
  // and which one stopped the reading.
  void expect_read_in_step(const std::string& first_text, const std::vector<number>& first_numbers,
                           const std::string& second_text,
                           const std::vector<number>& second_numbers, std::size_t capacity) {
    const outcome first_expected = expected_outcome(first_numbers);
    const outcome second_expected = expected_outcome(second_numbers);
    const std::size_t count = std::max(first_numbers.size(), second_numbers.size()) + 1;
    // The first's failure counts on a tie.
    const bool first_fails = first_expected.values.size() <= second_expected.values.size();
    const std::size_t positions =
        std::min(first_expected.values.size(), second_expected.values.size());

    matrix_reader first(files_[0].holding(first_text), rooms_[0].region(), capacity);
    matrix_reader second(files_[1].holding(second_text), rooms_[1].region(), capacity);
    int32_t* const first_slots = slots_for(0, count);
    int32_t* const second_slots = slots_for(1, count);
    int64_t read = 0;
    const matrix_reader* failed = nullptr;
    const read_status status = read_integers_in_step(first, first_slots, second, second_slots,
                                                     static_cast<int64_t>(count), read, failed);
    ASSERT_EQ(static_cast<std::size_t>(read), positions);
    EXPECT_EQ(failed, first_fails ? &first : &second);
    EXPECT_EQ(status, first_fails ? first_expected.status : second_expected.status);
    const auto prefix = [&](const std::vector<int32_t>& values) {
      return std::vector<int32_t>(values.begin(), values.begin() + static_cast<long>(positions));
    };
    EXPECT_EQ(std::vector<int32_t>(first_slots, first_slots + positions),
              prefix(first_expected.values));
    EXPECT_EQ(std::vector<int32_t>(second_slots, second_slots + positions),
              prefix(second_expected.values));
  }

 private:
  guarded_slots slots_[2]{guarded_slots(most_numbers), guarded_slots(most_numbers)};
  memory_file files_[2];
  reader_room rooms_[2];
};

INSTANTIATE_TEST_SUITE_P(each_kernel, scan_edges, testing::ValuesIn(every_kernel()), kernel_name);

// Where the number under test ends: every byte of the last block of the first batch of numbers
// that a block scanner converts together and of the first block of the next (the batch ends at
// byte 576 in each text here), around a buffer's end, and around a read call's last element.
constexpr std::size_t first_end = 512;
constexpr std::size_t last_end = 640;
// A buffer that ends among them, past the batch's end, and one that holds each whole text.
constexpr std::size_t short_capacity = 600;
constexpr std::size_t whole_capacity = 4096;

// `kind` ending at byte `end` of a text of one-digit numbers, with more of them after it, or
// none: the end of the input.
struct placed_number {
  std::string text;
  std::vector<number> numbers;
  std::size_t index;  // of the number under test
};

placed_number place(const number& kind, std::size_t end, bool at_end) {
  placed_number placed;
  const std::size_t before = end + 1 - kind.text.size();
  placed.text.assign(before, ' ');
  for (std::size_t i = 1; i + 1 < before; i += 2) {
    placed.text[i] = '1';
    placed.numbers.push_back({"1", 1});
  }
  placed.index = placed.numbers.size();
  placed.text += kind.text;
  placed.numbers.push_back(kind);
  if (!at_end) {
    for (int i = 0; i < 300; ++i) {
      placed.text += " 1";
      placed.numbers.push_back({"1", 1});
    }
    placed.text += '\n';
  }
  return placed;
}

// Calls `check` for every kind of number ending at every byte from first_end to last_end, with
// more text after it or none; a kind that fails is reported at the first place it fails.
template <typename check_function>
void for_every_placement(check_function check) {
  for (const number& kind : every_kind_of_number()) {
    bool failed = false;
    for (std::size_t end = first_end; end < last_end && !failed; ++end) {
      for (const bool at_end : {false, true}) {
        const int before = failures();
        check(place(kind, end, at_end));
        if (failures() != before) {
          ADD_FAILURE() << kind.text << " ending at byte " << end
                        << (at_end ? ", the last of the input" : "");
          failed = true;
          break;
        }
      }
    }
  }
}

// Reads `text` with the current kernel's scanner alone, asked for all its numbers at once, and
// reads what it leaves the plain way before it goes on: the reader's loop, with no buffer to
// refill.
outcome scan_whole(const std::string& text, std::size_t numbers, int32_t* const slots) {
  const std::string buffer =
      std::string(scan_room_before, ' ') + text + '\0' + std::string(scan_room_after, '\0');
  const char* p = buffer.data() + scan_room_before;
  const char* const end = p + text.size();
  std::size_t done = 0;
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  for (;;) {
    const scan_result scanned =
        kernels<block_scanner>().current().scan(p, end, slots + done, numbers + 1 - done);
    done += scanned.count;
    p = scanned.rest;
    while (space(*p)) ++p;
    if (p == end) return {std::vector<int32_t>(slots, slots + done), read_status::end_of_file};
    const char* token = p;
    if (*p == '-' || *p == '+') ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == token) return {std::vector<int32_t>(slots, slots + done), read_status::not_integer};
    const std::optional<int32_t> value = value_of(std::string_view(token, p - token));
    if (!value) return {std::vector<int32_t>(slots, slots + done), read_status::out_of_range};
    slots[done++] = *value;
  }
}

TEST_P(scan_edges, a_number_of_every_kind_across_blocks_and_batches) {
  for_every_placement([&](const placed_number& placed) {
    EXPECT_EQ(
        scan_whole(placed.text, placed.numbers.size(), slots_for(0, placed.numbers.size() + 1)),
        expected_outcome(placed.numbers));
  });
}

// A group of numbers converted together (four, or eight with AVX2): a scanner that judges its
// groups tries each one the way the group before needed. A number of every kind at every place
// in the group after one that needed the short way or the full one, and in that group itself.
TEST_P(scan_edges, a_number_of_every_kind_after_a_group_of_longer_numbers) {
  const std::vector<number> kinds = every_kind_of_number();
  for (const std::string_view longer : {"-1234567", "12345678"}) {
    for (const number& kind : kinds) {
      for (std::size_t lead = 40; lead < 48; ++lead) {
        for (std::size_t gap = 0; gap < 8; ++gap) {
          std::vector<number> numbers(lead, number{"1", 1});
          numbers.push_back({std::string(longer), value_of(longer)});
          numbers.insert(numbers.end(), gap, number{"1", 1});
          numbers.push_back(kind);
          numbers.insert(numbers.end(), 40, number{"1", 1});
          const std::string text = joined(numbers, std::vector<std::string>(numbers.size(), " "));
          EXPECT_EQ(scan_whole(text, numbers.size(), slots_for(0, numbers.size() + 1)),
                    expected_outcome(numbers))
              << longer << ", then " << gap << " ones, then " << kind.text << " after " << lead;
        }
      }
    }
  }
}

TEST_P(scan_edges, a_number_of_every_kind_across_a_refill) {
  for_every_placement([&](const placed_number& placed) {
    EXPECT_EQ(read_in_runs(placed.text, short_capacity, placed.numbers.size(),
                           {placed.numbers.size() + 1}),
              expected_outcome(placed.numbers));
  });
}

// A call that ends right before the number, or right after it, as the tool's calls end at the
// end of each chunk of elements.
TEST_P(scan_edges, a_number_of_every_kind_across_the_end_of_a_call) {
  for_every_placement([&](const placed_number& placed) {
    const outcome expected = expected_outcome(placed.numbers);
    for (const std::size_t split : {placed.index, placed.index + 1}) {
      EXPECT_EQ(read_in_runs(placed.text, whole_capacity, placed.numbers.size(),
                             {split, placed.numbers.size() + 1}),
                expected);
    }
  });
}

// In the first input, where its buffer ends and the second is read up to it; in the second,
// where the first's buffer makes the second's read end.
TEST_P(scan_edges, a_number_of_every_kind_across_the_switch_between_inputs) {
  for_every_placement([&](const placed_number& placed) {
    std::vector<number> ones(placed.numbers.size(), number{"1", 1});
    std::string ones_text;
    for (std::size_t i = 0; i < ones.size(); ++i) ones_text += "1 ";
    expect_read_in_step(placed.text, placed.numbers, ones_text, ones, short_capacity);
    expect_read_in_step(ones_text, ones, placed.text, placed.numbers, short_capacity);
  });
}

// Runs of four numbers and more of 16 to 30 digits, which a conversion of four at a time meets
// together, at every alignment to a block: those that fit only by their leading zeros and those
// that don't fit but whose last sixteen digits would.
TEST_P(scan_edges, runs_of_long_numbers) {
  for (std::size_t digits = 16; digits <= 30; ++digits) {
    for (const std::string& magnitude :
         {std::string(digits - 1, '0') + "7", "1" + std::string(digits - 2, '0') + "7"}) {
      for (const std::size_t run : {4, 5, 8}) {
        for (std::size_t shift = 0; shift < 64; ++shift) {
          std::vector<number> numbers(shift / 2 + 40, number{"1", 1});
          std::string text(shift % 2 + 1, ' ');
          for (std::size_t i = 0; i < numbers.size(); ++i) text += "1 ";
          for (std::size_t i = 0; i < run; ++i) {
            const std::string signed_text = (i % 2 == 0 ? "" : "-") + magnitude;
            numbers.push_back({signed_text, value_of(signed_text)});
            text += signed_text + " ";
          }
          EXPECT_EQ(read_in_runs(text, matrix_reader::default_capacity, numbers.size(),
                                 {numbers.size() + 1}),
                    expected_outcome(numbers))
              << magnitude << " x" << run << " after " << shift;
        }
      }
    }
  }
}

struct realistic_text {
  std::string text;
  std::vector<number> numbers;
};

// Thousands of realistic numbers; if `one_out_of_range`, one that doesn't fit in the second half.
realistic_text realistic(std::mt19937& random, std::size_t count, unsigned long_per_mille,
                         bool one_out_of_range) {
  realistic_text made;
  std::vector<std::string> separators;
  made.numbers.reserve(count);
  separators.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    made.numbers.push_back(realistic_number(random, long_per_mille, false));
    separators.push_back(realistic_separator(random));
  }
  if (one_out_of_range) {
    number unfit = realistic_number(random, 1000, true);
    while (unfit.value) unfit = realistic_number(random, 1000, true);
    made.numbers[count / 2 + random() % (count / 2)] = std::move(unfit);
  }
  made.text = joined(made.numbers, separators);
  if (random() % 2 == 0) made.text += '\n';
  return made;
}

// Each scanner, asked for every number of a long realistic text at once, takes what the text
// says: many texts, most of them with long numbers so rare that one may stand alone among the
// hundreds of short ones that a scanner converts together, some where one in eight is long.
TEST_P(scan_edges, each_scanner_on_realistic_texts) {
  const unsigned long_per_mille[] = {2, 3, 4, 6, 8, 16, 64, 128};
  for (unsigned seed = 0; seed < 1000; ++seed) {
    std::mt19937 random(seed);
    const std::size_t count = 2000 + random() % 18000;
    const realistic_text made = realistic(random, count, long_per_mille[seed % 8], seed % 2 == 1);
    EXPECT_EQ(scan_whole(made.text, count, slots_for(0, count + 1)), expected_outcome(made.numbers))
        << "seed " << seed;
  }
}

// Every kernel reads long realistic texts as the careful way does and as their numbers say: two
// texts in step, as the tool reads them, and, for some, with a buffer of another size and in
// calls of random lengths.
TEST_P(scan_edges, the_reader_on_realistic_texts) {
  const unsigned long_per_mille[] = {2, 3, 4, 6, 8, 16, 64, 128};
  for (unsigned seed = 0; seed < 1000; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed + 1000);
    const std::size_t count = 2000 + random() % 18000;
    const unsigned per_mille = long_per_mille[seed % 8];
    const realistic_text made = realistic(random, count, per_mille, seed % 2 == 1);
    const realistic_text other =
        realistic(random, count - 100 + random() % 200, per_mille, seed % 4 == 3);
    const outcome expected = expected_outcome(made.numbers);
    std::vector<std::size_t> runs;
    for (int i = 0; i < 50; ++i) runs.push_back(1 + random() % 700);
    // The careful way, a byte to a buffer, on the path that is the reference.
    if (seed < 8 && kernel() == "words") {
      EXPECT_EQ(read_in_runs(made.text, 1, count, {count + 1}), expected) << "the careful way";
    }
    expect_read_in_step(made.text, made.numbers, other.text, other.numbers,
                        matrix_reader::default_capacity);
    if (seed < 50) {
      EXPECT_EQ(read_in_runs(made.text, 4093, count, runs), expected);
      expect_read_in_step(made.text, made.numbers, other.text, other.numbers, 4093);
    }
  }
}

}  // namespace

/*
 * Makes number texts with the values they should read as, and joins them into matrix texts, so
 * that tests can hold a reader against results worked out apart from it. Both number makers get
 * each expected value from value_of, and values_read cuts a list of them at the first that doesn't
 * fit. The rest picks a reader kernel for a scope, finds a scanner by name and names parameterized
 * tests.
 */
#include "number_texts.h"

#include <cctype>
#include <charconv>
#include <limits>

// Takes an optional sign and then digits; other characters aren't checked. Leading zeros go first,
// so that the length test counts only digits that matter: "-0002147483648" fits, "2147483648"
// doesn't.
std::optional<int32_t> value_of(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // Ten digits can't overflow the 64-bit sum below.
  if (text.size() > 10) return std::nullopt;
  uint64_t magnitude = 0;
  for (const char c : text) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  if (magnitude > uint64_t{INT32_MAX} + (negative ? 1 : 0)) return std::nullopt;
  const int64_t value =
      negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return static_cast<int32_t>(value);
}

// For each length from 1 to 30, six texts: counting digits, zeros before a 7, and the edge. From
// ten digits on, the edge is 2147483648 behind zeros, which fits only with a minus.
std::vector<number> every_kind_of_number() {
  std::vector<number> kinds;
  for (std::size_t digits = 1; digits <= 30; ++digits) {
    std::string plain;
    for (std::size_t i = 0; i < digits; ++i) plain += static_cast<char>('1' + i % 10 % 9);
    const std::string zeros = std::string(digits - 1, '0') + "7";
    const std::string edge =
        digits >= 10 ? std::string(digits - 10, '0') + "2147483648" : std::string(digits, '9');
    for (const std::string& text :
         {plain, "-" + plain, "+" + zeros, "-" + zeros, edge, "-" + edge}) {
      kinds.push_back({text, value_of(text)});
    }
  }
  return kinds;
}

// About long_per_mille in a thousand take one of the longer forms; the others lie from -1000 to
// 1000. Only with out_of_range can the value be empty, and even then just for kinds 98 and 99, so
// a caller that needs an unfit number has to draw repeatedly.
number realistic_number(std::mt19937& random, unsigned long_per_mille, bool out_of_range) {
  const auto below = [&](uint32_t bound) { return static_cast<uint32_t>(random() % bound); };
  const char* signs[] = {"", "-", "+"};
  std::string text;
  const uint32_t kind = below(1000) < long_per_mille ? below(100) : 100;
  if (kind == 100) {
    text = std::to_string(static_cast<int>(below(2001)) - 1000);
  } else if (kind < 70 || (kind >= 98 && !out_of_range)) {
    text = std::to_string(static_cast<int32_t>(random()));
  } else if (kind < 90) {
    text = signs[below(3)] + std::string(1 + below(20), '0') + std::to_string(below(100000));
  } else if (kind < 98) {
    // 11 to 30 digits that fit, the first of them zeros.
    const std::string digits = std::to_string(random() >> 1);
    // The digits number at most ten and the total at least 11, so the count of zeros stays
    // positive.
    text = signs[below(3)] + std::string(11 + below(20) - digits.size(), '0') + digits;
  } else {
    // 10 to 30 digits that don't fit.
    const uint32_t length = 10 + below(21);
    text = signs[below(3)];
    if (length == 10) {
      // Starts one past the magnitude of the lowest int32_t, so no sign makes it fit, and stays
      // within ten digits.
      text += std::to_string(uint64_t{2147483649} + below(2000000000));
    } else {
      // A first digit other than zero keeps value_of from stripping the number down to one that
      // fits.
      text += static_cast<char>('1' + below(9));
      for (uint32_t i = 1; i < length; ++i) text += static_cast<char>('0' + below(10));
    }
  }
  // Worked out before the return moves the text away.
  const std::optional<int32_t> value = value_of(text);
  return {std::move(text), value};
}

std::string realistic_separator(std::mt19937& random) {
  const uint32_t kind = static_cast<uint32_t>(random() % 100);
  if (kind < 85) return " ";
  if (kind < 92) return "\n";
  if (kind < 95) return "\r\n";
  if (kind < 97) return "\t";
  return std::string(1 + random() % 70, ' ') + "\n\t";
}

expected_values values_read(const std::vector<number>& numbers) {
  expected_values expected{{}, false};
  for (const number& n : numbers) {
    if (!n.value) {
      expected.out_of_range = true;
      break;
    }
    expected.values.push_back(*n.value);
  }
  return expected;
}

std::string matrix_text(matrix_dims dims, const element_function& element,
                        const separator_function& after) {
  std::string text = std::to_string(dims.rows) + "x" + std::to_string(dims.cols) + "\n";
  // Widened before multiplying, so that large dimensions don't overflow int32_t.
  const int64_t count = int64_t{dims.rows} * dims.cols;
  // A sign and every digit of the widest element.
  char digits[std::numeric_limits<int32_t>::digits10 + 2];
  for (int64_t i = 0; i < count; ++i) {
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, element(i));
    if (error != std::errc()) ADD_FAILURE() << "element " << i << " doesn't fit its digits";
    text.append(digits, end);
    if (after) {
      text += after(i);
    } else {
      // Without a separator function, a space follows each element, also the last of a row: "2 4 6
      // \n".
      text += (i + 1) % dims.cols == 0 ? " \n" : " ";
    }
  }
  return text;
}

std::string matrix_text(matrix_dims dims, const std::vector<int32_t>& elements,
                        const separator_function& after) {
  return matrix_text(
      dims, [&](int64_t i) { return elements[static_cast<std::size_t>(i)]; }, after);
}

void PrintTo(const outcome& o, std::ostream* os) {
  *os << o.values.size() << " values, status " << static_cast<int>(o.status);
  if (!o.values.empty()) *os << ", last " << o.values.back();
  if (o.line != 0) *os << ", line " << o.line;
}

reading_by::reading_by(std::string_view name) { EXPECT_TRUE(choose_reader_kernel(name)) << name; }

// Goes back to the first kernel listed, not to the one chosen before.
reading_by::~reading_by() { choose_reader_kernel(reader_kernels().front()); }

const block_scanner& block_scanner_named(std::string_view name) {
  for (const block_scanner& scanner : kernels<block_scanner>().available()) {
    if (scanner.name == name) return scanner;
  }
  ADD_FAILURE() << "no scanner " << name << " here";
  // The test has failed by now, but the caller still needs a scanner to refer to.
  return kernels<block_scanner>().available().back();
}

std::vector<std::string> every_kernel() {
  std::vector<std::string> names;
  for (const std::string_view name : reader_kernels()) names.emplace_back(name);
  return names;
}

// GoogleTest accepts only letters, digits and underscores in these names.
std::string kernel_name(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
  return name;
}

reader_room::reader_room(std::size_t most_capacity)
    : bytes_(matrix_reader::region_length(most_capacity)) {}

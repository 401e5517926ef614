#include "text_words.h"

int64_t count_newlines_by_words(const char* from, const char* to) {
  int64_t count = 0;
  // A byte of `sums` gains one per newline in its place; 31 words keep every byte below 256.
  while (to - from >= static_cast<std::ptrdiff_t>(sizeof(uint64_t))) {
    uint64_t sums = 0;
    for (int words = 0; words < 31 && to - from >= static_cast<std::ptrdiff_t>(sizeof(uint64_t));
         ++words, from += sizeof(uint64_t)) {
      const uint64_t zeros = load_word(from) ^ every_byte('\n');
      // 0x80 in each byte that is zero, exactly: no borrow crosses a byte.
      const uint64_t low = every_byte(0x7f);
      sums += ~(((zeros & low) + low) | zeros | low) >> 7;
    }
    count += static_cast<int64_t>((sums * every_byte(1)) >> 56);
  }
  for (; from != to; ++from) count += *from == '\n';
  return count;
}

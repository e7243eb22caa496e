// Writes a deterministic windows-1251 text of Cyrillic lines with CR LF line ends:
// make_sample SIZE_MIB FILE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Strings words together into lines with a fixed-seed generator until exactly the asked number of
// bytes is written, so a smaller sample is a prefix of a larger one.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_sample SIZE_MIB FILE\n");
    return 2;
  }
  // The shift turns MiB into bytes: 64 gives 67,108,864. Text that is not a number gives 0, hence
  // an empty file.
  const std::uint64_t size = std::strtoull(argv[1], nullptr, 10) << 20;
  // Words in windows-1251: "привет", "мир", "файл", "кодировка", "текст", "Москва", ...
  const std::vector<std::string> words = {
      "\xEF\xF0\xE8\xE2\xE5\xF2",
      "\xEC\xE8\xF0",
      "\xF4\xE0\xE9\xEB",
      "\xEA\xEE\xE4\xE8\xF0\xEE\xE2\xEA\xE0",
      "\xF2\xE5\xEA\xF1\xF2",
      "\xCC\xEE\xF1\xEA\xE2\xE0",
      "\xE8",
      "\xE2",
      "\xED\xE5",
      "\xF1\xF2\xF0\xEE\xEA\xE0",
      "\xD1\xE0\xED\xEA\xF2-\xCF\xE5\xF2\xE5\xF0\xE1\xF3\xF0\xE3",
      "\xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE0",
      "\xE4\xE0\xED\xED\xFB\xE5",
      "\xEE\xF8\xE8\xE1\xEA\xE0",
      "2026",
      "\xB8\xEB\xEA\xE0",
      "\xFD\xF2\xEE",
      "\xE1\xFB\xF1\xF2\xF0\xEE,",
      "\xF7\xF2\xEE\xE1\xFB."};
  std::FILE* out = std::fopen(argv[2], "wb");
  if (!out) return 1;
  std::uint64_t state = 0x9E3779B97F4A7C15ULL, written = 0;
  std::string line;
  while (written < size) {
    line.clear();
    // 4 to 15 words, drawn from the state the previous line left.
    int n = 4 + static_cast<int>(state % 12);
    for (int i = 0; i < n; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      if (i) line += ' ';
      // The high bits choose the word, because the low bits of a generator modulo 2^64 repeat
      // after short periods.
      line += words[(state >> 33) % words.size()];
    }
    line += "\r\n";
    // The last line is cut to fit, perhaps inside a word or between CR and LF, but no character
    // splits: each is one byte.
    if (written + line.size() > size) line.resize(size - written);
    std::fwrite(line.data(), 1, line.size(), out);
    written += line.size();
  }
  // Closing flushes what is still buffered, so a failure there must reach the exit code.
  return std::fclose(out) == 0 ? 0 : 1;
}

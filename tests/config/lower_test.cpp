#include "config/lower.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/config.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

using namespace std::string_literals;

TEST(UnicodeLower, FoldsByTheFullMappingWithFinalSigma) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Mask", "mask"},
      {"Ключ", "ключ"},
      {"ЁЖИК", "ёжик"},
      {"ΌΣΟΣ", "όσος"},
      {"Σ", "σ"},
      {"ΣA", "σa"},
      {"AΣB", "aσb"},
      {"A.Σ", "a.ς"},                        // a full stop is case-ignorable
      {"A\u0301Σ\u0301", "a\u0301ς\u0301"},  // so are combining marks, on both sides
      {"A\0Σ"s, "a\0σ"s},                    // a NUL is a character like any other
      {"Ключ\0К"s, "ключ\0к"s},
      {"İ", "i\u0307"},
      {"\u212A", "k"},  // Kelvin sign
      {"ǅ", "ǆ"},
      {"ẞ", "ß"},
      {"𐐀", "𐐨"},
      {"Z\xFF\xD0", "z\xFF\xD0"},          // bytes that are not UTF-8 stay
      {"\xED\xA0\x80Z", "\xED\xA0\x80z"},  // so does a lone surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(text::unicode_lower(c.in), c.out) << c.in;
}

// Locales with a single-byte charset, built for the test since a system seldom
// has them; keys must fold there exactly as under UTF-8.
class SingleByteLocale : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() { locales_ = std::make_unique<TempDir>(); }
  static void TearDownTestSuite() { locales_.reset(); }

  void SetUp() override {
    std::string name = "ru_RU."s + GetParam();
    if (!testing::exists(*locales_ / name)) {
      std::string command =
          "localedef -i ru_RU -f "s + GetParam() + " " + (*locales_ / name) + " >/dev/null 2>&1";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    ::setenv("LOCPATH", locales_->path().c_str(), 1);
    ASSERT_NE(std::setlocale(LC_ALL, name.c_str()), nullptr);
  }
  void TearDown() override {
    std::setlocale(LC_ALL, "C.UTF-8");
    ::unsetenv("LOCPATH");
  }

  // UTF-8 text in the locale's charset, as a user's editor would save it there.
  static std::string local(const std::string& utf8) {
    std::string command = "printf %s '" + utf8 + "' | iconv -f UTF-8 -t " + GetParam();
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
    return out;
  }

  static std::unique_ptr<TempDir> locales_;
};
std::unique_ptr<TempDir> SingleByteLocale::locales_;

TEST_P(SingleByteLocale, NonAsciiKeysReadExpandAndStayApart) {
  testing::BuildDir dir;
  write_file(dir / "velmora.ini", local("[x]\n"
                                        "Ключ = 1\n"
                                        "r = %(ключ)s\n"
                                        "г = 1\n"
                                        "У = 2\n"));
  config::Config config(dir / "velmora");
  config.load();
  auto x = config["x"];
  EXPECT_EQ(x.get("r"), "1");
  EXPECT_EQ(x.get("КЛЮЧ"), "1");
  EXPECT_EQ(x.get("г"), "1");
  EXPECT_EQ(x.get("у"), "2");
}

TEST_P(SingleByteLocale, AStoredNonAsciiKeyIsSavedAndReadBack) {
  testing::BuildDir dir;
  config::Config config(dir / "velmora");
  config["files_converter"].set("Маска", "*.log");
  config.save();
  EXPECT_NE(read_file(dir / "velmora.ini").find(local("маска = *.log\n")), std::string::npos);
  config::Config again(dir / "velmora");
  again.load();
  EXPECT_EQ(again["files_converter"].get("МАСКА"), "*.log");
  EXPECT_EQ(again.to_string(), config.to_string());
}

INSTANTIATE_TEST_SUITE_P(Charsets, SingleByteLocale, ::testing::Values("KOI8-R", "CP1251"));

}  // namespace
}  // namespace velmora

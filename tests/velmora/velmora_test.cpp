/*
 * Checks the engine's encoding lists, its text conversion and its file reading against small files
 * in temporary folders. The EncodingLists tests cover the settings path: a comma-separated value
 * is parsed into names, and the engine exposes the resulting lists. The ConvertText tests share a
 * fixture and run mostly from tables of cases. They set two policies side by side: convert_text
 * replaces what it cannot map and counts it, while read_text throws an Error that gives the byte
 * offset.
 */
#include "velmora/velmora.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace velmora {
namespace {

using velmora::testing::TempDir;
using velmora::testing::write_file;

// Nothing is loaded or set in the config, so both lists must fall back to the built-in constants.
TEST(EncodingLists, DefaultsGiveTheClassConstants) {
  TempDir dir;
  config::Config config(dir / "velmora");
  Velmora engine(config, dir / "velmora.log");
  EXPECT_EQ(engine.text_encodings, Velmora::default_text_encodings);
  EXPECT_EQ(engine.file_encodings, Velmora::default_file_encodings);
  EXPECT_EQ(engine.log_file, dir / "velmora.log");
  EXPECT_EQ(Velmora::get_version(), "Velmora v3.1.0");
}

// Commas alone separate names: the space inside "ISO 8859-5" survives, while blanks around a name
// are trimmed, including the non-ASCII U+00A0 and U+3000. Empty items vanish, but duplicates and
// order are kept.
TEST(EncodingLists, Parsing) {
  struct Case {
    std::string value;
    std::vector<std::string> names;
  } cases[] = {
      {" UTF-8 ,,windows-1251,\tkoi8-r , ", {"UTF-8", "windows-1251", "koi8-r"}},
      {" , ,, ", {}},
      {"", {}},
      {"cp866, cp866", {"cp866", "cp866"}},
      {"\u00a0ISO 8859-5\u3000", {"ISO 8859-5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_encoding_list(c.value), c.names) << c.value;
}

TEST(EncodingLists, ReadOnceFromTheSettingsAndTheSectionStaysLive) {
  velmora::testing::BuildDir dir;
  // The config is given the path without its ".ini" ending. A value of just "," counts as set, so
  // it yields an empty list and not the defaults.
  write_file(dir / "velmora.ini", "[velmora]\ntext_encodings = koi8-r,,\nfile_encodings = ,\n");
  config::Config config(dir / "velmora");
  config.load();
  Velmora engine(config, dir / "velmora.log");
  EXPECT_EQ(engine.text_encodings, std::vector<std::string>{"koi8-r"});
  EXPECT_TRUE(engine.file_encodings.empty());
  // Set after the engine was built, yet visible through engine.config: the engine must share the
  // section and not hold a copy.
  config["velmora"].set("big_file_size", "7");
  EXPECT_EQ(engine.config.get("big_file_size"), "7");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

class ConvertText : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialized in declaration order, and both config and
  // engine take paths from it. It is also destroyed last.
  TempDir dir;
  config::Config config{dir / "velmora"};
  Velmora engine{config, dir / "velmora.log"};
};

// The text is encoded with `from`, and those bytes are then decoded with `to`. "И" is D0 98 in
// UTF-8; windows-1251 has no character at 98, so one U+FFFD appears. Going back, that U+FFFD is
// encoded as "?", which leaves D0 without its second byte and makes another U+FFFD: two losses. A
// "?" already in the text is not a loss.
TEST_F(ConvertText, FollowsTheCodecRules) {
  struct Case {
    const char* from;
    const char* to;
    std::u32string text, result;
    unsigned long long replaced;  // "?" written, and U+FFFD put in, by the two steps
  } cases[] = {
      {"windows-1251", "UTF-8", U"РџСЂРёРІРµС‚", U"Привет", 0},
      {"UTF-8", "windows-1251", U"Привет", U"РџСЂРёРІРµС‚", 0},
      {"UTF-8", "windows-1251", U"Иван", U"Р\uFFFDРІР°РЅ", 1},
      {"windows-1251", "UTF-8", U"Р\uFFFDРІР°РЅ", U"\uFFFD?ван", 2},
      {"koi8-r", "UTF-8", U"\u20AC", U"?", 1},
      {"windows-1251", "UTF-8", U"\u20AC", U"\uFFFD", 1},
      {"UTF-8", "UTF-8 (BOM)", U"\uFEFFa", U"a", 0},
      {"UTF-8", "UTF-8 (BOM)", U"\uFEFF\uFEFFa", U"\uFEFFa", 0},
      {"UTF-8", "UTF-8", U"\uFEFFa", U"\uFEFFa", 0},
      {"UTF-8", "ISO 8859-5", U"Ж\r\n", U"\u0430\u0096\r\n", 0},
      {"UTF-8", "UTF-8", U"a\xD800\U0001F600", U"a?\U0001F600", 1},
      {"windows-1251", "UTF-8", U"?", U"?", 0},
      {"windows-1251", "UTF-8", U"", U"", 0},
  };
  for (const auto& c : cases) {
    Losses losses;
    EXPECT_EQ(engine.convert_text(c.from, c.to, c.text, &losses), c.result)
        << c.from << "->" << c.to;
    EXPECT_EQ(losses.total(), c.replaced) << c.from << "->" << c.to;
  }
}

TEST_F(ConvertText, UnknownNamesFail) {
  // The BOM name is valid as a target, as the table above shows, but not as a source; the next
  // line shows that its case matters too.
  EXPECT_THROW(engine.convert_text("UTF-8 (BOM)", "UTF-8", U"a"), Error);
  EXPECT_THROW(engine.convert_text("UTF-8", "utf-8 (bom)", U"a"), Error);
  EXPECT_THROW(engine.convert_text("koi9", "UTF-8", U"a"), Error);
}

// All three bytes must stand at the very start. A path that is not a readable regular file throws,
// so it cannot be mistaken for a file without a BOM.
TEST_F(ConvertText, FileHasBom) {
  struct Case {
    std::string bytes;
    bool bom;
  } cases[] = {{"\xEF\xBB\xBF", true},
               {"\xEF\xBB", false},
               {"", false},
               {"\xEF\xBB\xBFxyz", true},
               {"x\xEF\xBB\xBF", false}};
  for (const auto& c : cases) {
    write_file(dir / "f", c.bytes);
    EXPECT_EQ(engine.file_has_bom(dir / "f"), c.bom);
  }
  EXPECT_THROW(engine.file_has_bom(dir / "missing"), Error);
  EXPECT_THROW(engine.file_has_bom(dir.path()), Error);
  ::mkfifo((dir / "fifo").c_str(), 0600);  // opening it for reading would wait for a writer
  EXPECT_THROW(engine.file_has_bom(dir / "fifo"), Error);
}

TEST_F(ConvertText, ReadTextIsStrictAndKeepsLineEnds) {
  struct Case {
    std::string name, bytes, encoding;
    bool bom_aware;
    // Counts characters, not bytes: with 2, the six bytes of "ЖЖЖ" give "ЖЖ".
    std::size_t max;
    std::u32string text;  // or, when error is set, the expected failure
    // A part of the message is enough. Offsets are in bytes from the start of the file, a dropped
    // BOM included, and point at the start of the bad sequence: "ab", D0, "(" fails at 2, not at
    // 3.
    std::string error;
  } cases[] = {
      {"crlf_and_cr_kept", "a\r\nb\rc", "UTF-8", false, 100, U"a\r\nb\rc", ""},
      {"bom_kept_by_plain_utf8", "\xEF\xBB\xBFx", "UTF-8", false, 100, U"\uFEFFx", ""},
      {"bom_as_windows_1251", "\xEF\xBB\xBF", "windows-1251", false, 100, U"п»ї", ""},
      {"bom_dropped_once", "\xEF\xBB\xBF\xEF\xBB\xBFx", "UTF-8 (BOM)", true, 100, U"\uFEFFx", ""},
      {"bom_aware_without_bom", "\xD0\x96", "UTF-8 (BOM)", true, 100, U"Ж", ""},
      {"cut_in_characters", "\xD0\x96\xD0\x96\xD0\x96", "UTF-8", false, 2, U"ЖЖ", ""},
      {"bad_byte_past_the_cut", "ab\xFF", "UTF-8", false, 2, U"ab", ""},
      {"koi8_r", "\xF0\xD2\xC9", "koi8-r", false, 100, U"При", ""},
      {"utf16_by_iconv", std::string("a\0\r\0", 4), "UTF-16LE", false, 100, U"a\r", ""},
      {"bad_utf8", "ab\xD0(", "UTF-8", false, 100, U"",
       "в кодировке UTF-8: недопустимая последовательность байтов по смещению 2"},
      {"cut_utf8_at_the_end", "ab\xD0", "UTF-8", false, 100, U"", "по смещению 2"},
      {"surrogate_is_ill_formed", "\xED\xA0\x80", "UTF-8", false, 100, U"", "по смещению 0"},
      {"windows_1251_0x98", "x\x98", "windows-1251", false, 100, U"", "по смещению 1"},
      {"bad_utf16_tail", std::string("a\0b", 3), "UTF-16LE", false, 100, U"", "по смещению 2"},
      {"offset_after_bom", "\xEF\xBB\xBF\xFF", "UTF-8 (BOM)", true, 100, U"", "по смещению 3"},
      {"pseudo_name_unresolved", "x", "UTF-8 (BOM)", false, 100, U"",
       "Неизвестная кодировка: UTF-8 (BOM)"},
  };
  for (const auto& c : cases) {
    write_file(dir / "f", c.bytes);
    if (c.error.empty()) {
      EXPECT_EQ(engine.read_text(dir / "f", c.encoding, c.bom_aware, c.max), c.text) << c.name;
      continue;
    }
    // Caught by hand because EXPECT_THROW would not check the message. ADD_FAILURE is not fatal,
    // so the remaining cases still run.
    try {
      engine.read_text(dir / "f", c.encoding, c.bom_aware, c.max);
      ADD_FAILURE() << c.name << " did not fail";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
  // Longer than one read: the cut counts characters across pieces, and a bad byte
  // far beyond it is never looked at.
  std::string big;
  for (int i = 0; i < 1500000; ++i) big += "\xD0\x96";
  write_file(dir / "f", big + "\xFF");
  // 1048576 two-byte characters end at byte 2097152, well before the bad byte at 3000000.
  std::u32string text = engine.read_text(dir / "f", "UTF-8", false, 1048576);
  EXPECT_EQ(text.size(), 1048576u);
  EXPECT_EQ(text.back(), U'Ж');
  // The same with one-byte characters: the cut now falls at byte 1048576, and the bad byte is at
  // 2000000.
  write_file(dir / "f", std::string(2000000, 'a') + "\xFF");
  EXPECT_EQ(engine.read_text(dir / "f", "UTF-8", false, 1048576).size(), 1048576u);
  EXPECT_THROW(engine.read_text(dir / "missing", "UTF-8", false, 10), Error);
  ::mkfifo((dir / "fifo").c_str(), 0600);
  EXPECT_THROW(engine.read_text(dir / "fifo", "UTF-8", false, 10), Error);
}

}  // namespace
}  // namespace velmora

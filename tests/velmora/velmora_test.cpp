#include "velmora/velmora.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmora {
namespace {

using velmora::testing::TempDir;
using velmora::testing::write_file;

TEST(EncodingLists, DefaultsGiveTheClassConstants) {
  TempDir dir;
  config::Config config(dir / "velmora");
  Velmora engine(config, dir / "velmora.log");
  EXPECT_EQ(engine.text_encodings, Velmora::default_text_encodings);
  EXPECT_EQ(engine.file_encodings, Velmora::default_file_encodings);
  EXPECT_EQ(engine.log_file, dir / "velmora.log");
  EXPECT_EQ(Velmora::get_version(), "Velmora v3.1.0");
}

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
  TempDir dir;
  write_file(dir / "velmora.ini", "[velmora]\ntext_encodings = koi8-r,,\nfile_encodings = ,\n");
  config::Config config(dir / "velmora");
  config.load();
  Velmora engine(config, dir / "velmora.log");
  EXPECT_EQ(engine.text_encodings, std::vector<std::string>{"koi8-r"});
  EXPECT_TRUE(engine.file_encodings.empty());
  config["velmora"].set("big_file_size", "7");
  EXPECT_EQ(engine.config.get("big_file_size"), "7");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

class ConvertText : public ::testing::Test {
 protected:
  TempDir dir;
  config::Config config{dir / "velmora"};
  Velmora engine{config, dir / "velmora.log"};
};

TEST_F(ConvertText, FollowsTheCodecRules) {
  struct Case {
    const char* from;
    const char* to;
    std::u32string text, result;
  } cases[] = {
      {"windows-1251", "UTF-8", U"РџСЂРёРІРµС‚", U"Привет"},
      {"UTF-8", "windows-1251", U"Привет", U"РџСЂРёРІРµС‚"},
      {"UTF-8", "windows-1251", U"Иван", U"Р\uFFFDРІР°РЅ"},
      {"windows-1251", "UTF-8", U"Р\uFFFDРІР°РЅ", U"\uFFFD?ван"},
      {"koi8-r", "UTF-8", U"\u20AC", U"?"},
      {"windows-1251", "UTF-8", U"\u20AC", U"\uFFFD"},
      {"UTF-8", "UTF-8 (BOM)", U"\uFEFFa", U"a"},
      {"UTF-8", "UTF-8 (BOM)", U"\uFEFF\uFEFFa", U"\uFEFFa"},
      {"UTF-8", "UTF-8", U"\uFEFFa", U"\uFEFFa"},
      {"UTF-8", "ISO 8859-5", U"Ж\r\n", U"\u0430\u0096\r\n"},
      {"UTF-8", "UTF-8", U"a\xD800\U0001F600", U"a?\U0001F600"},
      {"windows-1251", "UTF-8", U"", U""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine.convert_text(c.from, c.to, c.text), c.result) << c.from << "->" << c.to;
}

TEST_F(ConvertText, UnknownNamesFail) {
  EXPECT_THROW(engine.convert_text("UTF-8 (BOM)", "UTF-8", U"a"), Error);
  EXPECT_THROW(engine.convert_text("UTF-8", "utf-8 (bom)", U"a"), Error);
  EXPECT_THROW(engine.convert_text("koi9", "UTF-8", U"a"), Error);
}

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
}

}  // namespace
}  // namespace velmora

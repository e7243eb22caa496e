#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "support/temp_dir.h"
#include "velmora/codec.h"
#include "velmora/velmora.h"

namespace velmora::codec {
namespace {

// Bytes of a UTF-8 text in one charset, and back.
std::string bytes_in(std::string_view charset, std::string_view utf8) {
  Transcoder t(make_decoder("UTF-8"), make_encoder(charset));
  Bytes out;
  t.transcode(utf8, out, true);
  return std::string(out.view());
}
std::string text_of(std::string_view charset, std::string_view bytes) {
  Bytes out;
  make_decoder(charset)->decode(bytes, out, true);
  return std::string(out.view());
}

struct Case {
  const char* text;
  const char* charset;
  const char* language;  // empty: more than one language fits so short a text
};

// One per charset and language; capitals and short texts too. An answer is
// right when it gives the text back: koi8-u reads Russian as koi8-r does.
const Case cases[] = {
    {"Съешь же ещё этих мягких французских булок, да выпей чаю.", "windows-1251", "ru"},
    {"Съешь же ещё этих мягких французских булок, да выпей чаю.", "koi8-r", "ru"},
    {"Съешь же ещё этих мягких французских булок, да выпей чаю.", "cp866", "ru"},
    {"Съешь же ещё этих мягких французских булок, да выпей чаю.", "ISO 8859-5", "ru"},
    {"Съешь же ещё этих мягких французских булок, да выпей чаю.", "mac-cyrillic", "ru"},
    {"ВНИМАНИЕ! ПРОХОД ЗАКРЫТ НА РЕМОНТ", "koi8-r", "ru"},
    {"ВНИМАНИЕ! ПРОХОД ЗАКРЫТ НА РЕМОНТ", "windows-1251", "ru"},
    {"ВНИМАНИЕ! ПРОХОД ЗАКРЫТ НА РЕМОНТ", "cp866", "ru"},
    {"Привет, мир", "windows-1251", ""},
    {"Привет, мир", "koi8-r", ""},
    {"Чуєш їх, доцю, га? Кумедна ж ти, прощайся без ґольфів!", "koi8-u", "uk"},
    {"Чуєш їх, доцю, га? Кумедна ж ти, прощайся без ґольфів!", "windows-1251", "uk"},
    {"Я ўсё магу зрабіць, і гэта праўда, хлопча.", "windows-1251", "be"},
    {"Я ўсё магу зрабіць, і гэта праўда, хлопча.", "ISO 8859-5", "be"},
    {"Ах, чудна българска земьо, полюшвай цъфтящи жита.", "windows-1251", "bg"},
    {"Ах, чудна българска земьо, полюшвай цъфтящи жита.", "ISO 8859-5", "bg"},
    {"Љубазни фењерџија чађавог лица хоће да ми покаже штос.", "windows-1251", "sr"},
    {"Љубазни фењерџија чађавог лица хоће да ми покаже штос.", "mac-cyrillic", "sr"},
};

TEST(Detect, PlacesEachCharsetAndLanguage) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.charset) + ": " + c.text);
    std::string bytes = bytes_in(c.charset, c.text);
    Detection d = detect(bytes);
    EXPECT_EQ(text_of(d.name, bytes), c.text) << d.name;
    EXPECT_TRUE(d.confident);
    if (*c.language) {
      EXPECT_EQ(d.language, c.language);
    }
    ASSERT_FALSE(d.ranked.empty());
    EXPECT_EQ(d.ranked.front().name, d.name);
  }
}

TEST(Detect, AnswersTheKindOfInput) {
  struct Kind {
    std::string bytes;
    const char* name;
    bool binary;
  };
  const Kind kinds[] = {
      {"", "ASCII", false},
      {"Hello, world!\n", "ASCII", false},
      {"Привет, мир", "UTF-8", false},
      {"\xEF\xBB\xBFПривет", "UTF-8 (BOM)", false},
      {std::string("\xFF\xFE\x1F\x04", 4), "UTF-16", false},
      {std::string("PK\x03\x04\0\0abc", 9), "", true},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x0E\x0F abc", "", true},
      // UTF-8 cut in the middle of a character (the first MiB of a file).
      {"Привет, мир\xD0", "UTF-8", false},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.bytes);
    Detection d = detect(k.bytes);
    EXPECT_EQ(d.name, k.name);
    EXPECT_EQ(d.binary, k.binary);
    EXPECT_EQ(d.confident, !k.binary);
  }
}

TEST(Detect, StaysCalmOnOddInput) {
  std::mt19937 rng(11);
  std::string random(4096, '\0');
  for (char& c : random) c = static_cast<char>(0x80 + rng() % 0x80);
  const std::string odd[] = {
      "\xE0",
      random,
      // Two charsets in one file.
      bytes_in("windows-1251", "Первая строка\n") + bytes_in("koi8-r", "Вторая строка\n"),
      std::string(200000, '\xE0'),
  };
  for (const auto& bytes : odd) {
    Detection d = detect(bytes);
    EXPECT_FALSE(d.binary);
    EXPECT_GE(d.confidence, 0.0);
    EXPECT_LE(d.confidence, 1.0);
  }
  EXPECT_FALSE(detect(random).confident);
}

// A text garbled by convert_text-like steps: each pair encodes with the first
// charset and decodes with the second.
std::u32string garble(std::u32string text, std::initializer_list<RepairStep> steps) {
  for (const auto& s : steps) {
    Bytes pivot;
    Transcoder t(make_decoder("UTF-8"), make_encoder(s.enc_from));
    Bytes bytes;
    t.transcode(to_pivot(text), bytes, true);
    make_decoder(s.enc_to)->decode(bytes.view(), pivot, true);
    text = from_pivot(pivot.view());
  }
  return text;
}

TEST(Repair, UndoesOneAndTwoWrongReadings) {
  // Garbling loses nothing here: no step meets a byte that its charset leaves undefined.
  const std::u32string text = U"Привет, как дела у тебя сегодня? Пишите в ответ.";
  struct Chain {
    std::initializer_list<RepairStep> garbled;
    std::size_t steps;
  };
  const Chain chains[] = {
      {{{"UTF-8", "windows-1251"}}, 1},
      {{{"windows-1251", "koi8-r"}}, 1},
      {{{"cp866", "windows-1251"}}, 1},
      {{{"koi8-r", "cp866"}}, 1},
      {{{"UTF-8", "windows-1251"}, {"UTF-8", "windows-1251"}}, 2},
      {{{"windows-1251", "koi8-r"}, {"UTF-8", "windows-1251"}}, 2},
      {{{"UTF-8", "koi8-r"}, {"UTF-8", "windows-1251"}}, 2},
  };
  for (const Chain& c : chains) {
    std::u32string g = garble(text, c.garbled);
    SCOPED_TRACE(to_pivot(g));
    ASSERT_EQ(g.find(U'\uFFFD'), std::u32string::npos);
    std::vector<RepairChain> r = repair(g);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(to_pivot(r[0].text), to_pivot(text));
    EXPECT_EQ(r[0].steps.size(), c.steps);
  }
}

TEST(Repair, NamesTheStepsOfTheClassicCase) {
  std::vector<RepairChain> r = repair(U"РџСЂРёРІРµС‚, РјРёСЂ");
  ASSERT_EQ(r[0].steps.size(), 1u);
  EXPECT_EQ(r[0].steps[0].enc_from, "windows-1251");
  EXPECT_EQ(r[0].steps[0].enc_to, "UTF-8");
  EXPECT_EQ(to_pivot(r[0].text), "Привет, мир");
}

TEST(Repair, LeavesReadableTextAlone) {
  for (std::u32string_view t : {U"Привет, мир!", U"ВНИМАНИЕ", U"Hello, world", U"", U"Ёжик"}) {
    std::vector<RepairChain> r = repair(t);
    ASSERT_FALSE(r.empty());
    EXPECT_TRUE(r[0].steps.empty()) << to_pivot(t) << " -> " << to_pivot(r[0].text);
    EXPECT_EQ(r[0].text, t);
  }
}

TEST(ConvertFileAuto, ConvertsFromTheDetectedCharsetOrLeavesTheFileAlone) {
  testing::TempDir dir;
  config::Config config{dir / "velmora"};
  Velmora engine{config, dir / "velmora.log"};
  config["velmora"].set("big_file_size", "16");  // the koi8-r file takes the large-file path
  std::mt19937 rng(3);
  std::string noise(64, '\0');
  for (char& c : noise) c = static_cast<char>(0x80 + rng() % 0x80);
  const std::string text = "Съешь же ещё этих мягких французских булок, да выпей чаю.\n";
  struct Case {
    std::string name, content, expected, record;
  } cases[] = {
      {"koi8.txt", bytes_in("koi8-r", text), text, "koi8-r → UTF-8\t"},
      {"bom.txt", "\xEF\xBB\xBF" + text, text, "UTF-8 → UTF-8\t"},
      {"noise.txt", noise, noise, "fail\tНе удалось определить кодировку"},
      {"empty.txt", "", "", "ASCII → UTF-8\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / c.name, c.content);
    Result r = engine.convert_file_auto("UTF-8", dir / c.name, false, "",
                                        [](const std::string&) { return true; });
    EXPECT_EQ(r.success, c.expected != c.content || c.content.empty());
    EXPECT_EQ(testing::read_file(dir / c.name), c.expected);
    EXPECT_NE(testing::read_file(dir / "velmora.log").find(c.record), std::string::npos);
  }
  // A FIFO is refused before it is read, which would wait for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  Result r = engine.convert_file_auto("UTF-8", dir / "fifo", false, "", nullptr);
  EXPECT_FALSE(r.success);
}

}  // namespace
}  // namespace velmora::codec

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <thread>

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

TEST(Detect, GivesTheSameVerdictHoweverTheBytesComeInPieces) {
  const std::string texts[] = {
      bytes_in("windows-1251", "Съешь же ещё этих мягких французских булок"),
      "Съешь же ещё этих мягких французских булок",
      "\xEF\xBB\xBFПривет",
      std::string("\xFF\xFE\x1F\x04\x00", 5),
      "plain ASCII\n",
      "Привет\xD0",
      std::string("ab\0cd", 5),
  };
  for (const auto& bytes : texts) {
    const Detection whole = detect(bytes);
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      SCOPED_TRACE(bytes + " cut at " + std::to_string(cut));
      Detector d;
      d.feed(std::string_view(bytes).substr(0, cut));
      d.feed(std::string_view(bytes).substr(cut));
      const Detection piece = d.finish();
      EXPECT_EQ(piece.name, whole.name);
      EXPECT_EQ(piece.binary, whole.binary);
      EXPECT_EQ(piece.confidence, whole.confidence);
    }
  }
}

TEST(Detect, JudgesUtf8OnEveryByteAndStopsEarlyOtherwise) {
  // Megabytes of valid UTF-8 and one byte that is not, far from the start.
  std::string text;
  while (text.size() < (3 << 20)) text += "Съешь же ещё этих мягких французских булок. ";
  // Whole and valid, it is UTF-8 outright; with the bad byte it is weighed
  // against the single-byte charsets, however far that byte lies.
  EXPECT_EQ(detect(text).name, "UTF-8");
  EXPECT_EQ(detect(text).ranked.size(), 1u);
  EXPECT_GT(detect(text + "\xFF").ranked.size(), 1u);
  // Plainly windows-1251: detection is sure long before the end.
  const std::string cp1251 = bytes_in("windows-1251", text);
  Detector d;
  std::size_t fed = 0;
  while (fed < cp1251.size() && d.feed(std::string_view(cp1251).substr(fed, 4096))) fed += 4096;
  EXPECT_LT(fed, cp1251.size() / 4);
  EXPECT_EQ(d.finish().name, "windows-1251");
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

// How a byte that the wrong charset leaves undefined reaches the text: as the
// C1 control of its code (as browsers read it), as "?", as U+FFFD, or not at all.
enum class Arrival { c1, question, replacement, dropped };
std::u32string misread(std::u32string_view text, std::string_view right, std::string_view wrong,
                       Arrival arrival) {
  // Bytes of `text` in `right`, read one at a time with `wrong`.
  std::string bytes = bytes_in(right, to_pivot(text));
  std::u32string out;
  for (unsigned char b : bytes) {
    std::u32string c = from_pivot(text_of(wrong, std::string(1, static_cast<char>(b))));
    // ISO 8859-1 reads 80..9F as C1 controls, and so do browsers the bytes that
    // windows-1251 and windows-1252 leave undefined.
    const bool undefined = c == U"\uFFFD" || (wrong == "ISO-8859-1" && b >= 0x80 && b < 0xA0);
    if (!undefined) {
      out += c;
      continue;
    }
    switch (arrival) {
      case Arrival::c1:
        out += static_cast<char32_t>(b);
        break;
      case Arrival::question:
        out += U'?';
        break;
      case Arrival::replacement:
        out += U'\uFFFD';
        break;
      case Arrival::dropped:
        break;
    }
  }
  return out;
}

TEST(Repair, UndoesEachCommonGarblingInEveryFormTheLostByteTakes) {
  // «И» is D0 98 in UTF-8, and windows-1251 leaves 98 undefined; «Ш» is 98 in
  // cp866. Each text also in capitals.
  struct Case {
    const char32_t* text;
    std::initializer_list<std::pair<const char*, const char*>> garbling;  // right, wrong
    std::initializer_list<Arrival> arrivals;
    std::vector<std::string> steps;
    bool in_capitals = true;
  };
  const std::initializer_list<Arrival> all = {Arrival::c1, Arrival::question, Arrival::replacement,
                                              Arrival::dropped};
  const Case cases[] = {
      {U"Иван Иванович пишет письмо", {{"UTF-8", "windows-1251"}}, all, {"windows-1251", "UTF-8"}},
      {U"Привет, как дела у тебя сегодня?",
       {{"UTF-8", "windows-1252"}},
       {Arrival::c1},
       {"windows-1252", "UTF-8"}},
      {U"Привет, как дела у тебя сегодня?",
       {{"UTF-8", "ISO-8859-1"}},
       {Arrival::c1},
       {"ISO-8859-1", "UTF-8"}},
      {U"Привет, как дела у тебя сегодня?",
       {{"windows-1251", "windows-1252"}},
       {Arrival::c1},
       {"windows-1252", "windows-1251"}},
      {U"Привет, как дела у тебя сегодня?",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::c1},
       {"windows-1252", "windows-1251"}},
      // cp866's «Ш» is 98: a lost byte between two letters or at the start of a
      // word is put back as the one letter that fits, at a word's end where it
      // reads clearly better than a question mark; dropped, nothing shows where
      // it was.
      {U"Наша каша хороша, а ваша лучше",
       {{"cp866", "windows-1251"}},
       {Arrival::c1, Arrival::question, Arrival::replacement},
       {"windows-1251", "cp866"}},
      {U"Шла Саша по шоссе (Шуя, Шарья)",
       {{"cp866", "windows-1251"}},
       {Arrival::c1, Arrival::question, Arrival::replacement},
       {"windows-1251", "cp866"}},
      {U"Где ваш дом? Лош код, кеш файлов",
       {{"cp866", "windows-1251"}},
       {Arrival::c1, Arrival::question, Arrival::replacement},
       {"windows-1251", "cp866"}},
      // Dropped, a capital «Ш» goes back into a word of capitals where a word the
      // language writes needs it («ВА» → «ВАШ»), and so do the letters
      // windows-1252 leaves undefined («наем» → «нађем»).
      {U"Где ваш файл: шаблон и шрифт, ваше окно",
       {{"cp866", "windows-1251"}},
       {Arrival::dropped},
       {"windows-1251", "cp866"}},
      // A form of the vocabulary alone («лучшие») whose 4-grams the sources'
      // words price high goes back as well, its 4-grams all the vocabulary's.
      {U"См. лучшие практики для ваших пакетов",
       {{"cp866", "windows-1251"}},
       {Arrival::dropped},
       {"windows-1251", "cp866"}},
      {U"Не могу да нађем између њих",
       {{"windows-1251", "windows-1252"}},
       {Arrival::dropped},
       {"windows-1252", "windows-1251"}},
      // Words are known by a hash of their letters: a piece of a word that with
      // a letter put in matches one by chance, and reads far worse by the
      // language's 4-grams, stays as it is («МЕДЛЕНН», not «МЕДЛШЕНН»).
      {U"медленн",
       {{"cp866", "windows-1251"}},
       all,
       {"windows-1251", "cp866"}},
      // A capital lost first in a word goes back where a sentence begins and
      // in a name, though the word is of small letters now.
      {U"Шрифт не найден. Шаблон тоже, а Швеция далеко",
       {{"cp866", "windows-1251"}},
       {Arrival::dropped},
       {"windows-1251", "cp866"}},
      // Two lost from one word go back together where the word needs both,
      // the same letter twice or two of them («управљање»).
      {U"Прошедшее время и вышедший номер журнала",
       {{"cp866", "windows-1251"}},
       {Arrival::dropped},
       {"windows-1251", "cp866"}},
      {U"Програм за управљање датотекама и прочишћавања меморије",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::dropped},
       {"windows-1252", "windows-1251"}},
      // A word the lists lack that lost two such letters takes them back one
      // after the other, by its 4-grams.
      {U"Програм за отцепљивање датотекама и прочишћавања меморије",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::dropped},
       {"windows-1252", "windows-1251"}},
      {U"Програм за увећавајуће датотекама и прочишћавања меморије",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::dropped},
       {"windows-1252", "windows-1251"}},
      // Where too few words read as the language's until letters went back
      // («заштиени» is none, «заштићени» is), the words are tried again once
      // they do, by their 4-grams too («разгледаа»).
      {U"Лазаре, заштићени рачунари и разгледања",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::dropped},
       {"windows-1252", "windows-1251"}},
      // Failing the words of the language's texts, the forms of its vocabulary:
      // «домашните» is in no Bulgarian text the model read.
      {U"Децата пишат домашните си работи",
       {{"cp866", "windows-1251"}},
       {Arrival::dropped},
       {"windows-1251", "cp866"}},
      // A word no list holds either way («РЕИЛИ»: the lists lack «решили») takes
      // the letter where its 4-grams read clearly better with it.
      {U"Если вы решили выйти из программы, нажмите клавишу Esc и напишите команду выхода",
       {{"cp866", "windows-1251"}},
       {Arrival::dropped},
       {"windows-1251", "cp866"}},
      // A smaller lead does where the word as it stands holds a 4-gram no
      // word of the language holds and the letter takes it away («ПРАИ» of
      // «ОПРАИВАТЬСЯ»); not so small that a word the 4-grams merely lack
      // takes one («теву» of «СЕТЕВУЮ»).
      {U"Сервер будет опрашиваться клиентом каждую минуту",
       {{"cp866", "windows-1251"}},
       {Arrival::dropped},
       {"windows-1251", "cp866"}},
      {U"Задает сетевую службу для обоих записей",
       {{"cp866", "windows-1251"}},
       {Arrival::dropped},
       {"windows-1251", "cp866"}},
      // The words decide where the letters around a "?" cannot: a question after
      // a word the language writes, a link's query between two words.
      {U"Да изтрия ли изтеглените пакетни файлове? Лош код",
       {{"cp866", "windows-1251"}},
       {Arrival::c1, Arrival::question, Arrival::replacement},
       {"windows-1251", "cp866"}},
      // After an apostrophe inside a word comes a vowel with a «й» in it: «стати»
      // is a word, but not the piece of «запам'ятали» after the apostrophe.
      {U"Ви запам'ятали своє ім'я, і воно з'явиться тут",
       {{"UTF-8", "windows-1252"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"}},
      // A rare word the 4-grams decide: the vocabulary's forms know «бска» where
      // technical text has none, and «бяка» neither holds.
      {U"Нормален интервал на всички нива, сорбска азбука",
       {{"UTF-8", "windows-1252"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"}},
      // In capitals «Ё» is lost as «А» and «Н» are; the lists write «стерли»,
      // and «РАВНА» stays (no «РАВЁН» for «равен»).
      {U"Мы стёрли всё, она равна нулю",
       {{"UTF-8", "windows-1252"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"}},
      // A form of the text's own language's vocabulary goes before a word that
      // another language's texts hold once: «ДИВАН», which Russian technical
      // text never writes, not the Ukrainian «ДИВНА».
      {U"Мама купила новый диван в гостиную",
       {{"UTF-8", "windows-1252"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"}},
      // A text's last word may be cut where the text ends: read as a word's
      // beginning, «ДАНН» (of «ДАННЫХ») rather than the word «ДАНА».
      {U"Ошибка чтения данн",
       {{"UTF-8", "windows-1252"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"}},
      // «я» and «с» alone are both D1 and a lost byte: the next word tells the
      // pronoun by a verb's ending or a particle, the preposition by a plural
      // instrumental or a noun it takes in «-ю»; in Bulgarian «я» follows «да»
      // and «когато».
      {U"Летом я гуляю с друзьями, я не сижу дома, а зимой я ждал с неделю",
       {{"UTF-8", "windows-1252"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"}},
      // Nor does a preposition end a clause or stand before a reflexive verb,
      // and Belarusian writes «з».
      {U"Когда я смеюсь, я прав, а зато я, как всегда, с вами",
       {{"UTF-8", "windows-1252"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"}},
      {U"Гэтага я не ведаў, а ты",
       {{"UTF-8", "windows-1252"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"}},
      // A short text whose lost letters are the ones that mark Russian reads as
      // another language by its letter pairs; the words the holes make tell it
      // again («всжет» is no word, «Бабушка» is a Russian one).
      {U"Бабушка вяжет",
       {{"UTF-8", "windows-1252"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"}},
      {U"Искам да я видя, когато я срещна",
       {{"UTF-8", "windows-1252"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"}},
      // A word no list holds is read by its 4-grams from its first letter on:
      // «Н» starts far more words than «Џ», which the letters after it read as
      // well after («НАКАЧЕН» in capitals).
      {U"Елемент на који је мени накачен",
       {{"UTF-8", "windows-1252"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"}},
      // The lists know a word split at its apostrophe as two pieces; the one
      // after it («ятати» of «пам’ятати», commoner there than «стати» is
      // anywhere) is a word only where an apostrophe stands before it.
      {U"Як стати чарівником? Треба пам’ятати про це",
       {{"UTF-8", "windows-1252"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"}},
      // A word with «Є» is no Belarusian word, whatever its hash matches.
      {U"Дані зареєстрованого користувача",
       {{"UTF-8", "windows-1252"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"}},
      // Where the lost bytes were dropped, a "?" after a lead byte is a
      // question's mark, the byte before it dropped too («ВАСЯ?» comes as
      // «…Ð¡Ð¯?», «ЗАПЛАТА?» as «…Ð?»): the mark stays.
      {U"Это ошибка или заплата? Это ты, Вася? Иди сюда.",
       {{"UTF-8", "windows-1252"}},
       {Arrival::dropped},
       {"windows-1252", "UTF-8"}},
      {U"Иван, ты где? Мы ждём тебя, иди? Или нет.",
       {{"UTF-8", "windows-1251"}},
       {Arrival::dropped},
       {"windows-1251", "UTF-8"}},
      // A short text that its words, some shared with Bulgarian, judge
      // Bulgarian once its holes are filled keeps a form of the Russian
      // vocabulary that filled one («Посвящения», not «Появящения»). (In
      // capitals its last «А», a lost byte, reads as a cut word's «Н».)
      {U"«Благодарности» или «Посвящения», а",
       {{"UTF-8", "windows-1252"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"},
       false},
      // In capitals «А» and «Н» are both lost: the Serbian adjective before a
      // feminine noun ends in «-НА», before a masculine one in «-АН».
      {U"Неисправна дужина и неисправан податак",
       {{"UTF-8", "windows-1252"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"}},
      // ISO 8859-1 reads every byte from 80 to 9F as a C1 control, which a later
      // step turns into "?" or U+FFFD: in windows-1251 these are dashes, quotes,
      // the apostrophe and letters of Serbian. Where they stand tells them, the
      // words tell the letters, and a question's mark stays.
      {U"Датотека „извештај“ није нађена — да ли да затворите прозор?",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::question, Arrival::replacement},
       {"windows-1252", "windows-1251"}},
      {U"Об’єкт пам’яті з’явився знову — «файл» не знайдено",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::question, Arrival::replacement},
       {"windows-1252", "windows-1251"}},
      // Belarusian writes the apostrophe before «е», «ё» and «і» too, where
      // a Serbian letter, which it does not write, could fill the hole.
      {U"Сям’і з’ехаліся ў Сурхандар’інскую вобласць на з’езд",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::question, Arrival::replacement},
       {"windows-1252", "windows-1251"}},
      // A "?" between two words that lists hold is a query's only in a link;
      // elsewhere a letter lost from a word they lack («непрепознатљива»).
      {U"Порука је непрепознатљива, решења нема",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::question, Arrival::replacement},
       {"windows-1252", "windows-1251"}},
      {U"Вътрешните променливи разширяват тази функция",
       {{"cp866", "windows-1251"}},
       {Arrival::c1, Arrival::question, Arrival::replacement},
       {"windows-1251", "cp866"}},
      // Dropped, «Ш» leaves «ВАИ», a word of the lists, but «ВАШИ» is one far
      // commoner; «НА» is commoner than «НАШ» and stays. A text's first word
      // is no piece of one as its last may be.
      {U"Все ваши данные на диске",
       {{"cp866", "windows-1251"}},
       {Arrival::dropped},
       {"windows-1251", "cp866"}},
      {U"Ваши данные на диске",
       {{"cp866", "windows-1251"}},
       {Arrival::dropped},
       {"windows-1251", "cp866"}},
      // cp866 capitals lose «Ш» to "?": at the text's end a word cut after it
      // gets it back («РЕШ» of «РЕШИТЬ»), a question keeps its mark.
      {U"Теперь можно реш",
       {{"cp866", "windows-1251"}},
       {Arrival::question},
       {"windows-1251", "cp866"}},
      {U"Что теперь делать и когда?",
       {{"cp866", "windows-1251"}},
       {Arrival::question},
       {"windows-1251", "cp866"}},
      // A quote that nothing after it could close is a letter lost («њих»).
      {U"Отвори „књигу“, а онда броју њих додај пет",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::question, Arrival::replacement},
       {"windows-1252", "windows-1251"}},
      // A "?" that no quote can be stays («(?)»); a letter keeps the case of
      // the one after it («Пљевља»), also where no word decides.
      {U"Град Пљевља (?) није „књига“ коју читам — зашто?",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::question, Arrival::replacement},
       {"windows-1252", "windows-1251"}},
      // A word's first letter lost is a capital where a sentence begins and in
      // a name («Џорџију», «Џерси»), and a small letter elsewhere («њега»).
      {U"Љубљана је главни град. Њујорк је већи, а ја га волим, њега и Џорџију, Џерси, Јордан.",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::question, Arrival::replacement},
       {"windows-1252", "windows-1251"}},
      {U"Њујорк је велики град. Њега волим.",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::dropped},
       {"windows-1252", "windows-1251"}},
      // A name that the sources hold only where a line begins, as a catalogue
      // of places does, is a name too.
      {U"Градови Џендуба и Џинотега",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::question, Arrival::replacement},
       {"windows-1252", "windows-1251"}},
      // Between a small letter and a capitalised part of a word, the apostrophe
      // of a name, where a letter never stands so.
      {U"Вина из Кот-д’Ор и Кот-д’Армор хороши",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::question, Arrival::replacement},
       {"windows-1252", "windows-1251"},
       false},
      // Dropped, nothing shows where they were: the words want the letters back
      // («Репортирае» is «Репортирање»), and a Ukrainian word that splits into
      // two the lists hold before «є» or «я» its apostrophe («пов’язаний»,
      // «з’явиться», in capitals too). A dash leaves its two blanks, which
      // after a sentence's end are a typist's, and beside signs a column's
      // («x  = 1»).
      {U"Репортирање на грешки и проблеми",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::dropped},
       {"windows-1252", "windows-1251"}},
      {U"Москва — столица России.  Это большой город — и красивый, где x  = 1  + 2",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::dropped},
       {"windows-1252", "windows-1251"}},
      {U"Об’єкт пов’язаний з пам’яттю — він з’явиться знову",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::dropped},
       {"windows-1252", "windows-1251"}},
      // A word whose letters join as the language writes them together
      // («вірять», of «віря», «ірят») lost no apostrophe, though it splits
      // into two the lists hold («вір», «ять»).
      {U"Вони вірять у це",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::c1, Arrival::dropped},
       {"windows-1252", "windows-1251"}},
      // Without its apostrophes a short Ukrainian text reads to the letter
      // pairs as Bulgarian; its «є» tells it.
      {U"Об’єкт пов’язаний з пам’яттю",
       {{"windows-1251", "ISO-8859-1"}},
       {Arrival::dropped},
       {"windows-1252", "windows-1251"}},
      // UTF-8 read as ISO 8859-1 loses every continuation byte from 80 to 9F:
      // «р» to «я», «А» to «П», and both bytes after E2 of a dash. The words
      // tell the letters among sixteen and more, where the dash stands tells
      // it. (Capitals lose most of their letters so: no word is left to tell.)
      {U"Не удалось открыть файл — проверьте путь и права доступа",
       {{"UTF-8", "ISO-8859-1"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"},
       false},
      {U"Не вдалося зберегти файл — диск заповнений",
       {{"UTF-8", "ISO-8859-1"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"},
       false},
      // Words of everyday speech that only the vocabulary holds («разошлись»,
      // «будешь»: the sources are technical text), where the sources' words
      // have no reading.
      {U"Все разошлись по домам поздно вечером.",
       {{"UTF-8", "ISO-8859-1"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"},
       false},
      {U"Дальше будешь жить по-другому",
       {{"UTF-8", "ISO-8859-1"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"},
       false},
      // «№» before a number; a quote before a word whose first letter was lost
      // too, and the word's letters after it.
      {U"Документ № 5 — файл „текст“ не найден",
       {{"UTF-8", "ISO-8859-1"}},
       {Arrival::question, Arrival::replacement, Arrival::dropped},
       {"windows-1252", "UTF-8"},
       false},
      // Beside a Latin letter a "?" stays: a Cyrillic letter would glue two scripts.
      {U"Адрес: ldap://узел/dn?атрибуты?область?фильтр",
       {{"cp866", "windows-1251"}},
       {Arrival::c1, Arrival::question, Arrival::replacement},
       {"windows-1251", "cp866"}},
      {U"Привет, как дела у тебя сегодня?",
       {{"windows-1251", "koi8-r"}},
       {Arrival::c1},
       {"koi8-r", "windows-1251"}},
      {U"Привет, как дела у тебя сегодня?",
       {{"koi8-r", "windows-1251"}},
       {Arrival::c1},
       {"windows-1251", "koi8-r"}},
      {U"Привет, как дела у тебя сегодня?",
       {{"UTF-8", "cp866"}},
       {Arrival::c1},
       {"cp866", "UTF-8"}},
      {U"Иван Иванович пишет письмо",
       {{"UTF-8", "windows-1251"}, {"UTF-8", "windows-1251"}},
       all,
       {"windows-1251", "UTF-8", "windows-1251", "UTF-8"}},
  };
  for (const Case& c : cases) {
    for (bool capitals : {false, true}) {
      if (capitals && !c.in_capitals) continue;
      std::u32string text = c.text;
      if (capitals)
        for (char32_t& ch : text)
          ch = ch >= U'а' && ch <= U'я' ? ch - 0x20 : ch >= U'ѐ' && ch <= U'џ' ? ch - 0x50 : ch;
      for (Arrival arrival : c.arrivals) {
        std::u32string g = text;
        for (const auto& [right, wrong] : c.garbling) g = misread(g, right, wrong, arrival);
        SCOPED_TRACE(to_pivot(g));
        std::vector<RepairChain> r = repair(g);
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(to_pivot(r[0].text), to_pivot(text));
        std::vector<std::string> steps;
        for (const auto& s : r[0].steps) steps.insert(steps.end(), {s.enc_from, s.enc_to});
        EXPECT_EQ(steps, c.steps);
      }
    }
  }
}

TEST(Repair, UndoesKoi8AndWindows1251ReadAsEachOtherInAFewLetters) {
  // Both readings are Cyrillic and their letter pairs plausible; the triples
  // tell them apart. In capitals too, where the wrong reading is in small letters.
  // Short words in small letters come out as capitals, shaped as abbreviations
  // («как дела» as «ЛБЛ ДЕМБ»), which still read far worse than the repair. A
  // lone word the pairs read nearly as well either way is told by being a word
  // («раздел» against «ТБЪДЕМ»).
  for (std::u32string_view text : {U"с именем", U"получение", U"поглед", U"разница", U"как дела",
                                   U"и мир", U"на столе", U"раздел", U"модуль"}) {
    for (bool capitals : {false, true}) {
      std::u32string t(text);
      if (capitals)
        for (char32_t& ch : t) ch = ch >= U'а' && ch <= U'я' ? ch - 0x20 : ch;
      for (auto [right, wrong] :
           {std::pair{"windows-1251", "koi8-r"}, {"koi8-r", "windows-1251"}}) {
        std::u32string g = misread(t, right, wrong, Arrival::c1);
        SCOPED_TRACE(to_pivot(g));
        std::vector<RepairChain> r = repair(g);
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(to_pivot(r[0].text), to_pivot(t));
        ASSERT_EQ(r[0].steps.size(), 1u);
        EXPECT_EQ(r[0].steps[0].enc_from, wrong);
        EXPECT_EQ(r[0].steps[0].enc_to, right);
      }
    }
  }
}

// A text misread once, with the C1 controls as they come, and what repair
// must give back: the text itself.
struct Misreading {
  const char32_t* text;
  const char* right;
  const char* wrong;
};
void expect_undone(std::initializer_list<Misreading> cases) {
  for (const Misreading& c : cases) {
    std::u32string g = misread(c.text, c.right, c.wrong, Arrival::c1);
    SCOPED_TRACE(to_pivot(g));
    std::vector<RepairChain> r = repair(g);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(to_pivot(r[0].text), to_pivot(std::u32string(c.text)));
  }
}

TEST(Repair, UndoesACapitalisedWordThatCameAsASmallLetterBeforeCapitals) {
  // The swap of small letters and capitals turns a capitalised word into a
  // shape that correct text hardly writes («Герм» into «цЕПЛ» or «зЕТН»),
  // even where its letters alone read little better repaired. koi8-r read as
  // ISO 8859-5 makes it too («Гене» as «чХЮХ»), and is undone as that.
  expect_undone({{U"Герм", "windows-1251", "koi8-r"}, {U"Герм", "koi8-r", "windows-1251"},
                 {U"Бур", "windows-1251", "koi8-r"},  {U"Бур", "koi8-r", "windows-1251"},
                 {U"Буга", "windows-1251", "koi8-r"}, {U"Буга", "koi8-r", "windows-1251"},
                 {U"Кемб", "windows-1251", "koi8-r"}, {U"Кемб", "koi8-r", "windows-1251"},
                 {U"Гене", "koi8-r", "ISO-8859-5"},   {U"зна", "koi8-r", "ISO-8859-5"}});
}

TEST(Repair, PutsBackLostLettersAsTheLanguageWritesTheWord) {
  // UTF-8 read as windows-1252 loses the second byte of «А Н Ё Џ Ѝ» and of
  // «с э я ѐ ѝ»: the letters around each hole chose wrongly here (in capitals a
  // word is mostly holes). Known words of the text's language, a word that no
  // language's list holds («ФИНЛАНДСКА»: by its letter 4-grams) and one with too
  // many holes to try every reading («НЕАДНАЗНАЧНАЯ», eight).
  for (std::u32string_view text : {
           U"ОВАА ПРОГРАМА Е БЕСПЛАТНА",
           U"РАЁН І ВОБЛАСЦЬ",
           U"Няма супадзеньняў",
           U"Директорията, която търсите, не съществува",
           U"Десният бутон на мишката",
           U"ЗАГЛАВНАЯ БУКВА",
           U"ДАННЫЕ СОХРАНЕНЫ",
           U"ДАВНЯ ІСТОРІЯ",
           U"ФИНЛАНДСКА АЗБУКА",
           U"НЕАДНАЗНАЧНАЯ ОПЦЫЯ",
           // Words of general text, which the language's vocabulary alone holds.
           U"Боль в суставах и россыпью веснушек",
       }) {
    for (Arrival arrival : {Arrival::question, Arrival::replacement, Arrival::dropped}) {
      std::u32string g = misread(text, "UTF-8", "windows-1252", arrival);
      SCOPED_TRACE(to_pivot(g));
      std::vector<RepairChain> r = repair(g);
      ASSERT_FALSE(r.empty());
      EXPECT_EQ(to_pivot(r[0].text), to_pivot(text));
      ASSERT_EQ(r[0].steps.size(), 1u);
      EXPECT_EQ(r[0].steps[0].enc_from, "windows-1252");
      EXPECT_EQ(r[0].steps[0].enc_to, "UTF-8");
    }
  }
}

TEST(Repair, AnswersAlikeWhateverItRepairedBeforeAndOnAnyThread) {
  // Repair keeps the answers of its word and 4-gram lookups and its buffers for
  // each thread: what it repaired before (a long text among them, whose buffers
  // it lets go of), and a repair running beside it, change nothing.
  std::vector<std::u32string> texts;
  for (std::u32string_view text : {U"ОВАА ПРОГРАМА Е БЕСПЛАТНА", U"НЕАДНАЗНАЧНАЯ ОПЦЫЯ",
                                   U"Десният бутон на мишката", U"Привет, мир"})
    for (Arrival arrival : {Arrival::question, Arrival::replacement, Arrival::dropped})
      texts.push_back(misread(text, "UTF-8", "windows-1252", arrival));
  std::u32string long_text;
  while (long_text.size() < 6000) long_text += U"ДАННЫЕ СОХРАНЕНЫ, ДАВНЯ ІСТОРІЯ. ";
  texts.push_back(misread(long_text, "UTF-8", "windows-1252", Arrival::question));
  auto all = [&texts](bool backwards) {
    std::vector<std::string> out(texts.size());
    for (std::size_t k = 0; k < texts.size(); ++k) {
      const std::size_t i = backwards ? texts.size() - 1 - k : k;
      for (const RepairChain& c : repair(texts[i])) {
        for (const RepairStep& s : c.steps) out[i] += s.enc_from + ">" + s.enc_to + " ";
        out[i] += std::to_string(c.cost) + " " + to_pivot(c.text) + "\n";
      }
    }
    return out;
  };
  const std::vector<std::string> first = all(false);
  EXPECT_EQ(all(true), first);
  std::vector<std::string> beside, here;
  std::thread other([&] { beside = all(true); });
  here = all(false);
  other.join();
  EXPECT_EQ(beside, first);
  EXPECT_EQ(here, first);
}

TEST(Repair, GivesALongTextBackAsItsSentences) {
  // In a text of 17,000 characters the finalists whose first step is not the
  // first one's are read on a second thread (windows-1251 read as ISO 8859-1
  // has four such here), and where a lost byte of UTF-8 leaves 6,900 holes
  // their words are chosen in two halves: split inside a word, or a part left
  // out, a sentence would differ. The two holes of «Итог» put the middle hole
  // inside «доступа».
  const std::u32string sentence = U"Не удалось открыть файл — проверьте путь и права доступа. ";
  std::u32string text = U"Итог: ";
  for (int i = 0; i < 300; ++i) text += sentence;
  ASSERT_GT(text.size(), 16384u);
  const struct {
    const char* right;
    Arrival arrival;
  } garblings[] = {{"UTF-8", Arrival::question},
                   {"UTF-8", Arrival::replacement},
                   {"windows-1251", Arrival::question}};
  for (const auto& garbling : garblings) {
    const std::u32string g = misread(text, garbling.right, "ISO-8859-1", garbling.arrival);
    std::vector<RepairChain> r = repair(g);
    ASSERT_FALSE(r.empty());
    EXPECT_TRUE(r[0].text == text) << garbling.right << ": " << to_pivot(r[0].text).substr(0, 400);
  }
}

TEST(Repair, NamesTheStepsOfTheClassicCase) {
  std::vector<RepairChain> r = repair(U"РџСЂРёРІРµС‚, РјРёСЂ");
  ASSERT_EQ(r[0].steps.size(), 1u);
  EXPECT_EQ(r[0].steps[0].enc_from, "windows-1251");
  EXPECT_EQ(r[0].steps[0].enc_to, "UTF-8");
  EXPECT_EQ(to_pivot(r[0].text), "Привет, мир");
}

TEST(Repair, UndoesCp866CapitalsThatReadAsSignsAlone) {
  // Read as windows-1251, cp866 capitals turn into typography and signs glued
  // together, which the letter pairs take for quotes about an ellipsis; some
  // words into signs alone, with no letter left («ЦЕЛЫХ» as «–…‹›•»), or
  // into signs about a Serbian or Macedonian letter («ДОС» as «„Ћ‘»).
  for (std::u32string_view text : {U"УСХОД", U"НЕУС", U"УСЛОВ", U"ТАИ ТУ", U"ЦЕЛЫХ", U"ХУДЕЕТ",
                                   U"ДОС", U"ВНУТ", U"ЗБЕ", U"СОГЛ"}) {
    std::u32string g = misread(text, "cp866", "windows-1251", Arrival::c1);
    SCOPED_TRACE(to_pivot(g));
    std::vector<RepairChain> r = repair(g);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(to_pivot(r[0].text), to_pivot(std::u32string(text)));
  }
}

TEST(Repair, UndoesShortTextsCutInsideAWord) {
  // A text cut from a longer one ends inside a word as often as not: its
  // reading pays nothing for the word not ending there («доб» of «добавить»,
  // which read whole reads worse than the word «ДНА»).
  expect_undone({{U"доб", "windows-1251", "windows-1252"},
                 {U"ДОП", "windows-1251", "windows-1252"},
                 {U"ФРЕН", "windows-1251", "koi8-r"},
                 {U"УСКЛ", "windows-1251", "koi8-r"}});
}

TEST(Repair, LeavesCorrectTextAlone) {
  // Typography, numbers and Latin text of five languages, alone and beside
  // Cyrillic: each once changed by an earlier repair, or close to it.
  for (std::u32string_view t :
       {U"Привет, мир!", U"ВНИМАНИЕ", U"Hello, world", U"", U"Ёжик", U"№ 73369, § 15, п. 1.3",
        U"±5,5 $", U"36×31 °C", U"Weiß", U"• пункт первый", U"«Война и мир» — роман…",
        U"Öffentlicher Schlüssel wurde übersprungen", U"Signieren, prüfen, ver- und entschlüsseln",
        U"identité, à venir, déjà vu", U"Está a punto de proteção, ação, São Paulo",
        U"El niño comió más piñas", U"Температура 20 °C ± 0,5; размер 10 × 20 мм; цена € 5,50",
        U"Файл «config.ini» не найден: Datei nicht gefunden, fichier introuvable",
        U"м’ясо, п’ять, l’homme, aujourd’hui", U"§§ 3–7, № 12/2024, 1 234,56 ₽",
        // Abbreviations, which a short word misread between koi8-r and
        // windows-1251 looks like; and letters a misreading would turn into
        // signs («НКВД» into «ЌЉ‚„») or into Latin letters no language here
        // writes («ЦБ» into «Ʊ»).
        U"ЖКХ", U"ТБЧ", U"КПД", U"НКВД", U"ЦБ", U"ДК", U"Приказ МЧС РФ", U"ЖКХ и ТСЖ",
        U"Отчёт МВД и ФСБ", U"ЧПУ", U"БВП", U"БРСР", U"ВБМП",
        // Serbian and Macedonian ones, with the letters only those languages write.
        U"ЈМБГ", U"СРЈ",
        // Quotes emptied of a value and typography that text glues together.
        U"Ключ «» в схеме „“ не найден", U"Funktion »« nicht gefunden", U"key “” in schema “”",
        U"Он сказал: «…» — и ушёл", U"——————", U"••••••", U"½¾", U"°°°", U"±°", U"“…”", U"„…“ — …",
        // A Serbian letter quoted or set between dashes.
        U"„Ћ“", U"‘Ћ’", U"—Ђ—", U"„Ђ…“",
        // Typed with Caps Lock on, and a unit of a small letter and capitals:
        // the shape a swap of small letters and capitals gives a name.
        U"пРИВЕТ, мИР", U"нАЖМИТЕ кНОПКУ", U"Трансформатор 630 кВА",
        // Latin letters whose Cyrillic reading folds to a word («ЦиХ»).
        U"ÆØÅ",
        // Currencies and the ordinals of Spanish and Portuguese, which a
        // misreading as cp866 or windows-1251 turned into letters («Price г5»,
        // «2к feira»).
        U"Price £5 each", U"It costs ¥100, about 50¢", U"Сумма £5", U"Nº 12, 1º andar, 2ª edição",
        U"Dez Fev Jan Jul Jun Mar Mai Nov Out Set 6ª 2ª Sáb Dom 5ª 3ª 4ª nome da ação tem"}) {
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

/*
 * Checks charset conversion against three kinds of reference: literal bytes, glibc's iconv, and a
 * second route through the same converters. A decoder turns bytes into pivot text, an encoder
 * turns pivot text into bytes, and a Transcoder joins the two, sometimes by a shorter path that
 * must give the same output and counts. Converters carry unfinished sequences from call to call,
 * so each input gets fresh ones and ends with a call whose last argument is true. The vector tests
 * at the end pin a level of the kernels for the whole process, convert, and compare with what the
 * scalar level gave.
 */
#include "velmora/codec.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <chrono>

#include "support/temp_dir.h"
#include "velmora/velmora.h"

namespace velmora::codec {
namespace {

// Takes the decoder over and feeds it everything in one final call, so a sequence cut off by the
// end of the input is written out as a replacement instead of being held back for more bytes.
std::string decode(std::unique_ptr<Decoder> d, std::string_view bytes) {
  Bytes out;
  d->decode(bytes, out, true);
  return std::string(out.view());
}

// The counterpart for encoders: the input is already pivot text, and the one final call also makes
// a BOM encoder write its mark when the text is empty.
std::string encode(std::unique_ptr<Encoder> e, std::string_view pivot) {
  Bytes out;
  e->encode(pivot, out, true);
  return std::string(out.view());
}

// Goes through Transcoder, which may skip the pivot; calling the two helpers above one after the
// other gives the slower reference for the same pair of charsets.
std::string transcode(std::string_view from, std::string_view to, std::string_view bytes) {
  Transcoder t(make_decoder(from), make_encoder(to));
  Bytes out;
  t.transcode(bytes, out, true);
  return std::string(out.view());
}

// glibc's own answer for one byte, as a code point; -1 when it leaves it undefined.
int32_t iconv_byte(const char* charset, unsigned char b) {
  // The byte order is named in the target, so iconv writes no BOM and the four bytes can be read
  // as one integer on a little-endian machine. Plain "UTF-32" would put a BOM into the only room
  // there is.
  iconv_t cd = iconv_open("UTF-32LE", charset);
  char in = static_cast<char>(b);
  char* src = &in;
  std::size_t left = 1;
  uint32_t out = 0;
  char* dst = reinterpret_cast<char*>(&out);
  std::size_t room = 4;
  std::size_t r = iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
  // iconv reports an undefined byte by returning -1 as a size_t. Success returns a count, usually
  // 0, so the result has to come from the output buffer and not from the return value.
  return r == static_cast<std::size_t>(-1) ? -1 : static_cast<int32_t>(out);
}

// Letters become lower case, a run of separators becomes a single hyphen, and separators at either
// end disappear, while a dot stays. So "UTF-8 (BOM)" gives "utf-8-bom": the space and the opening
// bracket together make one hyphen and the closing bracket falls away.
TEST(CodecNames, Normalisation) {
  EXPECT_EQ(normalise_name("ISO 8859-5"), "iso-8859-5");
  EXPECT_EQ(normalise_name("__iso_8859__5 "), "iso-8859-5");
  EXPECT_EQ(normalise_name("ISO_646.IRV:1991"), "iso-646.irv-1991");
  EXPECT_EQ(normalise_name("UTF-8 (BOM)"), "utf-8-bom");
}

// Resolving is looser than normalising alone: "utf8" and "KOI8R" have no separator left to turn
// into a hyphen and still resolve. Decoder and encoder must accept the same spellings.
TEST(CodecNames, ResolveInAnySpellingThatNormalisesAlike) {
  for (const char* name :
       {"UTF-8",      "utf8",   "windows-1251", "WINDOWS_1251", "koi8-r",
        "KOI8R",      "cp866",  "IBM866",       "ISO 8859-5",   "iso-8859-5",
        "iso_8859_5", "koi8_u", "cp855",        "maccyrillic",  "utf_16le",
        "UTF-16",     "big5",   "ISO-2022-JP",  " cp1251 ",     "iso 8859 5 1988",
        "UTF-8//"}) {
    EXPECT_NO_THROW(make_decoder(name)) << name;
    EXPECT_NO_THROW(make_encoder(name)) << name;
  }
}

// A name with a known charset inside it is still refused whole: an iconv suffix such as //TRANSLIT
// or a list of two charsets must not silently resolve to its first part. The pseudo-name "UTF-8
// (BOM)" fails too, which is why other tests call the BOM factories directly.
TEST(CodecNames, UnknownNamesFailNamingTheEncoding) {
  for (const char* name : {"UTF-8 (BOM)", "utf-8 (bom)", "utf-8//TRANSLIT", "cp1251//IGNORE", "",
                           "  ", "koi9", "windows-1251,cp866"}) {
    try {
      make_decoder(name);
      // ADD_FAILURE records the failure without leaving the loop, so the remaining names are still
      // tried.
      ADD_FAILURE() << "resolved: " << name;
    } catch (const Error& e) {
      // The message must hold the name as the caller spelled it, not its normalised form:
      // "utf-8//TRANSLIT" has to be found with its capitals and slashes.
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
    EXPECT_THROW(make_encoder(name), Error) << name;
  }
}

// Every byte of the four single-byte charsets decodes as glibc's tables say (the
// Unicode Consortium's mappings); windows-1251 leaves only 0x98 undefined.
TEST(CodecSingleByte, AllByteValuesDecodeAsTheMappingTables) {
  struct Case {
    const char* name;
    const char* oracle;
  } cases[] = {{"windows-1251", "CP1251"},
               {"koi8-r", "KOI8-R"},
               {"cp866", "IBM866"},
               {"ISO 8859-5", "ISO-8859-5"}};
  for (const auto& c : cases) {
    for (int b = 0; b < 256; ++b) {
      // The count-and-character constructor makes a string of length one even for byte 0; a C
      // string would end there and leave nothing to decode.
      std::u32string got = from_pivot(decode(make_decoder(c.name), std::string(1, char(b))));
      ASSERT_EQ(got.size(), 1u);
      int32_t want = iconv_byte(c.oracle, static_cast<unsigned char>(b));
      bool undefined = std::string_view(c.name) == "windows-1251" && b == 0x98;
      // Tests the reference as well as the decoder: iconv has to refuse 0x98 in windows-1251 and
      // accept each other byte of the four charsets, or the comparison below would rest on a wrong
      // expectation.
      EXPECT_EQ(want < 0, undefined) << c.name << " " << b;
      EXPECT_EQ(got[0], undefined ? U'\uFFFD' : static_cast<char32_t>(want)) << c.name << " " << b;
      if (b < 0x80) {
        EXPECT_EQ(got[0], static_cast<char32_t>(b)) << c.name;  // ASCII, controls too
      }
    }
  }
  // Spot checks of the tables themselves.
  EXPECT_EQ(from_pivot(decode(make_decoder("ISO 8859-5"), "\x85\xB0")), U"\u0085\u0410");
  // The control codes 0x1A and 0x7F stay themselves in cp866, 0x80 is the first Cyrillic capital,
  // and 0xFF is the no-break space.
  EXPECT_EQ(from_pivot(decode(make_decoder("cp866"), "\x1A\x7F\x80\xFF")), U"\x1A\x7F\u0410\u00A0");
  EXPECT_EQ(from_pivot(decode(make_decoder("koi8-r"), "\xE1\xFF")), U"\u0410\u042A");
  EXPECT_EQ(from_pivot(decode(make_decoder("windows-1251"), "\x88\xC0")), U"\u20AC\u0410");
}

// The unit of replacement is the character, not the byte: the emoji takes four bytes in UTF-8 and
// the lone surrogate D800 is no valid character at all, yet each gives a single "?". U+FFFD in the
// text is treated as one more character the charset lacks.
TEST(CodecSingleByte, EncodesWithOneQuestionMarkPerCharacter) {
  struct Case {
    std::u32string text;
    const char* name;
    std::string bytes;
  } cases[] = {
      {U"Привет", "windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {U"\u20AC", "koi8-r", "?"},
      {U"a\U0001F600b", "windows-1251", "a?b"},
      {U"\xD800x", "cp866", "?x"},
      {U"中", "ISO 8859-5", "?"},
      {U"\uFFFD", "windows-1251", "?"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encode(make_encoder(c.name), to_pivot(c.text)), c.bytes) << c.name;
}

// A replacement covers the longest start of a sequence that could still have become valid. E2 82
// lacks just its last byte, so it gives one. In F0 80 80 the second byte would have to be 90 to
// BF, so F0 stands alone and each 80 is a stray: three. ED A0 80 (a surrogate) and F4 90 80 80
// (past U+10FFFF) break at their second byte in the same way.
TEST(CodecUtf8, MaximalSubpartsBecomeOneReplacementEach) {
  struct Case {
    std::string bytes;
    std::u32string text;
  } cases[] = {
      {"\xE2\x82", U"\uFFFD"},
      {"\xC0\xAF", U"\uFFFD\uFFFD"},
      {"\xF0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"\xE2\x28\xA1", U"\uFFFD(\uFFFD"},
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x9F\x98\x80\xFF", U"\U0001F600\uFFFD"},
      {"\xEF\xBB\xBF"
       "a",
       U"\uFEFFa"},  // plain UTF-8 keeps a BOM
      {"", U""},
  };
  for (const auto& c : cases) EXPECT_EQ(from_pivot(decode(make_decoder("UTF-8"), c.bytes)), c.text);
}

// The decoder has to hold back EF and EF BB until it knows whether a BOM follows. When the input
// ends or another byte comes instead, the held bytes are one broken sequence and give one U+FFFD,
// and the next byte, as the A in the last case, is decoded normally.
TEST(CodecUtf8, BomAwareDecodingDropsOneLeadingBomOnly) {
  struct Case {
    std::string bytes;
    std::u32string text;
  } cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "A",
       U"\uFEFFA"},
      {"\xEF\xBB\xBF", U""},
      {"\xEF\xBB", U"\uFFFD"},
      {"\xEF", U"\uFFFD"},
      {"A\xEF\xBB\xBF", U"A\uFEFF"},
      {"\xEF\xBB"
       "A",
       U"\uFFFDA"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(from_pivot(decode(make_utf8_bom_decoder(), c.bytes)), c.text);
}

TEST(CodecUtf8, EncodingWritesLoneSurrogatesAsQuestionMarksAndTheBomFirst) {
  EXPECT_EQ(encode(make_encoder("UTF-8"), to_pivot(U"a\xDC00\U0001F600")), "a?\xF0\x9F\x98\x80");
  EXPECT_EQ(encode(make_utf8_bom_encoder(), ""), "\xEF\xBB\xBF");
  Bytes out;
  auto e = make_utf8_bom_encoder();
  // The mark belongs to the stream and not to the call: it comes out before the first piece, and
  // the second piece must not get another.
  e->encode("a", out, false);
  e->encode("b", out, true);
  EXPECT_EQ(out.view(),
            "\xEF\xBB\xBF"
            "ab");
}

TEST(CodecStreaming, EverySplitDecodesAsTheWhole) {
  // Holds what a cut can damage: a BOM at the start, letters of two bytes, an emoji of four,
  // ill-formed sequences in the middle, and an unfinished F0 9F at the end that only the final
  // call may turn into a replacement.
  const std::string sample =
      "\xEF\xBB\xBF"
      "Привет, мир \xF0\x9F\x98\x80 \xE2\x82 \xC0\xAF \xED\xA0\x80 end\xF0\x9F";
  struct Case {
    const char* from;
    const char* to;
    bool bom_decoder;
  } cases[] = {{"UTF-8", "UTF-8", false},    {"UTF-8", "windows-1251", false},
               {"UTF-8", "UTF-16LE", false}, {"UTF-8", "UTF-8", true},
               {"UTF-16LE", "UTF-8", false}, {"SHIFT_JIS", "UTF-8", false},
               {"koi8-r", "cp866", false},   {"windows-1251", "UTF-8", false}};
  for (const auto& c : cases) {
    // Returns a new Transcoder at each call, because a used one may still hold bytes or the memory
    // of a BOM already dropped. The flag chooses the BOM decoder, which has no name that
    // make_decoder resolves.
    auto make = [&] {
      return Transcoder(c.bom_decoder ? make_utf8_bom_decoder() : make_decoder(c.from),
                        make_encoder(c.to));
    };
    Bytes whole;
    make().transcode(sample, whole, true);
    for (std::size_t cut = 0; cut <= sample.size(); ++cut) {
      // The middle piece is 0 to 3 bytes long, so a four-byte character can be spread over three
      // calls: with the first cut after F0 and the second one byte later, the pieces end in F0,
      // hold 9F, and begin with 98 80. Equal cuts also test an empty piece in the middle.
      for (std::size_t cut2 = cut; cut2 <= std::min(sample.size(), cut + 3); ++cut2) {
        Transcoder t = make();
        Bytes parts;
        std::string_view s = sample;
        t.transcode(s.substr(0, cut), parts, false);
        t.transcode(s.substr(cut, cut2 - cut), parts, false);
        t.transcode(s.substr(cut2), parts, false);
        // The end is announced by an empty final call, so whatever is still held back must be
        // flushed although no new byte arrives.
        t.transcode("", parts, true);
        ASSERT_EQ(parts.view(), whole.view())
            << c.from << "->" << c.to << " cut " << cut << "/" << cut2;
      }
    }
  }
}

TEST(CodecTranscoder, FastPathsAgreeWithDecodeThenEncode) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // The byte values in rising order hold hardly any valid UTF-8 beyond ASCII, so a surrogate, a
  // whole emoji and a cut-off sequence are added for the UTF-8 source.
  all += "\xED\xA0\x80\xF0\x9F\x98\x80\xE2\x82";
  for (const char* from : {"windows-1251", "koi8-r", "cp866", "ISO 8859-5", "UTF-8"}) {
    for (const char* to : {"windows-1251", "koi8-r", "cp866", "ISO 8859-5", "UTF-8", "UTF-16BE"}) {
      Bytes pivot;
      // The reference route: a decoder fills a separate pivot buffer and an encoder reads it, so
      // no direct table from one charset to the other can take part.
      make_decoder(from)->decode(all, pivot, true);
      EXPECT_EQ(transcode(from, to, all), encode(make_encoder(to), pivot.view()))
          << from << "->" << to;
    }
  }
  EXPECT_EQ(transcode("koi8-r", "cp866", "\xF0\xD2\xC9\xD7\xC5\xD4"), "\x8F\xE0\xA8\xA2\xA5\xE2");
  EXPECT_EQ(transcode("windows-1251", "koi8-r", "\x98"), "?");
}

// Every path counts each replacement once: as undefined where the source put in
// U+FFFD, as unmappable where the target wrote "?" for a character it lacks.
TEST(CodecTranscoder, CountsEachReplacementOnce) {
  struct Case {
    const char *from, *to;
    std::string in;
    std::size_t undefined, unmappable;
  } cases[] = {
      {"windows-1251", "UTF-8", "\xCF\x98?\x98", 2, 0},                 // decode only
      {"windows-1251", "koi8-r", "\x98\xB9?", 1, 1},                    // table
      {"UTF-8", "koi8-r", "?€Ж😀\xC0", 0, 3},                            // UTF-8 to a table
      {"UTF-16LE", "koi8-r", std::string("\xAC\x20?\0\x00", 5), 1, 1},  // €, ?, a cut unit
      {"UTF-16LE", "ISO-2022-JP", "]", 1, 0},  // U+FFFD as "?" is the one replacement
      {"UTF-16LE", "UTF-8", "]", 1, 0},
      {"UTF-8", "UTF-8", "a\xE2\x82", 1, 0},
  };
  for (const auto& c : cases) {
    // The counters belong to the Transcoder and are read after the final call, since a sequence
    // cut off by the end of the input is counted only then. A "?" that was in the source is an
    // ordinary character and counts as nothing.
    Transcoder t(make_decoder(c.from), make_encoder(c.to));
    Bytes out;
    t.transcode(c.in, out, true);
    EXPECT_EQ(t.undefined(), c.undefined) << c.from << "->" << c.to;
    EXPECT_EQ(t.unmappable(), c.unmappable) << c.from << "->" << c.to;
  }
}

}  // namespace
}  // namespace velmora::codec

namespace velmora::codec {
namespace {

// Random mixes of ASCII, Cyrillic, other characters and broken sequences: the
// block-wise fast paths must write what the one-character-at-a-time paths write
// (pieces of one byte never reach the fast paths).
TEST(CodecTranscoder, WholeInputAgreesWithBytewiseFeeding) {
  const std::vector<std::string> atoms = {"a",
                                          " ",
                                          "\r\n",
                                          "Ж",
                                          "ё",
                                          "Я",
                                          "\xD0",
                                          "\xBF",
                                          "\xC0\xAF",
                                          "€",
                                          "\xF0\x9F\x98\x80",
                                          "\xED\xA0\x80",
                                          "\xE2\x82",
                                          "ǅ",
                                          "\x7F",
                                          "\xC2\xA0"};
  // A constant seed makes a failing round repeat exactly. The state runs on from round to round,
  // so a round's input depends on those before it and cannot be made by starting at that round.
  uint64_t state = 42;
  for (int round = 0; round < 300; ++round) {
    std::string input;
    for (int i = 0; i < 80; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // Uses the high bits, because the low bits of such a generator repeat after a short period.
      // Of the 22 values, 0 to 15 name an atom and 16 to 21 fall back on the three Cyrillic
      // letters: 17 % 3 is 2, which picks atoms[5].
      auto pick = (state >> 33) % (atoms.size() + 6);
      input += pick < atoms.size() ? atoms[pick] : atoms[3 + pick % 3];  // mostly Cyrillic
    }
    for (const char* to : {"windows-1251", "koi8-r", "UTF-8"}) {
      for (const char* from : {"UTF-8", "windows-1251"}) {
        Transcoder whole(make_decoder(from), make_encoder(to));
        Transcoder bytewise(make_decoder(from), make_encoder(to));
        Bytes a, b;
        whole.transcode(input, a, true);
        // The view points at the loop variable and is good for this call only, so a converter must
        // copy the bytes it carries over to the next one.
        for (char c : input) bytewise.transcode(std::string_view(&c, 1), b, false);
        bytewise.transcode("", b, true);
        ASSERT_EQ(a.view(), b.view()) << from << "->" << to << " round " << round;
      }
      // Pivot text through the encoder alone, whole and byte by byte.
      auto e1 = make_encoder(to), e2 = make_encoder(to);
      Bytes a, b;
      // The same bytes now serve as pivot text, broken sequences included, so the encoder's own
      // carrying over of split characters is tested without a decoder in front of it.
      e1->encode(input, a, true);
      for (char c : input) e2->encode(std::string_view(&c, 1), b, false);
      e2->encode("", b, true);
      ASSERT_EQ(a.view(), b.view()) << "encode " << to << " round " << round;
    }
  }
}

}  // namespace
}  // namespace velmora::codec

#include "velmora/codec/simd.h"

namespace velmora::codec {
namespace {

// Converters made while this lives use the given level of the vector kernels.
class AtLevel {
 public:
  explicit AtLevel(simd::Level level) { EXPECT_TRUE(simd::pin_level(level)); }
  ~AtLevel() { simd::pin_level(simd::best_level()); }
};

// Leaves out the scalar level, which is the reference. On a CPU without any of the three the list
// is empty and the loops over it compare nothing.
std::vector<simd::Level> vector_levels() {
  std::vector<simd::Level> levels;
  for (auto l : {simd::Level::sse41, simd::Level::avx2, simd::Level::avx512})
    if (simd::supported(l)) levels.push_back(l);
  return levels;
}

// Every sequence of up to four bytes from a set that holds each kind of byte (and
// the edges of the ranges that lead bytes allow after them), at places before,
// across and after the edges of the kernels' vectors and blocks, and cut by the
// end of the input: the vector code finds the end of the valid text where the
// scalar code finds it.
TEST(CodecVector, Utf8ValidationAgreesWithTheScalarCodeOnEverySequence) {
  const unsigned char kinds[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};
  // A sequence of four bytes at 31 crosses the edge at 32, and at 62 or 63 the edge at 64; at 0
  // nothing comes before it.
  const std::size_t places[] = {0, 31, 62, 63};
  const std::vector<simd::Level> levels = vector_levels();
  std::string seq;
  for (std::size_t len = 1; len <= 4; ++len) {
    std::size_t combos = 1;
    for (std::size_t i = 0; i < len; ++i) combos *= sizeof kinds;
    for (std::size_t c = 0; c < combos; ++c) {
      seq.clear();
      // Reads the combination number as digits in base 26, the count of kinds, lowest digit first.
      // For two bytes, 28 gives 28 % 26 = 2, then 28 / 26 = 1: the bytes 7F 41. This turns the
      // number in a failure message back into its bytes.
      for (std::size_t i = 0, k = c; i < len; ++i, k /= sizeof kinds)
        seq += static_cast<char>(kinds[k % sizeof kinds]);
      for (std::size_t at : places) {
        std::string text(200, 'a');
        // Overwrites as many bytes as it puts in, so the text stays 200 bytes long and the later
        // offsets hold.
        text.replace(at, seq.size(), seq);
        text[150] = '\xD0', text[151] = '\x96';  // a block that is not all ASCII
        for (std::string_view in :
             {std::string_view(text), std::string_view(text).substr(0, at + len)}) {
          std::size_t want;
          {
            AtLevel scalar(simd::Level::scalar);
            want = valid_utf8_prefix(in);
          }
          for (simd::Level level : levels) {
            AtLevel pinned(level);
            ASSERT_EQ(valid_utf8_prefix(in), want) << simd::level_name(level) << " at " << at
                                                   << " length " << len << " combination " << c;
          }
        }
      }
    }
  }
}

struct Outcome {
  // Decoders and encoders have one counter, kept in first with second at 0; a transcoder fills
  // first with undefined and second with unmappable.
  std::string out;
  std::size_t first, second;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.out.size() << " bytes, counts " << o.first << "/" << o.second;
}

// One conversion in pieces cut at `cuts`: a decoder alone, an encoder alone, or
// a transcoder; its output and what it counted as replaced.
enum class Kind { decode, encode, transcode };
Outcome convert(Kind kind, const char* from, const char* to, std::string_view in,
                const std::vector<std::size_t>& cuts) {
  Bytes out;
  std::size_t at = 0;
  auto pieces = [&](auto&& feed) {
    for (std::size_t cut : cuts) {
      // Keeps each cut between the last one and the end, so one list of cuts serves texts of any
      // length. For 100 bytes, the cuts 1, 63, 64, 65 and 130 give pieces of 1, 62, 1, 1 and 35
      // bytes, then an empty final piece.
      cut = std::min(std::max(cut, at), in.size());
      feed(in.substr(at, cut - at), false);
      at = cut;
    }
    feed(in.substr(at), true);
  };
  auto bom = [](const char* name) { return std::string_view(name) == "UTF-8 (BOM)"; };
  switch (kind) {
    case Kind::decode: {
      auto d = bom(from) ? make_utf8_bom_decoder() : make_decoder(from);
      pieces([&](std::string_view s, bool last) { d->decode(s, out, last); });
      return {std::string(out.view()), d->replaced(), 0};
    }
    case Kind::encode: {
      auto e = bom(to) ? make_utf8_bom_encoder() : make_encoder(to);
      pieces([&](std::string_view s, bool last) { e->encode(s, out, last); });
      return {std::string(out.view()), e->replaced(), 0};
    }
    case Kind::transcode: {
      Transcoder t(bom(from) ? make_utf8_bom_decoder() : make_decoder(from),
                   bom(to) ? make_utf8_bom_encoder() : make_encoder(to));
      pieces([&](std::string_view s, bool last) { t.transcode(s, out, last); });
      return {std::string(out.view()), t.undefined(), t.unmappable()};
    }
  }
  return {};
}

// Single-byte text and UTF-8 through every converter that has vector code, at
// every level the CPU has, against the scalar code: all 256 byte values, long
// ASCII runs, Cyrillic with every kind of other character mixed in, an invalid
// byte at every place, pieces cut inside sequences. Charsets that keep ASCII
// and one that does not (EBCDIC).
TEST(CodecVector, ConvertersWriteAndCountWhatTheScalarCodeDoes) {
  std::vector<std::string> texts;
  std::string all;
  // Seven is odd, so b * 7 modulo 256 meets each byte value once per round, in a mixed order: 37
  // gives 259, which wraps to 3. Neighbouring bytes thus differ in kind, unlike in a rising
  // sequence.
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) all += static_cast<char>((b * 7 + round * 13) & 0xFF);
  texts.push_back(all);
  texts.push_back(std::string(300, 'x') + "Ж" + std::string(200, ' '));
  const std::vector<std::string> atoms = {"a",
                                          " ",
                                          "\r\n",
                                          "Ж",
                                          "ё",
                                          "Я",
                                          "ї",
                                          "«",
                                          "\xC2\xA0",
                                          "€",
                                          "—",
                                          "\xF0\x9F\x98\x80",
                                          "\xED\xA0\x80",
                                          "\xD0",
                                          "\xBF",
                                          "\xC0\xAF",
                                          "\xE2\x82",
                                          "Ӂ",
                                          "\x98",
                                          "\xFF"};
  uint64_t state = 7;
  for (int round = 0; round < 40; ++round) {
    std::string text;
    for (int i = 0; i < 150; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      auto pick = (state >> 33) % (atoms.size() * 4);
      text += pick < atoms.size() ? atoms[pick] : atoms[3 + pick % 3];  // mostly Cyrillic
    }
    texts.push_back(text);
  }
  const std::string cyrillic =
      "Съешь же ещё этих мягких французских булок, да выпей чаю. "
      "Широкая электрификация южных губерний даст мощный толчок.";
  for (std::size_t i = 0; i < cyrillic.size(); ++i)
    for (const char* bad : {"\x80", "\xFF", "\xE2\x82", "\xED\xA0\x80", "\xC1"}) {
      std::string text = cyrillic;
      // The index counts bytes, so about half of the insertions fall between the two bytes of a
      // letter and break that letter as well.
      text.insert(i, bad);
      texts.push_back(text);
    }
  struct Case {
    Kind kind;
    const char *from, *to;
  } cases[] = {
      {Kind::decode, "windows-1251", ""},
      {Kind::decode, "koi8-r", ""},
      {Kind::decode, "cp866", ""},
      {Kind::decode, "ISO 8859-5", ""},
      {Kind::decode, "IBM037", ""},
      {Kind::decode, "UTF-8", ""},
      {Kind::decode, "UTF-8 (BOM)", ""},
      {Kind::encode, "", "windows-1251"},
      {Kind::encode, "", "koi8-r"},
      {Kind::encode, "", "cp866"},
      {Kind::encode, "", "ISO 8859-5"},
      {Kind::encode, "", "CP1252"},
      {Kind::encode, "", "IBM037"},
      {Kind::encode, "", "UTF-8"},
      {Kind::transcode, "UTF-8", "windows-1251"},
      {Kind::transcode, "UTF-8", "koi8-r"},
      {Kind::transcode, "UTF-8", "cp866"},
      {Kind::transcode, "windows-1251", "UTF-8"},
      {Kind::transcode, "cp866", "UTF-8 (BOM)"},
      {Kind::transcode, "UTF-8", "UTF-8"},
  };
  const std::vector<std::vector<std::size_t>> cut_sets = {{}, {1, 63, 64, 65, 130}, {33, 97, 160}};
  for (const Case& c : cases) {
    std::vector<Outcome> want;
    {
      AtLevel scalar(simd::Level::scalar);
      for (const std::string& text : texts)
        for (const auto& cuts : cut_sets) want.push_back(convert(c.kind, c.from, c.to, text, cuts));
    }
    for (simd::Level level : vector_levels()) {
      AtLevel at(level);
      std::size_t i = 0;
      for (const std::string& text : texts)
        for (const auto& cuts : cut_sets) {
          ASSERT_EQ(convert(c.kind, c.from, c.to, text, cuts), want[i])
              << simd::level_name(level) << " " << c.from << "->" << c.to << " text " << i / 3;
          ++i;
        }
    }
  }
}

TEST(CodecVector, OneLevelIsChosenAndEveryLowerOneRuns) {
  // Holds after the other tests in the same process only because each AtLevel puts the best level
  // back when it ends.
  EXPECT_EQ(simd::active_level(), simd::best_level());
  EXPECT_TRUE(simd::supported(simd::Level::scalar));
  // A null table is how the scalar level is told apart: it has no vector kernels to call.
  EXPECT_EQ(simd::kernels(simd::Level::scalar), nullptr);
  for (simd::Level level : vector_levels()) EXPECT_NE(simd::kernels(level), nullptr);
}

}  // namespace
}  // namespace velmora::codec

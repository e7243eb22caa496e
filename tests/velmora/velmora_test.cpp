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

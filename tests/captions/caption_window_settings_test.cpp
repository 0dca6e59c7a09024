// What the window remembers between runs, and terms as users type them.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"
#include "tools/quorvel-captions/caption_window_settings.h"

namespace quorvel::captions {
namespace {

// The path points into a directory that does not exist yet, so the first load finds no file and
// must give back exactly the default-constructed settings.
TEST(CaptionWindowSettings, SavedSettingsLoadBackAndAMissingFileGivesTheDefaults) {
  support::TempDir dir("quorvel-settings");
  const std::string path = dir.file("nested/captions.ini");
  EXPECT_EQ(CaptionWindowSettings::load(path), CaptionWindowSettings{});
  CaptionWindowSettings s;
  s.source = "call:out.monitor|usb_mic";
  s.locale = "de-DE";
  s.terms = {"Quorvel", "Kestrel, Inc"};  // a comma inside a term does not survive; see below
  s.scale = 1.5;
  s.lines = 2;
  s.appearance = CaptionAppearance::dark;
  s.keepAbove = true;
  s.width = 1200;
  ASSERT_TRUE(s.save(path));
  CaptionWindowSettings back = CaptionWindowSettings::load(path);
  // The comma inside "Kestrel, Inc" splits that term when the file is read back, so the two given
  // terms come back as three.
  EXPECT_EQ(back.terms, (std::vector<std::string>{"Quorvel", "Kestrel", "Inc"}));
  // Putting the original terms back lets a single whole-object comparison check every other field
  // that was saved.
  back.terms = s.terms;
  EXPECT_EQ(back, s);
}

TEST(CaptionWindowSettings, AValueThatCannotBeReadKeepsItsDefaultAlone) {
  support::TempDir dir("quorvel-settings");
  const std::string path = dir.file("captions.ini");
  std::ofstream(path) << "[captions]\nlocale=fr-FR\nscale=big\nlines=99\nappearance=purple\n"
                         "keep-above=perhaps\nwidth=-5\n";
  const CaptionWindowSettings s = CaptionWindowSettings::load(path);
  EXPECT_EQ(s.locale, "fr-FR");
  EXPECT_EQ(s.scale, 1.0);
  EXPECT_EQ(s.lines, 6);  // clamped
  EXPECT_EQ(s.appearance, CaptionAppearance::followDesktop);
  EXPECT_FALSE(s.keepAbove);
  EXPECT_EQ(s.width, 200);  // clamped
  // The file is replaced by text that is not in key-file form at all, so even the locale read
  // before is gone and every field is back at its default.
  std::ofstream(path) << "not a key file \x01\n";
  EXPECT_EQ(CaptionWindowSettings::load(path), CaptionWindowSettings{});
}

TEST(CaptionTermsText, TermsAreSplitTrimmedAndKeptOnce) {
  // Commas, LF and CRLF all separate terms, surrounding spaces are trimmed, empty pieces are
  // dropped, and the second "Quorvel" is dropped while first-seen order is kept.
  EXPECT_EQ(parseTerms(" Quorvel , Kestrel\nDashwood,,  ,Quorvel\r\n"),
            (std::vector<std::string>{"Quorvel", "Kestrel", "Dashwood"}));
  EXPECT_TRUE(parseTerms("").empty());
  EXPECT_EQ(joinTerms({"a", "b c"}), "a, b c");
  // joinTerms puts ", " between terms, so parsing its output gives the same list back as long as
  // no term holds a comma.
  EXPECT_EQ(parseTerms(joinTerms({"a", "b c"})), (std::vector<std::string>{"a", "b c"}));
}

}  // namespace
}  // namespace quorvel::captions

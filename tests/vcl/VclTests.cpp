// The window layer on Qt's offscreen platform: the error box's text, and one box at a time.
#include <QApplication>

#include <algorithm>
#include <gtest/gtest.h>

#include "platform/vcl/Forms.h"

using rtl::String;

TEST(ErrorBox, AddsAFullStopAfterACharacterAboveIt) {
  struct Case { const char16_t* in; const char16_t* out; } cases[] = {
      {u"Stream read error", u"Stream read error."}, {u"Done.", u"Done."}, {u"Why?", u"Why?."},
      {u"(in brackets)", u"(in brackets)"}, {u"a-", u"a-"}, {u"", u""}, {u"1", u"1."}, {u"Zürich", u"Zürich."},
  };
  for (const auto& c : cases) EXPECT_EQ(vcl::ErrorBoxText(c.in), c.out) << rtl::StringToUtf8(c.in);
}

TEST(ErrorBox, OneBoxAtATimeAndNoReportTwiceWhileItStandsOrWaits) {
  int argc = 1;
  char arg0[] = "quorvane";
  char* argv[] = {arg0, nullptr};
  vcl::TApplication app(argc, argv);
  std::vector<String> shown;
  int depth = 0, deepest = 0;
  vcl::Application->OnErrorBox = [&](const String&, const String& text) {
    shown.push_back(text);
    deepest = std::max(deepest, ++depth);
    // Reports that come while the first box stands, as from the event loop it runs.
    if (shown.size() == 1) {
      for (const char16_t* m : {u"b", u"a", u"c", u"b", u"c"}) vcl::Application->ShowErrorMessage(m);
    }
    --depth;
  };
  vcl::Application->ShowErrorMessage(u"a");
  EXPECT_EQ(shown, (std::vector<String>{u"a.", u"b.", u"c."}));
  EXPECT_EQ(deepest, 1);
  vcl::Application->ShowErrorMessage(u"a");  // once it is gone, the same report shows again
  EXPECT_EQ(shown.size(), 4u);
}

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");  // in process, no display needed
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

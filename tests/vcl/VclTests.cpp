// The window layer on Qt's offscreen platform: the error box's text, one box at a time, a flood
// of failures as one box, and a close asked for while a box stands.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>

#include "platform/vcl/Forms.h"

using namespace std::chrono_literals;
using rtl::String;

namespace {

struct App {
  int argc = 1;
  char arg0[9] = "quorvane";
  char* argv[2] = {arg0, nullptr};
  vcl::TApplication app{argc, argv};
};

struct Window : vcl::TForm {
  Window() { ApplyDescription("window", QSize(200, 100)); }
};

}  // namespace

TEST(ErrorBox, AddsAFullStopAfterACharacterAboveIt) {
  struct Case { const char16_t* in; const char16_t* out; } cases[] = {
      {u"Stream read error", u"Stream read error."}, {u"Done.", u"Done."}, {u"Why?", u"Why?."},
      {u"(in brackets)", u"(in brackets)"}, {u"a-", u"a-"}, {u"", u""}, {u"1", u"1."}, {u"Zürich", u"Zürich."},
  };
  for (const auto& c : cases) EXPECT_EQ(vcl::ErrorBoxText(c.in), c.out) << rtl::StringToUtf8(c.in);
}

TEST(ErrorBox, OneBoxAtATimeAndNoReportTwiceWhileItStandsOrWaits) {
  App app;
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
  // Once failures have stayed away for a while, the same report shows again.
  vcl::Application->SetErrorBoxQuiet(0ms);
  vcl::Application->ShowErrorMessage(u"a");
  EXPECT_EQ(shown.size(), 4u);
}

TEST(ErrorBox, AFailureThatKeepsComingIsShownOnceUntilFailuresStayAway) {
  App app;
  std::vector<String> shown;
  vcl::Application->OnErrorBox = [&](const String&, const String& text) { shown.push_back(text); };
  vcl::Application->SetErrorBoxQuiet(1h);
  // As a page that keeps failing the same way: dismissed, it comes again at once.
  for (int i = 0; i < 100; ++i) vcl::Application->ShowErrorMessage(u"The archive changed");
  vcl::Application->ShowErrorMessage(u"Another failure");
  vcl::Application->ShowErrorMessage(u"The archive changed");
  EXPECT_EQ(shown, (std::vector<String>{u"The archive changed.", u"Another failure."}));
}

TEST(ErrorBox, ManyFailuresWhileABoxStandsBecomeOneBoxThatCountsThem) {
  const struct Case { int waiting; std::vector<String> after; } cases[] = {
      {3, {u"e1.", u"e2.", u"e3."}},  // few: a box each
      {4, {u"4 more errors occurred while the last box was shown. The first of them:\n\ne1.\n\nThe last:\n\ne4."}},
      {300, {u"300 more errors occurred while the last box was shown. The first of them:\n\ne1.\n\nThe last:\n\ne300."}},
  };
  for (const Case& c : cases) {
    App app;
    std::vector<String> shown;
    vcl::Application->OnErrorBox = [&](const String&, const String& text) {
      shown.push_back(text);
      if (shown.size() > 1) return;
      for (int i = 1; i <= c.waiting; ++i) {
        const String e = u"e" + rtl::Utf8ToString(std::to_string(i));
        vcl::Application->ShowErrorMessage(e);
        vcl::Application->ShowErrorMessage(e);  // each failure counts once
      }
    };
    vcl::Application->ShowErrorMessage(u"first");
    std::vector<String> expected{u"first."};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(shown, expected) << c.waiting;
    // What was in the count does not come again while failures keep coming.
    vcl::Application->ShowErrorMessage(u"e2");
    EXPECT_EQ(shown.size(), expected.size()) << c.waiting;
  }
}

TEST(ErrorBox, ACloseAskedForWhileABoxStandsEndsTheModalShowOnceItIsDismissed) {
  App app;
  std::vector<String> shown;
  Window* window = vcl::TForm::Create<Window>(vcl::Application);
  vcl::Application->OnErrorBox = [&](const String&, const String& text) {
    shown.push_back(text);
    vcl::Application->ShowErrorMessage(u"waiting 1");
    vcl::Application->ShowErrorMessage(u"waiting 2");
    window->close();  // the window manager's close request, as the user asks for it
    EXPECT_TRUE(window->isVisible()) << "closed before the box was dismissed";
  };
  QTimer::singleShot(0, [] { vcl::Application->ShowErrorMessage(u"failed"); });
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [&] { ADD_FAILURE() << "the modal show did not end"; window->Close(); });
  watchdog.start(10s);
  EXPECT_EQ(window->ShowModal(), vcl::mrCancel);
  EXPECT_EQ(shown, std::vector<String>{u"failed."}) << "a box came after the one the close was asked under";
  // The failures still on their way to the closing window show nothing either.
  vcl::Application->ShowErrorMessage(u"late");
  EXPECT_EQ(shown.size(), 1u);
  window->Free();
}

// A window closed while no box stands: its page's reads go on failing while it goes (the archive
// closes under them), and those failures must not put up a box the program would then wait on
// after its window is gone, however long the going takes; the next window's failures get boxes.
TEST(ErrorBox, FailuresWhileAWindowGoesShowNoBoxUntilAWindowIsShownAgain) {
  App app;
  vcl::Application->SetErrorBoxQuiet(0ms);  // a going that takes longer than the quiet
  std::vector<String> shown;
  vcl::Application->OnErrorBox = [&](const String&, const String& text) { shown.push_back(text); };
  for (int show = 1; show <= 2; ++show) {
    Window* window = vcl::TForm::Create<Window>(vcl::Application);
    QTimer::singleShot(0, [&] {
      vcl::Application->ShowErrorMessage(u"while shown " + rtl::Utf8ToString(std::to_string(show)));
      window->close();
    });
    EXPECT_EQ(window->ShowModal(), vcl::mrCancel);
    vcl::Application->ShowErrorMessage(u"the archive is closed");
    window->Free();
    vcl::Application->ShowErrorMessage(u"the engine ended");
  }
  EXPECT_EQ(shown, (std::vector<String>{u"while shown 1.", u"while shown 2."}));
}

TEST(ErrorBox, TheRealBoxDisablesTheWindowsAndLetsTheirCloseThrough) {
  App app;
  vcl::Application->Title = u"Quorvane";
  Window* window = vcl::TForm::Create<Window>(vcl::Application);
  bool disabledMeanwhile = false;
  QString caption;
  // Once the box stands: the window's close is asked for, then the box is dismissed.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (!box || !box->isVisible()) continue;
      caption = box->windowTitle();
      disabledMeanwhile = !window->isEnabled();
      window->close();
      box->button(QMessageBox::Ok)->click();
    }
  });
  poll.start(10);
  QTimer::singleShot(0, [] { vcl::Application->ShowErrorMessage(u"failed"); });
  EXPECT_EQ(window->ShowModal(), vcl::mrCancel);
  EXPECT_EQ(caption, "Quorvane");
  EXPECT_TRUE(disabledMeanwhile);
  EXPECT_TRUE(window->isEnabled());
  window->Free();
}

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");  // in process, no display needed
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The two windows, in process on Qt's offscreen platform: the order of construction, modal show
// and destruction, and each failure at start.
#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <gtest/gtest.h>

#include "platform/vcl/Forms.h"
#include "shell/Unit1.h"
#include "shell/Unit2.h"
#include "tests/support/TempDir.h"
#include "tests/support/Writer.h"
#include "tests/support/ZipBuilder.h"

using namespace testsupport;
using rtl::String;

namespace {

// The content window's control starts this browser instead of the system's, for as long as the
// guard lives.
struct NoBrowserEngine {
  NoBrowserEngine() { qputenv("QUORVANE_BROWSER", "/nonexistent/chromium"); }
  ~NoBrowserEngine() { qunsetenv("QUORVANE_BROWSER"); }
};

// One run of the program's main routine in dir, with the error box and the windows watched:
// every content window that is shown is recorded and closed again soon after.
struct ProgramRun {
  std::vector<std::string> log;
  std::vector<String> boxes;
  bool mainShownBeforeQuit = false;
};

ProgramRun RunProgramIn(const std::string& dir, int contentWindowsToClose = 1) {
  ProgramRun run;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  int argc = 1;
  char arg0[] = "quorvane";
  char* argv[] = {arg0, nullptr};
  {
    vcl::TApplication app(argc, argv);
    vcl::Application->Initialize();
    vcl::Application->MainFormOnTaskBar = true;
    vcl::Application->Title = u"Quorvane";
    vcl::Application->OnErrorBox = [&](const String& caption, const String& text) {
      run.log.push_back("error box " + rtl::StringToUtf8(caption));
      run.boxes.push_back(text);
    };
    // Closes each content window once it is shown, as a user would; one that is never shown is
    // closed after a while all the same, so that the run ends.
    auto* watcher = new QTimer;
    int closed = 0, ticks = 0;
    QObject::connect(watcher, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* form = dynamic_cast<TForm2*>(w);
        if (form && !form->isVisible() && ++ticks == 500) {
          run.log.push_back("content window never shown");
          form->Close();
        }
        if (!form || !form->isVisible() || closed >= contentWindowsToClose) continue;
        run.log.push_back(std::string("content window shown") + (form->isMaximized() || form->windowState() & Qt::WindowMaximized ? " maximized" : "") +
                          (form->InModalShow() ? " modal" : "") + (Form1 && !Form1->isVisible() ? ", main hidden" : ""));
        ++closed;
        form->close();
      }
    });
    watcher->start(20);
    vcl::Application->CreateForm(Form1);
    run.log.push_back(std::string("main constructed") + (Form1->isVisible() ? " and shown" : ""));
    vcl::Application->Run();
    run.log.push_back("run ended");
    delete watcher;
  }
  Form1 = nullptr;
  std::filesystem::current_path(old);
  return run;
}

}  // namespace

TEST(Shell, AFailedStartShowsTheErrorThenTheEmptyContentWindowAndEndsWhenItIsClosed) {
  TempDir dir;
  const std::string full = std::filesystem::path(dir.Path()).lexically_normal().string();
  const NoBrowserEngine noBrowser;
  const auto site = [&] { dir.Write("belmarrow.zip", ZipBuilder().Add("index.html", "<p>hi</p>").Build()); };
  // Without an X11 display to embed into (as here), Chromium's own window would stand for the
  // content window; one that ends at once leaves the content window to be shown after all.
  // A data folder below a regular file: one that cannot be written even by root.
  const std::string blocked = full + "/blocker";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::vector<String> messages;
    const char* engine = "/nonexistent/chromium";
    std::string dataHome = {};
  } cases[] = {
      {"no archive", [] {}, {rtl::Utf8ToString("Cannot open file \"" + full + "/belmarrow.zip\". No such file or directory.")}},
      {"an empty file", [&] { dir.Write("belmarrow.zip", {}); }, {u"Stream read error."}},
      {"not an archive", [&] { dir.Write("belmarrow.zip", ToBytes("<html>not a zip archive at all</html>")); }, {u"Error reading zip file."}},
      {"a broken directory", [&] {
         ZipLayout lay;
         Bytes b = ZipBuilder().Add("index.html", "x").Build(&lay);
         b[lay.centralDirectory] = 'X';
         dir.Write("belmarrow.zip", b); }, {u"Invalid Zip Central Header signature."}},
      {"no browser engine", site, {u"The browser engine that QUORVANE_BROWSER names, \"/nonexistent/chromium\", was not found or cannot be run.",
                                   u"The system cannot find the file specified."}},
      {"a browser engine that ends at once", site, {u"Unspecified error."}, "/bin/false"},
      {"a profile folder that cannot be made", [&] { site(); dir.Write("blocker", ToBytes("a file")); },
       {rtl::Utf8ToString("Cannot create the browser profile folder \"" + blocked + "/rid.exe.WebView2\": Not a directory."), u"Access is denied."},
       "/bin/false", blocked},
  };
  for (const auto& c : cases) {
    c.prepare();
    qputenv("QUORVANE_BROWSER", c.engine);
    if (!c.dataHome.empty()) qputenv("XDG_DATA_HOME", c.dataHome.c_str());
    const ProgramRun run = RunProgramIn(dir.Path());
    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(run.boxes, c.messages) << c.what;
    std::vector<std::string> log(c.messages.size(), "error box Quorvane");
    log.insert(log.end(), {"content window shown maximized modal, main hidden", "main constructed and shown", "run ended"});
    EXPECT_EQ(run.log, log) << c.what;
  }
}

TEST(Shell, AnArchiveOpenForWritingElsewhereIsRefused) {
  TempDir dir;
  const std::string path = dir.Write("belmarrow.zip", ZipBuilder().Add("index.html", "x").Build());
  if (!LeasesPermitted(path)) GTEST_SKIP() << "file leases are not permitted here, so a writer cannot be told";
  const NoBrowserEngine noBrowser;
  ProgramRun run;
  {
    const WriterProcess writer(path);
    ASSERT_TRUE(writer.Holding());
    run = RunProgramIn(dir.Path());
  }
  EXPECT_EQ(run.boxes, std::vector<String>{rtl::Utf8ToString("Cannot open file \"" + std::filesystem::path(path).lexically_normal().string() +
                                                            "\". The file is open for writing in another process.")});
}

TEST(Shell, TheWindowsAsTheirDescriptionsSay) {
  int argc = 1;
  char arg0[] = "quorvane";
  char* argv[] = {arg0, nullptr};
  vcl::TApplication app(argc, argv);
  std::vector<String> boxes;
  vcl::Application->OnErrorBox = [&](const String&, const String& text) { boxes.push_back(text); };
  TempDir dir;  // its create handler finds no archive here
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  auto* form2 = vcl::TForm::Create<TForm2>(vcl::Application);
  std::filesystem::current_path(old);
  EXPECT_EQ(boxes.size(), 1u);
  EXPECT_EQ(form2->Server(), nullptr);
  EXPECT_EQ(form2->windowTitle(), "Edge Server Belmarrow");
  EXPECT_EQ(form2->ClientSize, QSize(672, 356));
  EXPECT_EQ(form2->size(), QSize(672, 356));
  EXPECT_TRUE(form2->Maximized);
  EXPECT_FALSE(form2->Visible);
  EXPECT_EQ(form2->EdgeBrowser1->UserDataFolder(), u"%LOCALAPPDATA%\\rid.exe.WebView2");
  EXPECT_EQ(form2->EdgeBrowser1->parentWidget(), form2);
  form2->show();
  form2->resize(800, 500);
  QApplication::processEvents();
  EXPECT_EQ(form2->EdgeBrowser1->geometry(), QRect(0, 0, 800, 500));  // it fills the client area
  form2->Free();
}

TEST(Shell, ShowHelpOpensAnotherContentWindow) {
  TempDir dir;  // no archive: each content window shows the open error
  const NoBrowserEngine noBrowser;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  int argc = 1;
  char arg0[] = "quorvane";
  char* argv[] = {arg0, nullptr};
  {
    vcl::TApplication app(argc, argv);
    int boxes = 0, shown = 0;
    vcl::Application->OnErrorBox = [&](const String&, const String&) { ++boxes; };
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* f = dynamic_cast<TForm2*>(w); f && f->isVisible()) {
          ++shown;
          f->close();
        }
    });
    watcher.start(20);
    vcl::Application->CreateForm(Form1);
    EXPECT_EQ(Form1->windowTitle(), "Form1");
    EXPECT_EQ(Form1->size(), QSize(458, 317));
    EXPECT_EQ(Form1->buttonHelp->geometry(), QRect(184, 128, 75, 25));
    EXPECT_EQ(Form1->buttonHelp->text(), "Show Help");
    Form1->buttonHelp->click();
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(boxes, 2);
  }
  Form1 = nullptr;
  std::filesystem::current_path(old);
}

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");  // in process, no display needed
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#pragma once
// A browser of its own for one test: a window of ours with a chromium::TEdgeBrowser in it, a
// fresh profile and download folder, an archive written from code with a TQuorvane serving it,
// whatever the control reports collected, and the start page waited for.
#include <QSize>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/chromium/EdgeBrowser.h"
#include "platform/zip/ZipFile.h"
#include "server/Quorvane.h"
#include "tests/e2e/SiteFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/ZipBuilder.h"

namespace e2e {

// Every URI that reached the server, recorded by a handler it displaced.
struct SeenByServer {
  std::vector<std::string> uris;
  void OnRequest(webview::TCustomEdgeBrowser*, webview::TWebResourceRequestedEventArgs* args);
  bool Saw(const std::string& part) const;
};

struct BrowserSettings {
  // The archive that the server answers from; none: no archive and no server.
  std::optional<testsupport::ZipBuilder> site = FixtureSite();
  // The page navigated to and waited for; none: not navigated.
  std::optional<std::u16string> start = u"http://belmarrow/";
  QString caption = QStringLiteral("Edge Server Belmarrow");
  // false: our window is never shown, as when Chromium's own window stands for it.
  bool show = true;
  QSize size{900, 650};
  // The server's requests and the creations recorded by handlers it displaced; a benchmark
  // leaves them out of the path it measures.
  bool record = true;
  // Settles the control's launch settings before the first navigation.
  std::function<void(chromium::TEdgeBrowser&)> prepare = {};
  // A Chromium of its own starts and shows its first page within this.
  std::chrono::milliseconds startLimit = std::chrono::seconds(60);
};

class SiteBrowser {
 public:
  explicit SiteBrowser(BrowserSettings settings = {});
  ~SiteBrowser();
  SiteBrowser(const SiteBrowser&) = delete;
  SiteBrowser& operator=(const SiteBrowser&) = delete;

  // Waits until the web view is up and the start page has loaded; says what came instead.
  ::testing::AssertionResult StartPageShown();

  std::string EvalString(const QString& js) { return e2e::EvalString(browser, js); }
  Result Eval(const QString& js, std::chrono::milliseconds limit = testsupport::kWaitLimit) { return e2e::Eval(browser, js, limit); }
  Result Command(const std::string& method, cdp::Map params = {}, std::chrono::milliseconds limit = testsupport::kWaitLimit) {
    return e2e::DevToolsCommand(browser, method, std::move(params), limit);
  }

  const BrowserSettings settings;
  testsupport::TempDir dir;
  std::unique_ptr<QWidget> window;
  chromium::TEdgeBrowser* browser = nullptr;  // owned by the window
  zip::TZipFile zip;
  std::unique_ptr<server::TQuorvane> server;
  SeenByServer seen;
  std::vector<rtl::String> errors;
  std::vector<com::HRESULT> created;

 private:
  void OnCreated(webview::TCustomEdgeBrowser*, com::HRESULT r) { created.push_back(r); }
};

// A fresh SiteBrowser for each test, its start page shown before the test's body runs; a suite
// gives settings of its own by overriding Settings().
class BrowserTest : public ::testing::Test {
 protected:
  virtual BrowserSettings Settings() { return {}; }
  void SetUp() override;
  void TearDown() override;

  std::string EvalString(const QString& js) { return b->EvalString(js); }
  chromium::TEdgeBrowser* browser() const { return b->browser; }
  QWidget* window() const { return b->window.get(); }

  std::unique_ptr<SiteBrowser> b;
};

}  // namespace e2e

#include "tests/e2e/BrowserFixture.h"

#include <QVBoxLayout>

#include <algorithm>

namespace e2e {

void SeenByServer::OnRequest(webview::TCustomEdgeBrowser*, webview::TWebResourceRequestedEventArgs* args) {
  com::ComPtr<webview::ICoreWebView2WebResourceRequest> r;
  args->ArgsInterface()->Get_Request(r.put());
  webview::LPWSTR uri = nullptr;
  r->Get_uri(&uri);
  uris.push_back(rtl::StringToUtf8(uri));
  com::CoTaskMemFree(uri);
}

bool SeenByServer::Saw(const std::string& part) const {
  return std::any_of(uris.begin(), uris.end(), [&](const std::string& u) { return u.find(part) != std::string::npos; });
}

SiteBrowser::SiteBrowser(BrowserSettings s) : settings(std::move(s)) {
  window = std::make_unique<QWidget>();
  window->setWindowTitle(settings.caption);
  browser = new chromium::TEdgeBrowser(window.get());
  if (settings.show) {
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(browser);
  }
  browser->SetUserDataFolder(rtl::Utf8ToString(dir.File("profile")));
  browser->LaunchSettings.DownloadFolder = QString::fromStdString(dir.File("downloads"));
  browser->OnError = [this](const rtl::String& m) { errors.push_back(m); };
  if (settings.record) {
    browser->OnWebResourceRequested = webview::TWebResourceRequestedEvent::Of<&SeenByServer::OnRequest>(&seen);
    browser->OnCreateWebViewCompleted = webview::TWebViewStatusEvent::Of<&SiteBrowser::OnCreated>(this);
  }
  if (settings.prepare) settings.prepare(*browser);
  if (settings.show) {
    window->resize(settings.size);
    window->show();
  }
  if (settings.site) {
    settings.site->WriteTo(dir.File("belmarrow.zip"));
    zip.Open(rtl::Utf8ToString(dir.File("belmarrow.zip")), zip::zmRead);
    server = std::make_unique<server::TQuorvane>(&zip, browser, u"*://belmarrow/*");
    server->SetCallOldEventHandlers(settings.record);
  }
  if (settings.start) browser->Navigate(*settings.start);
}

SiteBrowser::~SiteBrowser() {
  // The server lets go of the control's handlers before the control goes.
  server.reset();
  window.reset();
}

::testing::AssertionResult SiteBrowser::StartPageShown() {
  if (!testsupport::WaitUntil([&] { return browser->HasWebView(); }, settings.startLimit))
    return ::testing::AssertionFailure() << "the web view was not created within " << settings.startLimit.count() << " ms";
  if (!settings.start) return ::testing::AssertionSuccess();
  const std::string expected = rtl::StringToUtf8(*settings.start) + " complete";
  const QString js = "location.href + ' ' + document.readyState";
  if (!testsupport::WaitUntil([&] { return EvalString(js) == expected; }))
    return ::testing::AssertionFailure() << "the start page did not load: " << EvalString(js);
  return ::testing::AssertionSuccess();
}

void BrowserTest::SetUp() {
  b = std::make_unique<SiteBrowser>(Settings());
  ASSERT_TRUE(b->StartPageShown());
}

void BrowserTest::TearDown() { b.reset(); }

}  // namespace e2e

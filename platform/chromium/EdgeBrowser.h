#pragma once
// The browser control that users run: Chromium, driven over its DevTools pipe, with its window
// inside this widget.
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/cdp/Cbor.h"
#include "platform/cdp/RestartBudget.h"
#include "platform/webview/CustomEdgeBrowser.h"
#include "platform/webview/WebResource.h"

namespace cdp { class TDownloads; }

namespace chromium {

class ChromiumProcess;
class DownloadBar;
class PopupWindow;
class X11WindowCatcher;
class X11Embedder;

class TEdgeBrowser : public QWidget, public webview::TCustomEdgeBrowser {
  Q_OBJECT
  // Set from the form description; the text goes to the engine layer unchanged.
  Q_PROPERTY(QString UserDataFolder READ userDataFolder WRITE setUserDataFolder)
 public:
  explicit TEdgeBrowser(QWidget* parent = nullptr);
  ~TEdgeBrowser() override;

  bool Navigate(const rtl::String& AUri) override;
  void AddWebResourceRequestedFilter(const rtl::String& URI, webview::COREWEBVIEW2_WEB_RESOURCE_CONTEXT ResourceContext) override;
  void RemoveWebResourceRequestedFilter(const rtl::String& URI, webview::COREWEBVIEW2_WEB_RESOURCE_CONTEXT ResourceContext) override;
  webview::ICoreWebView2Environment* EnvironmentInterface() const override { return FEnvironment.get(); }

  bool HasWebView() const { return FState == State::Ready; }
  QString userDataFolder() const { return QString::fromStdU16String(UserDataFolder()); }
  void setUserDataFolder(const QString& v) { SetUserDataFolder(v.toStdU16String()); }

  // For tests: the Chromium binary to run instead of the system's, and JavaScript evaluated in
  // the page with its result (by value) or an error text.
  QString BrowserExecutable;
  static inline QString DefaultBrowserExecutable;  // for every control that names none
  static inline QStringList ExtraBrowserArguments;  // for benchmarks: file:// pages that fetch
  void Evaluate(const QString& expression, std::function<void(const cdp::Value* result, const std::string& error)> done);
  // Any DevTools command to the page's session.
  void Command(const std::string& method, cdp::Map params, std::function<void(const cdp::Value* result, const std::string& error)> done);
  // Where downloads go; empty for the user's download folder.
  QString DownloadFolder;
  const DownloadBar* Downloads() const { return FDownloadBar; }
  // The windows of ours that show the page's new windows.
  std::vector<PopupWindow*> Popups() const;
  std::uint32_t EmbeddedWindow() const;
  qint64 BrowserPid() const;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  enum class State { None, Starting, Ready };
  void StartWebView();
  void CreationFailed(com::HRESULT hr, const QString& why);
  void OnEvent(const std::string& method, const cdp::Value& params, const std::string& sessionId);
  void MaybeReady();
  void AfterCreated();
  void NavigateOnceFiltersAcknowledged();
  void SendFilters();
  void NavigateNow(const rtl::String& uri);
  void HandlePaused(const cdp::Value& params);
  void FulfillOrContinue(const std::string& requestId, const cdp::Value& request, webview::TWebResourceRequestedArgs& args);
  void BrowserGone();
  void ComeBack();
  void StartOver();
  void Reset();
  void SyncGeometry();
  void SetUpFocus();
  void ShowFullScreen(bool on);
  void PopupTargetEvent(const std::string& method, const cdp::Value& info);
  void PairPopups();
  void ClosePopups();

  State FState = State::None;
  std::unique_ptr<ChromiumProcess> FChromium;
  std::unique_ptr<X11Embedder> FEmbedder;
  com::ComPtr<webview::TEnvironment> FEnvironment;
  std::vector<rtl::String> FFilters;
  int FFiltersInFlight = 0;       // Fetch.enable commands not yet acknowledged
  bool FAwaitingFilters = false;  // the remembered navigation waits for them
  rtl::String FRememberedUri;
  rtl::String FShownUri;      // the page the web view shows, shown again when the engine comes back
  bool FComingBack = false;   // starting anew after the engine died
  cdp::TRestartBudget FRestarts;
  std::string FTargetId, FSessionId;
  bool FAttached = false, FEmbedded = false, FUseX11 = true;
  bool FDestroying = false;
  QTimer FStartTimeout;
  int FStartsLeft = 0;  // further starts when Chromium's window escapes the embedding
  std::uint32_t FFocusTop = 0;
  std::optional<Qt::WindowStates> FStateBeforeFullScreen;
  std::unique_ptr<cdp::TDownloads> FDownloads;
  // New windows: Chromium's targets and its X windows come apart and are paired in order.
  std::unique_ptr<X11WindowCatcher> FCatcher;
  std::string FWindowClass;
  struct CaughtWindow { std::uint32_t window; QSize size; };
  std::vector<CaughtWindow> FCaughtWindows;
  std::vector<std::string> FNewTargets;
  std::map<std::string, std::unique_ptr<PopupWindow>> FPopups;  // by target
  std::map<std::string, QString> FPopupTitles;
  DownloadBar* FDownloadBar;  // while the page is full screen
};

}  // namespace chromium

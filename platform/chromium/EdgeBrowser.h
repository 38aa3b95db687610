#pragma once
// The browser control that users run: Chromium, driven over its DevTools pipe, with its window
// inside this widget.
#include <QTimer>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/cdp/Cbor.h"
#include "platform/cdp/PageSession.h"
#include "platform/cdp/RestartBudget.h"
#include "platform/webview/CustomEdgeBrowser.h"
#include "platform/webview/WebResource.h"

namespace cdp { class TDownloads; }

namespace chromium {

class ChromiumProcess;
class DownloadBar;
class PopupWindow;
class X11Embedder;
class X11WindowCatcher;

// How the control starts Chromium; read at each start.
struct TLaunchSettings {
  QString BrowserExecutable;       // empty: the system's Chromium; QUORVANE_BROWSER names another
  QStringList ExtraArguments;      // for benchmarks: file:// pages that fetch
  bool LetFirstWindowEscape = false;  // for tests: the first window is mapped before it is taken
  QString DownloadFolder;          // where downloads go; empty: the user's download folder
};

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

  TLaunchSettings LaunchSettings;
  // For tests: JavaScript evaluated in the page with its result (by value) or an error text,
  // and any DevTools command to the page's session.
  void Evaluate(const QString& expression, cdp::PageSession::Done done);
  void Command(const std::string& method, cdp::Map params, cdp::PageSession::Done done);
  std::uint32_t EmbeddedWindow() const;
  // Without an X11 display Chromium's own window stands for the one this widget is in.
  bool StandingIn() const { return FStandingIn; }

 signals:
  // Chromium's own window stands for ours from now on (true), or no longer does (false: the
  // engine failed or ended, and ours has to be shown in its place).
  void StandInChanged(bool standsIn);
  // The user closed Chromium's own window while it stood for ours.
  void StandInClosed();

 public:
  qint64 BrowserPid() const;
  // Whether a window was let escape at the launch settings' request.
  bool LetAWindowEscape() const;
  const DownloadBar* Downloads() const { return FDownloadBar; }
  // The windows of ours that show the page's new windows.
  std::vector<PopupWindow*> Popups() const;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  // Reports reach OnError from the event loop, never from inside the pipe's or X's callbacks.
  void ReportError(const rtl::String& Message) override;

 private:
  enum class State { None, Starting, Ready };
  void StartWebView();
  void CreationFailed(com::HRESULT hr, const QString& why);
  void Embedded();
  void MaybeReady();
  void BrowserGone();
  void SetStandingIn(bool standsIn);
  void PinTitle();
  void ChromiumEnded(int exitCode);
  void OwnWindowClosed();
  void ComeBack();
  void StartOver();
  void Reset();
  void SyncGeometry();
  void SetUpFocus();
  void BrowserEvent(const std::string& method, const cdp::Value& params, const std::string& sessionId);
  void ShowFullScreen(bool on);
  void PopupTargetEvent(const std::string& method, const cdp::Value& params);
  void PairPopups();
  void ClosePopups();
  void TabbedTargetKnown(const std::string& id);
  void NavigateTarget(const std::string& id, const std::string& url);

  State FState = State::None;
  std::unique_ptr<ChromiumProcess> FChromium;
  std::unique_ptr<X11Embedder> FEmbedder;
  std::unique_ptr<cdp::PageSession> FSession;
  com::ComPtr<webview::TEnvironment> FEnvironment;
  std::vector<rtl::String> FFilters;
  rtl::String FRememberedUri;
  rtl::String FShownUri;      // the page the web view shows, shown again when the engine comes back
  bool FComingBack = false;   // starting anew after the engine died
  cdp::TRestartBudget FRestarts;
  bool FEmbedded = false, FUseX11 = true;
  bool FDestroying = false;
  bool FStandingIn = false;
  QTimer FStartTimeout;
  int FStartsLeft = 0;  // further starts when Chromium's window escapes the embedding
  bool FLetAWindowEscape = false;
  std::uint32_t FFocusTop = 0;
  std::optional<Qt::WindowStates> FStateBeforeFullScreen;  // while the page is full screen
  std::unique_ptr<cdp::TDownloads> FDownloads;
  DownloadBar* FDownloadBar;
  // New windows: Chromium's targets and its X windows come apart and are paired in order.
  std::unique_ptr<X11WindowCatcher> FCatcher;
  std::string FWindowClass;
  struct CaughtWindow { std::uint32_t window; QSize size; bool tabbed; };
  std::vector<CaughtWindow> FCaughtWindows;
  std::vector<std::string> FNewTargets;
  std::map<std::string, std::unique_ptr<PopupWindow>> FPopups;  // by target
  std::map<std::string, QString> FPopupTitles;
  std::map<std::string, std::string> FTargetUrls;  // of new targets not yet in a window of ours
  // Chromium's own browser windows (a link opened in a new tab, the page's source): by target,
  // until their address is known and they give way to a pop-up of ours.
  std::map<std::string, std::unique_ptr<QTimer>> FTabbed;
  std::vector<std::string> FPopupAddresses;  // for the blank pop-ups opened in their place
  std::set<std::string> FRaiseWhenShown;  // pop-ups showing the page's source, by target
};

}  // namespace chromium

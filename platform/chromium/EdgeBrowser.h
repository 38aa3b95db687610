#pragma once
// The browser control that users run: Chromium, driven over its DevTools pipe, with its window
// inside this widget. The widget itself keeps the geometry, the focus and the full screen, and
// shows one embedded window; the engine's runs (Engine, EngineRun) and the page's new windows
// (NewWindows) live in rooms of their own.
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/cdp/Cbor.h"
#include "platform/cdp/PageSession.h"
#include "platform/cdp/PausedRequest.h"
#include "platform/chromium/MediaPieces.h"
#include "platform/webview/CustomEdgeBrowser.h"
#include "platform/webview/WebResource.h"

namespace cdp { class TDownloads; }
namespace x11 { class X11Connection; }

namespace chromium {

class DownloadBar;
class Engine;
struct ChromiumLaunch;
class NewWindows;
class PopupWindow;

// How the control starts Chromium; read at each start.
struct TLaunchSettings {
  QString BrowserExecutable;       // empty: the system's Chromium; QUORVANE_BROWSER names another
  QStringList ExtraArguments;      // the caller's: the virtual host's (VirtualHostArguments), a benchmark's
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
  // Starts Chromium ahead of the first Navigate, so that its start overlaps with what the caller
  // does before it (opening a large archive, on another thread: this one's event loop has to
  // run meanwhile, since Chromium's window is taken from it as it is created). Until that
  // Navigate nothing of the engine is reported (its coming up and its failure wait for it) and
  // the control has no web view, so that one other thread may hook its events and add filters
  // meanwhile; its window goes into this control's, which is not shown yet. Does nothing where
  // Chromium cannot be found or its profile folder cannot be made (Navigate says so) or where it
  // cannot be embedded (its own window would show
  // at once).
  void PrepareEngine();
  // Ends what PrepareEngine started, unseen, when no navigation is to come.
  void CancelPreparedEngine();
  void AddWebResourceRequestedFilter(const rtl::String& URI, webview::COREWEBVIEW2_WEB_RESOURCE_CONTEXT ResourceContext) override;
  void RemoveWebResourceRequestedFilter(const rtl::String& URI, webview::COREWEBVIEW2_WEB_RESOURCE_CONTEXT ResourceContext) override;
  webview::ICoreWebView2Environment* EnvironmentInterface() const override { return FEnvironment.get(); }

  bool HasWebView() const;
  QString userDataFolder() const { return QString::fromStdU16String(UserDataFolder()); }
  void setUserDataFolder(const QString& v) { SetUserDataFolder(v.toStdU16String()); }

  TLaunchSettings LaunchSettings;
  // The pieces a media element gets of a large body (MediaPieces.h); read at each request.
  TMediaPieceSizes MediaPieceSizes;
  // For tests: JavaScript evaluated in the page with its result (by value) or an error text,
  // and any DevTools command to the page's session.
  void Evaluate(const QString& expression, cdp::PageSession::Done done);
  void Command(const std::string& method, cdp::Map params, cdp::PageSession::Done done);
  std::uint32_t EmbeddedWindow() const;
  // Without an X11 display Chromium's own window stands for the one this widget is in.
  bool StandingIn() const;

 signals:
  // Chromium's own window stands for ours from now on (true), or no longer does (false: the
  // engine failed or ended, and ours has to be shown in its place).
  void StandInChanged(bool standsIn);
  // The user closed Chromium's own window while it stood for ours.
  void StandInClosed();

 public:
  qint64 BrowserPid() const;
  // How often the engine started over since it was started (or came back): Chromium's window
  // escaped the embedding.
  int StartsOver() const;
  // Whether the current run let a window escape at the launch settings' request.
  bool LetAWindowEscape() const;
  const DownloadBar* Downloads() const { return FDownloadBar; }
  DownloadBar* Downloads() { return FDownloadBar; }
  const cdp::TDownloads* DownloadList() const { return FDownloads.get(); }
  // The windows of ours that show the page's new windows.
  std::vector<PopupWindow*> Popups() const;
  // The engine's DevTools connection while the web view exists, for a tool that speaks to
  // Chromium beside the control.
  cdp::DevToolsClient* DevTools() const;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  // Reports reach OnError from the event loop, never from inside the pipe's or X's callbacks.
  void ReportError(const rtl::String& Message) override;

 private:
  cdp::PageSession* Page() const;  // the page's session while the web view exists
  void EngineUp();
  ChromiumLaunch NextLaunch();
  // A request crosses into the server, which answers it; a body in memory goes out at once, one
  // read as it is sent is read on the engine's reading threads (BodyReads) and sent from the
  // event loop once it is whole.
  void AnswerRequest(cdp::PausedRequest& request);
  // The answer to request, or its failure, with why reported by control while it lives.
  static void Deliver(cdp::PausedRequest& request, std::optional<cdp::Answer> answer, const rtl::String& why, QPointer<TEdgeBrowser> control);
  void EndRun();
  void SyncGeometry();
  void SetUpFocus();
  void Focus(std::uint32_t time = 0);
  void ShowFullScreen(bool on);

  com::ComPtr<webview::TEnvironment> FEnvironment;
  std::shared_ptr<x11::X11Connection> FX11;  // nullptr where Chromium cannot be embedded
  std::unique_ptr<Engine> FEngine;
  std::unique_ptr<NewWindows> FNewWindows;  // while a run is up
  std::unique_ptr<cdp::TDownloads> FDownloads;
  DownloadBar* FDownloadBar;
  std::vector<rtl::String> FFilters;
  MediaPieces FMediaPieces;  // those given in the current run
  rtl::String FRememberedUri;  // navigated to once the web view exists
  rtl::String FShownUri;       // the page the web view shows, shown again when the engine comes back
  bool FFullScreen = false;  // the page is, and so our window has been asked to be
  std::uint32_t FFocusTop = 0;  // our top-level, while it hands the focus to Chromium's window
};

}  // namespace chromium

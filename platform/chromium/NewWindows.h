#pragma once
// The page's new windows (window.open, a link with a target, a link opened in a new tab, the
// page's source), each shown in a window of ours. Chromium's targets for them and its X windows
// come apart and are paired in the order they come (TWindowPairing). Chromium's own browser
// windows (tabs, an address bar) are never shown: a blank pop-up of ours is opened in their place
// and sent where they were to go, unless that is Chromium's New Tab page. Where Chromium shows new
// windows itself, those with its New Tab page are closed. A new window whose only navigation
// became a download closes once the download begins, as a browser's tab opened for one does.
// Lives as long as one run of the engine is up.
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/cdp/DevToolsClient.h"
#include "platform/cdp/PageSession.h"
#include "platform/chromium/WindowPairing.h"

namespace x11 {
class X11Connection;
class X11WindowCatcher;
}  // namespace x11

namespace chromium {

class PopupWindow;

class NewWindows : public QObject {
  Q_OBJECT
 public:
  // x11: nullptr where Chromium shows new windows itself; windowClass: that of the run's
  // windows; embedded: the page's own window, which is none of them.
  NewWindows(std::shared_ptr<x11::X11Connection> x11, cdp::DevToolsClient* client, cdp::PageSession* page, const std::string& windowClass, std::uint32_t embedded,
             QObject* owner = nullptr);
  ~NewWindows() override;

  std::vector<PopupWindow*> Popups() const;

  // How long a browser window's address may stay blank before it is taken to have none.
  static constexpr int kTabbedAddressWithinMs = 2000;

 private:
  void Created(const cdp::TargetInfo& target);
  void Changed(const cdp::TargetInfo& target);
  void Destroyed(const std::string& id);
  void Pair();
  void TabbedTargetKnown(const std::string& id);
  void NavigateTarget(const std::string& id, const std::string& url);
  // Browser.downloadWillBegin: frame is the frame whose navigation became the download.
  void DownloadBegan(const std::string& frame);
  // Whether the target is a new window of ours that never showed a page of its own.
  bool Blank(const std::string& id) const;
  void CloseDownloadOnly(const std::string& id);

  std::shared_ptr<x11::X11Connection> FX;
  QPointer<cdp::DevToolsClient> FClient;
  QPointer<cdp::PageSession> FPage;
  std::unique_ptr<x11::X11WindowCatcher> FCatcher;
  TWindowPairing FPairing;
  std::map<std::string, cdp::TargetInfo> FTargets;  // of new targets not yet in a window of ours
  std::map<std::string, std::unique_ptr<PopupWindow>> FPopups;  // by target
  // Chromium's own browser windows, by target, until their address is known.
  std::map<std::string, std::unique_ptr<QTimer>> FTabbed;
  std::set<std::string> FRaiseWhenShown;  // pop-ups showing the page's source, by target
  std::set<std::string> FShowedPage;      // new windows that had an address of their own, by target
  std::set<std::string> FDownloadOnly;    // new windows that only downloaded, until their window comes
};

}  // namespace chromium

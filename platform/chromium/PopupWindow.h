#pragma once
// A window of ours for a page's new window (window.open, a link to a new window): the program's
// icon, the page's title as caption, no browser controls; Chromium's window for that page inside.
#include <QWidget>

#include <cstdint>
#include <memory>

namespace x11 {
class X11Connection;
class X11Embedder;
}  // namespace x11

namespace chromium {

class PopupWindow : public QWidget {
  Q_OBJECT
 public:
  // size: Chromium's window in device pixels, as the page asked for it.
  PopupWindow(std::shared_ptr<x11::X11Connection> x11, QSize size);
  ~PopupWindow() override;

  // Shows this window with Chromium's window (caught already) in it.
  void Adopt(std::uint32_t window);
  std::uint32_t EmbeddedWindow() const;
  // The page is gone: the window closes without asking it, and goes once its callbacks are done.
  void Dismiss();

 signals:
  void CloseRequested();  // the user closes it: the page is closed, and with it this window
  void Gone();            // Chromium's window went away

 protected:
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void SyncGeometry();

  std::shared_ptr<x11::X11Connection> FX;
  std::unique_ptr<x11::X11Embedder> FEmbedder;
  std::uint32_t FFocusTop = 0;
  bool FClosing = false;  // closed by the control itself
};

}  // namespace chromium

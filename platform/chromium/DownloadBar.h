#pragma once
// The strip along the bottom of the browser control that shows a running download (its name and
// a progress bar, a button that cancels it) and then, for a few seconds, where it went or why it
// failed.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <map>

namespace cdp { class TDownloads; }

namespace chromium {

class DownloadBar : public QWidget {
  Q_OBJECT
 public:
  explicit DownloadBar(QWidget* parent = nullptr);
  void Follow(cdp::TDownloads* downloads);

  QString Text() const { return FLabel->text(); }
  bool ShowsProgress() const { return FProgress->isVisible(); }
  // The user's click on the cancel button, for the download shown.
  void CancelShown() { FCancel->click(); }

 signals:
  void VisibilityChanged();  // the control makes room for it or takes the room back

 private:
  void ShowCurrent();
  void SetShown(bool on);

  struct Running { QString name; qint64 received = 0, total = 0; };
  std::map<QString, Running> FRunning;
  QString FCurrent;  // the one shown while several run
  QLabel* FLabel;
  QProgressBar* FProgress;
  QPushButton* FCancel;
  QTimer FNoticeTimer;
};

}  // namespace chromium

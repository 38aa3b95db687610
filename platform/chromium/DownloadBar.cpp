#include "platform/chromium/DownloadBar.h"

#include <QHBoxLayout>

#include "platform/cdp/Downloads.h"

namespace chromium {

namespace {
constexpr int kNoticeMs = 8000;
}

DownloadBar::DownloadBar(QWidget* parent) : QWidget(parent), FLabel(new QLabel(this)), FProgress(new QProgressBar(this)), FCancel(new QPushButton(tr("Cancel"), this)) {
  setAutoFillBackground(true);
  FLabel->setTextFormat(Qt::PlainText);  // a name such as "<b>x</b>.html" is shown as it stands
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 4, 8, 4);
  layout->addWidget(FLabel, 1);
  layout->addWidget(FProgress);
  layout->addWidget(FCancel);
  FCancel->hide();
  FProgress->setMinimumWidth(200);
  FNoticeTimer.setSingleShot(true);
  connect(&FNoticeTimer, &QTimer::timeout, this, [this] {
    if (FRunning.empty()) SetShown(false);
    else ShowCurrent();
  });
  hide();
}

void DownloadBar::Follow(cdp::TDownloads* downloads) {
  connect(FCancel, &QPushButton::clicked, downloads, [this, downloads] {
    if (!FCurrent.isEmpty()) downloads->Cancel(FCurrent);
  });
  connect(downloads, &cdp::TDownloads::Started, this, [this](const QString& id, const QString& name) {
    FRunning[id] = {name};
    FCurrent = id;
    ShowCurrent();
  });
  connect(downloads, &cdp::TDownloads::Progress, this, [this](const QString& id, qint64 received, qint64 total) {
    const auto it = FRunning.find(id);
    if (it == FRunning.end()) return;
    it->second.received = received;
    it->second.total = total;
    if (id == FCurrent && !FNoticeTimer.isActive()) ShowCurrent();
  });
  connect(downloads, &cdp::TDownloads::Finished, this, [this](const QString& id, const QString& path, const QString& error) {
    const auto it = FRunning.find(id);
    const QString name = it != FRunning.end() ? it->second.name : QString();
    if (it != FRunning.end()) FRunning.erase(it);
    if (FCurrent == id) FCurrent = FRunning.empty() ? QString() : FRunning.begin()->first;
    FProgress->hide();
    FCancel->hide();
    FLabel->setText(error.isEmpty() ? tr("Downloaded to %1").arg(path) : tr("%1 was not downloaded: %2").arg(name, error));
    SetShown(true);
    FNoticeTimer.start(kNoticeMs);
  });
}

void DownloadBar::ShowCurrent() {
  const auto it = FRunning.find(FCurrent);
  if (it == FRunning.end()) return;
  const Running& r = it->second;
  const QString more = FRunning.size() > 1 ? tr(" (and %n more)", nullptr, static_cast<int>(FRunning.size() - 1)) : QString();
  FLabel->setText(tr("Downloading %1%2").arg(r.name, more));
  // Without a known size the bar only shows that something happens.
  FProgress->setRange(0, r.total > 0 ? 1000 : 0);
  if (r.total > 0) FProgress->setValue(static_cast<int>(r.received * 1000 / r.total));
  FProgress->show();
  FCancel->show();
  SetShown(true);
}

void DownloadBar::SetShown(bool on) {
  if (on == !isHidden()) return;
  setVisible(on);
  emit VisibilityChanged();
}

}  // namespace chromium

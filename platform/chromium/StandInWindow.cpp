#include "platform/chromium/StandInWindow.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include "platform/chromium/BrowserScripts.h"

namespace chromium {

bool CanEmbed() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

QStringList OwnWindowArguments() {
  // A Wayland session without XWayland has no X11 display at all; where both exist (Qt forced
  // onto another platform), Chromium goes where a display is named, X11 as before.
  const bool wayland = QGuiApplication::platformName().startsWith(QLatin1String("wayland")) ||
                       (qEnvironmentVariableIsEmpty("DISPLAY") && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"));
  return {wayland ? QStringLiteral("--ozone-platform=wayland") : QStringLiteral("--ozone-platform=x11"), QStringLiteral("--start-maximized")};
}

QString OwnWindowPlaceholder() { return QStringLiteral("--app=data:text/html;quorvane,"); }

QString PinTitleScript(const QString& caption) {
  const QString quoted = QString::fromUtf8(QJsonDocument(QJsonArray{caption}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
  return BrowserScript(QStringLiteral("pin-title.js")).replace(QStringLiteral("__CAPTION__"), quoted);
}

}  // namespace chromium

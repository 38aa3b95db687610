#include "platform/chromium/OwnWindow.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>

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
  // The first title element is the document's title: setting it as soon as the parser has made
  // the head puts ours before the page's, and any later change is set back at once, before
  // Chromium passes the title on to its window.
  const QString quoted = QString::fromUtf8(QJsonDocument(QJsonArray{caption}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
  return QStringLiteral(
             "(() => {"
             " if (window !== window.top) return;"
             " const caption = %1;"
             " const pin = () => { if (document.title !== caption) document.title = caption; };"
             " pin();"
             " new MutationObserver(pin).observe(document, {subtree: true, childList: true, characterData: true});"
             "})();")
      .arg(quoted);
}

}  // namespace chromium

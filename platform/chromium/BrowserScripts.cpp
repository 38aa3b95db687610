#include "platform/chromium/BrowserScripts.h"

#include <QFile>

// Resources in a static library are registered only when something refers to them; the macro
// declares them, which it can only do outside any namespace.
static void RegisterScripts() { Q_INIT_RESOURCE(scripts); }

namespace chromium {

QString BrowserScript(const QString& name) {
  static const bool registered = (RegisterScripts(), true);
  (void)registered;
  QFile file(QStringLiteral(":/quorvane/") + name);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

}  // namespace chromium

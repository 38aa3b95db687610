#pragma once
// The JavaScript the control runs in the browser (in its pages and its service workers), kept as
// files of their own among the library's resources.
#include <QString>

namespace chromium {

// The script named (a file in scripts/), empty when there is none.
QString BrowserScript(const QString& name);

}  // namespace chromium

#pragma once
// The JavaScript the control runs in the page, kept as files of their own among the library's
// resources.
#include <QString>

namespace chromium {

// The script named (a file in scripts/), empty when there is none.
QString Script(const QString& name);

}  // namespace chromium

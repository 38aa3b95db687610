#pragma once
// A whole file read or written by a test, with Qt's file API.
#include <QByteArray>
#include <QString>

namespace testsupport {

// The file's bytes, or "(missing)" where it cannot be read, so that a comparison says so.
QByteArray ReadFile(const QString& path);
// Whether bytes were written as path's whole content.
bool WriteFile(const QString& path, const QByteArray& bytes);

}  // namespace testsupport

#pragma once
// The fixture site of the real-browser tests, and waiting on Qt's event loop.
#include <QByteArray>

#include <chrono>
#include <functional>
#include <string>

#include "tests/support/ZipBuilder.h"

namespace e2e {

// Pages, a style sheet, a picture, a script, JSON, a sub-directory, an iframe, an empty entry, a
// large entry, a sound and a file to download.
testsupport::ZipBuilder FixtureSite();
testsupport::Bytes LargeEntry();  // the 30 MB entry
testsupport::Bytes DownloadEntry();  // files/report.bin, 3 MiB that the browser downloads
QByteArray Png(int w, int h, unsigned rgb);
QByteArray Wav(double seconds);

// Runs the event loop until done() or the time is up; returns done().
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace e2e

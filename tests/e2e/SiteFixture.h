#pragma once
// The fixture site of the real-browser tests, and commands and evaluations in its page.
#include <QByteArray>

#include <QString>

#include <chrono>
#include <optional>
#include <string>

#include "platform/cdp/Cbor.h"
#include "tests/support/Wait.h"
#include "tests/support/ZipBuilder.h"

namespace chromium { class TEdgeBrowser; }

namespace e2e {

// Pages, a style sheet, a picture, a script, JSON, a sub-directory, an iframe, an empty entry, a
// large entry, a sound and a file to download.
testsupport::ZipBuilder FixtureSite();
testsupport::Bytes LargeEntry();  // the 30 MB entry
testsupport::Bytes DownloadEntry();  // files/report.bin, 3 MiB that the browser downloads
QByteArray Png(int w, int h, unsigned rgb);
QByteArray Wav(double seconds);

// A command to the page's session, and JavaScript evaluated in the page (its result by value),
// each waited for on the event loop.
struct Result {
  std::optional<cdp::Value> value;
  std::string error;  // the engine's, or "timed out"
};
Result DevToolsCommand(chromium::TEdgeBrowser* browser, const std::string& method, cdp::Map params = {},
                       std::chrono::milliseconds limit = testsupport::kWaitLimit);
Result Eval(chromium::TEdgeBrowser* browser, const QString& js, std::chrono::milliseconds limit = testsupport::kWaitLimit);
// The page's string result, or what came instead.
std::string EvalString(chromium::TEdgeBrowser* browser, const QString& js);

}  // namespace e2e

#pragma once
// What the browser benchmarks set beside the program in the same run: the paths to the same
// files and their browsers, the same files over loopback HTTP, the bare fulfilment (a second
// Chromium whose requests are answered from bytes in memory by a handler on the pipe client
// itself), the page's own clock for one fetch, and what each of a browser's processes and the
// program's own spend.
#include <QProcess>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/Median.h"
#include "platform/cdp/DevToolsClient.h"
#include "platform/mime/MimeTypes.h"
#include "platform/rtl/String.h"
#include "tests/e2e/BrowserFixture.h"

namespace bench {

// One way to the same files in a run: its name in the figures, the browser of its own that takes
// it (staying on one origin, so that no sample meets a new renderer process), and the base of its
// URLs.
struct Path {
  const char* name;
  e2e::SiteBrowser* browser;
  QString base;
};

// The base of the program's URLs: the archive's virtual host.
inline const QString kArchiveBase = QStringLiteral("http://belmarrow/");

// The program's browser in a run: the site served from its archive, its start page shown, the
// server's requests unrecorded so that only the server stands in the archive's path.
e2e::BrowserSettings ProgramSettings(testsupport::ZipBuilder site, std::function<void(chromium::TEdgeBrowser&)> prepare = {});
// A baseline's browser: no archive and no server, nothing navigated to.
e2e::BrowserSettings BaselineSettings(std::function<void(chromium::TEdgeBrowser&)> prepare = {});

std::optional<cdp::Value> Eval(e2e::SiteBrowser& b, const QString& js);
double Number(const cdp::Value* v);
double Number(e2e::SiteBrowser& b, const QString& js);

// Navigates the path's browser to page below its base and waits until the page has loaded;
// false when it has not within limit.
bool Show(const Path& path, const QString& page, std::chrono::milliseconds limit = std::chrono::seconds(60));

// One fetch by the page, on the page's wall clock (ms since the epoch): its start, its response's
// headers, and the whole body in the page.
struct Fetched {
  double start = -1, headers = -1, body = -1;
  double Ms() const { return body - start; }
};
Fetched Fetch(e2e::SiteBrowser& b, const QString& url);

// Python's threaded HTTP server on a folder, on a free loopback port; every response says not to
// be stored, so that each sample is fetched anew as from the archive. One byte range of a file
// gets those bytes (206), as from any web server, so that a media element really seeks.
class HttpServer {
 public:
  // One that did not start says so on stderr and has no port.
  explicit HttpServer(const QString& root);
  ~HttpServer();
  int Port() const { return FPort; }
  // The base of its URLs, "http://127.0.0.1:<port>/".
  QString Base() const { return QString("http://127.0.0.1:%1/").arg(FPort); }

 private:
  QProcess FProcess;
  int FPort = 0;
};

// Answers the floor browser's requests for http://belmarrow/<name> from bytes in memory,
// straight on the pipe client, as the server maps them: a folder's index.html for the folder too.
class BareFulfilment {
 public:
  // withLength: each answer says its body's length (Content-Length), as a server's would.
  explicit BareFulfilment(bool withLength = false);
  void SetWithLength(bool withLength) { FWithLength = withLength; }
  void Add(const std::string& name, std::shared_ptr<const rtl::TBytes> body);
  // name answered 404 with page, as the server answers a path that names no entry.
  void AddNotFound(const std::string& name, std::shared_ptr<const rtl::TBytes> page);
  // name answered 301 to name + "/", the query kept, as the server answers a folder without its slash.
  void AddFolder(const std::string& name);
  // Takes the client's events from every other handler of it and asks Chromium for its requests.
  bool Attach(cdp::DevToolsClient* client);
  // Requests for the files that reached us, so far: any the browser took from a cache are
  // missing here.
  int Answered() const { return FAnswered; }

 private:
  struct Answer {
    int status = 200;
    const char* phrase = "OK";
    std::string type;  // empty: a redirect to the folder
    std::shared_ptr<const rtl::TBytes> body;
  };
  void Paused(const cdp::Value& params);
  mime::TMimeTypes FTypes;  // the server's table, for the files' types
  std::map<std::string, Answer> FAnswers;
  cdp::DevToolsClient* FClient = nullptr;
  int FAnswered = 0;
  bool FWithLength;
};

// A field of this process's /proc status in bytes ("VmRSS", "VmHWM"), -1 when missing.
double OwnStatus(const std::string& field);

// This process's resident set at its peak since Begin, above what it was then: what a path costs
// the program, whose server and control run in the benchmark's own process.
class OwnGrowth {
 public:
  // Forgets the peak so far (the kernel's high-water mark is set to the resident set now).
  void Begin();
  double Peak() const;  // bytes

 private:
  double FBefore = 0;
};

// The processes of one Chromium (the browser's and all it started), by their role and each
// thread's name: CPU time spent, pages of memory touched fresh (minor faults: where a body is
// copied into memory just allocated, each of its pages costs a fault, which on a virtual machine
// can cost more than the copy), and the largest resident set seen while sampled.
class EngineUse {
 public:
  explicit EngineUse(qint64 browserPid) : FRoot(browserPid) {}
  // Starts counting from now: CPU times and faults taken as the base, peaks forgotten.
  void Begin();
  // Looks at every process's resident set once; the caller does so while waiting.
  void Sample();
  // CPU ms per "role/thread user|sys" since Begin, the largest first; only those above minMs.
  std::vector<std::pair<std::string, double>> CpuSince(double minMs = 20) const;
  // Pages touched fresh per "role/thread" since Begin, the most first; only those above minPages.
  std::vector<std::pair<std::string, double>> FaultsSince(double minPages) const;
  // The largest resident set (bytes) of any one process since Begin, and that process's role.
  std::pair<std::string, double> Peak() const;

 private:
  struct Counts {
    std::map<std::string, double> cpu, faults;
  };
  Counts Read() const;
  qint64 FRoot;
  Counts FBase;
  std::map<qint64, std::pair<std::string, double>> FPeaks;
};

// What one sample on a path costs, watched from construction to End: the largest resident set of
// any one of the path's Chromium processes, looked at every 20 ms on the event loop the sample
// waits on, its processes' CPU time, and the program's own growth.
class UseWatch {
 public:
  explicit UseWatch(e2e::SiteBrowser& browser);
  // Stops looking, after one last look.
  void End();
  const EngineUse& Engine() const { return FEngine; }
  double OwnPeak() const { return FOwn.Peak(); }

 private:
  EngineUse FEngine;
  OwnGrowth FOwn;
  QTimer FSampler;
};

}  // namespace bench

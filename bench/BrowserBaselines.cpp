/*
 * Sets up the browsers and rivals a benchmark compares, times a page's fetches, and reads from
 * /proc what memory and CPU time they cost. Scripts run through one Eval, whose results Number and
 * Fetch turn into plain figures with -1 for failure. The baselines are a Python HTTP server run as
 * a child process and a table of in-memory answers sent straight over a DevTools client; that
 * table is filled first and then attached. EngineUse and OwnGrowth work by difference: Begin takes
 * a base, and later readings are set against it. UseWatch drives both, sampling from a timer that
 * turns only while the event loop runs.
 */
#include "bench/BrowserBaselines.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/mime/MimeTypes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Trace.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace bench {

e2e::BrowserSettings ProgramSettings(testsupport::ZipBuilder site, std::function<void(chromium::TEdgeBrowser&)> prepare) {
  return {.site = std::move(site), .start = kArchiveBase.toStdU16String(), .size = {800, 600}, .record = false, .prepare = std::move(prepare)};
}

e2e::BrowserSettings BaselineSettings(std::function<void(chromium::TEdgeBrowser&)> prepare) {
  return {.site = std::nullopt, .start = std::nullopt, .size = {800, 600}, .record = false, .prepare = std::move(prepare)};
}

// A script that throws or times out is reported on stderr and normally leaves no value, so callers
// test the result rather than catch anything.
std::optional<cdp::Value> Eval(e2e::SiteBrowser& b, const QString& js) {
  const e2e::Result r = b.Eval(js, 300s);
  if (!r.error.empty()) std::fprintf(stderr, "evaluate: %s\n", r.error.c_str());
  return r.value;
}

// A script's number may arrive as a double or as an integer, so both are tried. Null and anything
// that is not a number give -1, which a caller cannot tell from a real -1.
double Number(const cdp::Value* v) {
  if (!v) return -1;
  if (const auto* d = std::get_if<double>(&v->v)) return *d;
  std::int64_t i = 0;
  return v->Int(i) ? double(i) : -1;
}

double Number(e2e::SiteBrowser& b, const QString& js) {
  const auto v = Eval(b, js);
  return v ? Number(&*v) : -1;
}

// Waiting for the address together with the ready state keeps the page shown before, itself long
// complete, from ending the wait. The page must be spelled as the browser reports it: one that
// redirects elsewhere never matches and gives false at the limit.
bool Show(const Path& path, const QString& page, std::chrono::milliseconds limit) {
  const QString url = path.base + page;
  path.browser->browser->Navigate(url.toStdU16String());
  return testsupport::WaitUntil([&] { return path.browser->EvalString("location.href + ' ' + document.readyState") == (url + " complete").toStdString(); },
                                limit);
}

// timeOrigin + now() puts the page's clock on the epoch, so its times can be set beside marks
// taken outside the page. An empty body is thrown as an error.
Fetched Fetch(e2e::SiteBrowser& b, const QString& url) {
  const auto v = Eval(b, QString("(async () => { const now = () => performance.timeOrigin + performance.now();"
                                 " const t = now(); const r = await fetch('%1'); const h = now(); const b = await r.arrayBuffer();"
                                 " if (!b.byteLength) throw new Error('empty'); return [t, h, now()]; })()")
                                 .arg(url));
  // After a failure all three times stay -1, so Ms() is then 0, not negative; start tells the two
  // apart.
  const cdp::Array* a = v ? v->AsArray() : nullptr;
  if (!a || a->size() != 3) return {};
  return {Number(&(*a)[0]), Number(&(*a)[1]), Number(&(*a)[2])};
}

// The script binds port 0, so the system picks a free port, and prints it as its first line,
// flushed at once because a pipe is otherwise buffered. Of a 1000-byte file "bytes=900-" gets
// bytes 900 to 999 with Content-Length 100, and "bytes=1000-" gets 416. A range without a first
// byte, such as "bytes=-100", does not match the pattern and gets the whole file.
HttpServer::HttpServer(const QString& root) {
  const QString python = QFileInfo::exists("/usr/bin/python3") ? QString("/usr/bin/python3") : QStandardPaths::findExecutable("python3");
  FProcess.start(python, {"-c", R"(
import functools, http.server, os, re, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    disable_nagle_algorithm = True
    def end_headers(self):
        self.send_header('Cache-Control', 'no-store')
        self.send_header('Accept-Ranges', 'bytes')
        super().end_headers()
    def log_message(self, *args):
        pass
    # One byte range of a file, as every web server answers it (Python's own answers only whole
    # files): a media element seeks with these.
    def send_head(self):
        self.left = None
        m = re.fullmatch(r'bytes=(\d+)-(\d*)', self.headers.get('Range', '').strip())
        path = self.translate_path(self.path)
        if not m or not os.path.isfile(path):
            return super().send_head()
        f = open(path, 'rb')
        size = os.fstat(f.fileno()).st_size
        first, last = int(m[1]), min(int(m[2]) if m[2] else size - 1, size - 1)
        if first >= size:
            f.close()
            self.send_response(416)
            self.send_header('Content-Range', 'bytes */%d' % size)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return None
        f.seek(first)
        self.send_response(206)
        self.send_header('Content-Type', self.guess_type(path))
        self.send_header('Content-Range', 'bytes %d-%d/%d' % (first, last, size))
        self.send_header('Content-Length', str(last - first + 1))
        self.end_headers()
        self.left = last - first + 1
        return f
    def copyfile(self, source, outputfile):
        if self.left is None:
            return super().copyfile(source, outputfile)
        while self.left > 0:
            chunk = source.read(min(self.left, 1 << 16))
            if not chunk:
                break
            outputfile.write(chunk)
            self.left -= len(chunk)
class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, address):
        pass  # a media element that seeks drops the answer it was reading
server = Server(('127.0.0.1', 0), functools.partial(Handler, directory=sys.argv[1]))
print(server.server_address[1], flush=True)
server.serve_forever()
)", root});
  // Each wait has up to ten seconds. A missing interpreter, a script that dies or a line that is
  // no number all leave FPort 0, the sign of failure callers check.
  if (FProcess.waitForStarted(10000) && FProcess.waitForReadyRead(10000)) FPort = FProcess.readLine().trimmed().toInt();
  if (!FPort) std::fprintf(stderr, "the loopback HTTP server did not start\n");
}

// serve_forever does not return by itself, so the process is killed, then waited for so that it is
// gone before FProcess is destroyed.
HttpServer::~HttpServer() {
  FProcess.kill();
  FProcess.waitForFinished(5000);
}

BareFulfilment::BareFulfilment(bool withLength) : FWithLength(withLength) { FTypes.AddDefTypes(); }

// The body is held by shared pointer, so the two entries an index page gets share one copy of its
// bytes.
void BareFulfilment::Add(const std::string& name, std::shared_ptr<const rtl::TBytes> body) {
  rtl::String type;
  mime::TKind kind;
  // An extension the table does not know takes the type of "bin", so type is not left empty, which
  // Paused would read as a redirect.
  if (!FTypes.GetExtInfo(rtl::ExtractFileExt(rtl::Utf8ToString(name)), type, kind)) FTypes.GetExtInfo(u"bin", type, kind);
  const Answer a{200, "OK", rtl::StringToUtf8(type), std::move(body)};
  FAnswers["http://belmarrow/" + name] = a;
  constexpr std::string_view index = "index.html";
  // "docs/index.html" has 15 characters and the index name 10, so character 4 must be the slash,
  // and the page is also stored under "docs/". A bare "index.html" is stored under the base
  // itself; the size test comes first so that the subtraction cannot wrap. "myindex.html" gets no
  // second entry.
  if (name.ends_with(index) && (name.size() == index.size() || name[name.size() - index.size() - 1] == '/'))
    FAnswers["http://belmarrow/" + name.substr(0, name.size() - index.size())] = a;
}

void BareFulfilment::AddNotFound(const std::string& name, std::shared_ptr<const rtl::TBytes> page) {
  FAnswers["http://belmarrow/" + name] = Answer{404, "Not Found", "text/html; charset=utf-8", std::move(page)};
}

// The empty type marks the redirect. The body is empty but not null, because Paused asks for its
// size. The target is found only if the folder's index.html was added too.
void BareFulfilment::AddFolder(const std::string& name) {
  FAnswers["http://belmarrow/" + name] = Answer{301, "Moved Permanently", "", std::make_shared<const rtl::TBytes>()};
}

// The handler keeps this object's address, so the object must outlive the events of the client.
bool BareFulfilment::Attach(cdp::DevToolsClient* client) {
  if (!client) return false;
  FClient = client;
  // Other handlers go first, or one request could be answered twice. Ours is in place before
  // Fetch.enable, so the first paused request already finds it.
  client->Off("Fetch.requestPaused");
  client->On("Fetch.requestPaused", client, [this](const cdp::Value& params) { Paused(params); });
  bool acknowledged = false;
  client->Send("Fetch.enable", {{"patterns", cdp::Array{cdp::Map{{"urlPattern", "*://belmarrow/*"}}}}}, {}, client,
               [&](const cdp::Value*, const std::string&) { acknowledged = true; });
  // Requests made before Chromium has taken the filter would pass us by, so nothing should be
  // navigated until this returns true.
  return testsupport::WaitUntil([&] { return acknowledged; });
}

// Each paused request must be answered one way or the other, since Chromium holds it until then.
void BareFulfilment::Paused(const cdp::Value& params) {
  const std::string url = params.Get("request") ? params.Get("request")->StringOr("url") : std::string();
  // The benchmark's split of a fetch into steps finds the handler's start by this mark.
  rtl::trace::Mark("paused", url);
  // Without a query find gives npos, and min turns that into the whole length.
  const std::size_t query = std::min(url.find('?'), url.size());
  const auto it = FAnswers.find(url.substr(0, query));  // as the server maps it
  if (it == FAnswers.end()) {
    // An address not in the table, such as an icon the browser asks for itself, is failed rather
    // than left waiting, and is not counted in FAnswered.
    FClient->Send("Fetch.failRequest", {{"requestId", params.StringOr("requestId")}, {"errorReason", "Failed"}});
    return;
  }
  ++FAnswered;
  const Answer& a = it->second;
  cdp::Array headers{a.type.empty() ? cdp::Map{{"name", "Location"}, {"value", url.substr(0, query) + "/" + url.substr(query)}}
                                    : cdp::Map{{"name", "Content-Type"}, {"value", a.type}}};
  if (FWithLength) headers.push_back(cdp::Map{{"name", "Content-Length"}, {"value", std::to_string(a.body->size())}});
  FClient->Send("Fetch.fulfillRequest", {{"requestId", params.StringOr("requestId")},
                                         {"responseCode", a.status},
                                         {"responseHeaders", std::move(headers)},
                                         {"body", cdp::Binary(a.body)},
                                         {"responsePhrase", a.phrase}});
}

namespace {

// Reads to the end of the stream, as files in /proc report no useful size. A file that cannot be
// opened gives an empty string, which is how a process that ended meanwhile shows itself.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process and its descendants, found through every process's parent.
std::vector<qint64> Tree(qint64 root) {
  std::map<qint64, std::vector<qint64>> children;
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
    bool number = false;
    const qint64 pid = entry.toLongLong(&number);
    if (!number) continue;
    const std::string stat = ReadAll("/proc/" + entry.toStdString() + "/stat");
    // The name in parentheses may itself hold spaces and parentheses, so the last one ends it: "42
    // (a) b) S 7" leaves "S 7", the state and the parent.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    qint64 parent = 0;
    rest >> state >> parent;
    children[parent].push_back(pid);
  }
  std::vector<qint64> out{root};
  // The list grows while it is walked, so children of children are reached too; an index stays
  // valid when push_back moves the elements.
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const qint64 c : children[out[i]]) out.push_back(c);
  return out;
}

// "browser", "renderer", "gpu-process", "utility:network.mojom.NetworkService", ... from its command line.
std::string Role(qint64 pid) {
  const std::string cmd = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  auto value = [&](const std::string& key) {
    const auto at = cmd.find(key);
    if (at == std::string::npos) return std::string();
    // Arguments are separated by NUL, or by spaces where a process has rewritten its command line.
    // The explicit length 2 keeps the NUL in the set.
    const auto end = cmd.find_first_of(std::string(" \0", 2), at);
    return cmd.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
  };
  std::string role = value("--type=");
  // No type also covers a process that has already gone, whose command line reads as empty.
  if (role.empty()) return "browser";
  // The sub-type is cut at its first dot, so network.mojom.NetworkService becomes
  // "utility:network".
  if (const std::string sub = value("--utility-sub-type="); !sub.empty()) role += ":" + sub.substr(0, sub.find('.'));
  return role;
}

}  // namespace

// The kernel writes these fields in kB and stod stops at the unit: "VmRSS: 1234 kB" gives 1263616
// bytes.
double OwnStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024;
  return -1;
}

void OwnGrowth::Begin() {
  // The temporary stream closes at the end of this statement, so the mark is reset before the base
  // is read.
  std::ofstream("/proc/self/clear_refs") << "5";
  FBefore = OwnStatus("VmRSS");
}

// Never below nought: the kernel updates its high-water mark lazily, a little behind the resident set.
double OwnGrowth::Peak() const { return std::max(0.0, OwnStatus("VmHWM") - FBefore); }

EngineUse::Counts EngineUse::Read() const {
  Counts out;
  // Milliseconds per clock tick: 10 at 100 ticks a second.
  const double tick = 1000.0 / double(::sysconf(_SC_CLK_TCK));
  for (const qint64 pid : Tree(FRoot)) {
    const std::string role = Role(pid);
    const QString tasks = QString("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      const std::string base = (tasks + "/" + tid).toStdString();
      std::string name = ReadAll(base + "/comm");
      while (!name.empty() && name.back() == '\n') name.pop_back();
      const std::string stat = ReadAll(base + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string field;
      double minor = 0, user = 0, system = 0;
      // Fields are numbered as in proc(5), where the state after the name is field 3. Only 10
      // (minor faults), 14 (user time) and 15 (system time) are parsed, as the state is a letter.
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 10) minor = std::stod(field);
        if (i == 14) user = std::stod(field);
        if (i == 15) system = std::stod(field);
      }
      // Threads with the same role and name, in one process or several, add up under one key. Only
      // threads alive at the reading are in it.
      out.cpu[role + "/" + name + " user"] += user * tick;
      out.cpu[role + "/" + name + " sys"] += system * tick;
      out.faults[role + "/" + name] += minor;
    }
  }
  return out;
}

void EngineUse::Begin() {
  FBase = Read();
  FPeaks.clear();
  // One look at once gives each process a peak even if it ends before the next.
  Sample();
}

void EngineUse::Sample() {
  for (const qint64 pid : Tree(FRoot)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) {
        const double rss = std::stod(line.substr(6)) * 1024;
        // Peaks are kept by process id, so one that has ended keeps its largest figure. Its role
        // is read only the first time.
        auto& [role, peak] = FPeaks[pid];
        if (role.empty()) role = Role(pid);
        peak = std::max(peak, rss);
      }
  }
}

namespace {

// What grew from base to now, per name, the most first; only those at least min.
std::vector<std::pair<std::string, double>> Growth(const std::map<std::string, double>& base, const std::map<std::string, double>& now, double min) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [name, value] : now) {
    const auto was = base.find(name);
    // A name new since the base counts from 0; one that has vanished is not listed. With 40 before
    // and 70 now, 30 is kept if min is 30 or less.
    const double grown = value - (was == base.end() ? 0 : was->second);
    if (grown >= min) out.emplace_back(name, grown);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

}  // namespace

// Takes a fresh reading at each call, so the growth runs up to the call, not up to UseWatch::End.
std::vector<std::pair<std::string, double>> EngineUse::CpuSince(double minMs) const { return Growth(FBase.cpu, Read().cpu, minMs); }

std::vector<std::pair<std::string, double>> EngineUse::FaultsSince(double minPages) const { return Growth(FBase.faults, Read().faults, minPages); }

// Gives an empty role and 0 when no process has been seen.
std::pair<std::string, double> EngineUse::Peak() const {
  std::pair<std::string, double> top;
  for (const auto& [pid, rolePeak] : FPeaks)
    if (rolePeak.second > top.second) top = rolePeak;
  return top;
}

UseWatch::UseWatch(e2e::SiteBrowser& browser) : FEngine(browser.browser->BrowserPid()) {
  // The engine's base comes first, so that memory this process takes for reading /proc then is
  // already in its own base.
  FEngine.Begin();
  FOwn.Begin();
  // The lambda holds this object's address; the QTimer member keeps the object from being copied
  // or moved, and ends the connection with it.
  QObject::connect(&FSampler, &QTimer::timeout, [this] { FEngine.Sample(); });
  FSampler.start(20);
}

void UseWatch::End() {
  FSampler.stop();
  // Catches what grew since the timer's last turn, up to 20 ms ago or longer if the event loop was
  // busy.
  FEngine.Sample();
}

}  // namespace bench

// Seeks in a long sound in a large entry (1 GiB stored, 48 kHz stereo WAV), or in a media file
// given: the program against the same file over loopback HTTP in the same run, each round a fresh
// element on each path in turn. A round seeks ten times to places no earlier round has read, each
// seek timed from the element's `seeking` to its `seeked`; then the element plays at 16 times its
// speed (or the rate given) for a while, and every `waiting` it reports after its first half
// second of play is a stall.
// Arguments: rounds (default 5), seconds of play per round (default 8), the rate of play
// (default 16), a media file to seek in instead of the WAV (a video: it is decoded too), and
// "deflated" to have that file deflated in the archive rather than stored, as zip leaves a video
// that it shrinks by a percent (its first read far in inflates all that lies before).
// BENCH_PIECES="first:second:largest,..." (KiB, a sound's and a video's alike) adds the program with other media pieces to each round,
// the same browser with its sizes changed, so that sizes are compared on the same machine.
// Needs a display: tests/e2e/with-display.sh openbox build/bench/bench_seek [rounds] [seconds] [rate] [file [deflated]]
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "bench/BrowserBaselines.h"
#include "platform/rtl/Trace.h"
#include "tests/support/TempDir.h"
#include "tests/support/ZipBuilder.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

// A WAV of 48 kHz 16-bit stereo, a tone that changes every second, of about size bytes.
Bytes LongWav(std::size_t size) {
  constexpr std::uint32_t kRate = 48000, kFrame = 4;
  const std::uint32_t data = static_cast<std::uint32_t>((size - 44) / kFrame * kFrame);
  Bytes b;
  b.reserve(44 + data);
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i))); };
  auto u16 = [&](std::uint16_t v) { b.push_back(std::uint8_t(v)); b.push_back(std::uint8_t(v >> 8)); };
  for (char c : std::string("RIFF")) b.push_back(std::uint8_t(c));
  u32(36 + data);
  for (char c : std::string("WAVEfmt ")) b.push_back(std::uint8_t(c));
  u32(16); u16(1); u16(2); u32(kRate); u32(kRate * kFrame); u16(kFrame); u16(16);
  for (char c : std::string("data")) b.push_back(std::uint8_t(c));
  u32(data);
  // One second of each of eight tones, repeated.
  Bytes second[8];
  for (int t = 0; t < 8; ++t)
    for (std::uint32_t i = 0; i < kRate; ++i) {
      const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(6000 * std::sin(i * 2 * M_PI * (220 + 55 * t) / kRate)));
      for (int ch = 0; ch < 2; ++ch) { second[t].push_back(std::uint8_t(v)); second[t].push_back(std::uint8_t(v >> 8)); }
    }
  for (std::size_t s = 0; b.size() < 44 + std::size_t(data); ++s) {
    const Bytes& part = second[s % 8];
    b.insert(b.end(), part.begin(), part.begin() + std::min(part.size(), 44 + std::size_t(data) - b.size()));
  }
  return b;
}

// With QUORVANE_TRACE set: each seek's steps through the program, in ms from the moment the page
// set currentTime, up to its `seeked` (seekTimes: "asked,seeking,seeked;..." on the page's clock).
void PrintSeekTraces(const char* path, const std::string& seekTimes, const std::vector<rtl::trace::Record>& marks) {
  std::istringstream seeks(seekTimes);
  for (std::string one; std::getline(seeks, one, ';');) {
    double asked = 0, seeking = 0, seeked = 0;
    if (std::sscanf(one.c_str(), "%lf,%lf,%lf", &asked, &seeking, &seeked) != 3) continue;
    std::printf("  %s seek: seeking +%.1f, seeked +%.1f\n", path, seeking - asked, seeked - asked);
    for (const auto& m : marks) {
      const double at = m.us / 1000.0 - asked;
      if (at < 0 || m.us / 1000.0 > seeked || m.what == "pipe.readable") continue;
      std::printf("    +%7.1f %s %s\n", at, m.what.c_str(), m.detail.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int playSeconds = argc > 2 ? std::atoi(argv[2]) : 8;
  TempDir dir;
  const QString unpacked = QString::fromStdString(dir.File("unpacked"));
  QDir().mkpath(unpacked);
  const double rate = argc > 3 ? std::atof(argv[3]) : 16;
  const QString given = argc > 4 ? QString::fromLocal8Bit(argv[4]) : QString();
  const bool deflated = argc > 5 && std::string(argv[5]) == "deflated";
  const QString media = given.isEmpty() ? "long.wav" : "long." + QFileInfo(given).suffix();
  ZipBuilder zip;
  zip.Add("index.html", "<!doctype html><title>seeks</title>");
  dir.Write("unpacked/index.html", ToBytes("<!doctype html><title>seeks</title>"));
  if (given.isEmpty()) {
    Bytes wav = LongWav(std::size_t{1} << 30);
    dir.Write("unpacked/long.wav", wav);
    zip.Add({.name = "long.wav", .data = std::move(wav), .method = 0});
  } else {
    QFile file(given);
    if (!file.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "%s cannot be read\n", argv[4]);
      return 1;
    }
    const QByteArray bytes = file.readAll();
    QFile::link(QFileInfo(given).absoluteFilePath(), unpacked + "/" + media);
    zip.Add({.name = media.toStdString(), .data = Bytes(bytes.begin(), bytes.end()), .method = std::uint16_t(deflated ? 8 : 0)});
  }
  bench::HttpServer http(unpacked);
  if (!http.Port()) return 1;
  auto prepare = [](chromium::TEdgeBrowser& b) { b.LaunchSettings.ExtraArguments = {"--autoplay-policy=no-user-gesture-required"}; };
  e2e::SiteBrowser program(bench::ProgramSettings(std::move(zip), prepare));
  if (const auto started = program.StartPageShown(); !started) {
    std::fprintf(stderr, "%s\n", started.message());
    return 1;
  }
  e2e::SiteBrowser loopback(bench::BaselineSettings(prepare));
  // The program with its own pieces first, HTTP second, then the program with each size asked for.
  std::vector<chromium::TMediaPieceSizes> sizes = {chromium::TMediaPieceSizes{}, {}};
  std::vector<std::string> names = {"program", "HTTP"};
  if (const char* asked = std::getenv("BENCH_PIECES")) {
    std::istringstream list(asked);
    for (std::string one; std::getline(list, one, ',');) {
      unsigned first = 0, second = 0, largest = 0;
      if (std::sscanf(one.c_str(), "%u:%u:%u", &first, &second, &largest) != 3 || !first || !second || !largest) {
        std::fprintf(stderr, "BENCH_PIECES: \"%s\" is not first:second:largest in KiB\n", one.c_str());
        return 1;
      }
      const std::uint64_t f = std::uint64_t{first} << 10, n = std::uint64_t{second} << 10;
      sizes.push_back({.First = f, .Second = n, .VideoFirst = f, .VideoSecond = n, .Largest = std::uint64_t{largest} << 10});
      names.push_back("pieces " + one);
    }
  }
  const int count = static_cast<int>(names.size());
  std::vector<bench::Path> paths;
  for (int p = 0; p < count; ++p) paths.push_back({names[p].c_str(), p == 1 ? &loopback : &program, p == 1 ? http.Base() : bench::kArchiveBase});
  if (!bench::Show(paths[1], "index.html")) {
    std::fprintf(stderr, "the HTTP browser did not show its page\n");
    return 1;
  }
  // Ten seeks to places spread over the sound, each round's a little further on than the last
  // round's, so that nothing a round asks for was read before; then the play.
  const QString round = R"((async () => {
    const a = document.createElement('video'); a.muted = true; a.preload = 'auto'; a.src = '%1%5?%2'; document.body.append(a);
    await new Promise((ok, no) => { a.onloadedmetadata = ok; a.onerror = () => no(new Error('media error ' + (a.error && a.error.code))); });
    const seeks = [], each = [], when = [];
    for (let i = 0; i < 10; ++i) {
      const to = a.duration * ((i * 7 % 10) + 0.05 + 0.09 * %3) / 10;
      let began = 0;
      const done = new Promise(ok => { a.onseeking = () => { began = performance.now(); }; a.onseeked = ok; });
      const asked = performance.now();
      a.currentTime = to;
      await done;
      const ended = performance.now();
      seeks.push(ended - began);
      each.push(Math.round(began - asked) + '+' + Math.round(ended - began) + (Math.abs(a.currentTime - to) > 1 ? ' (at ' + Math.round(a.currentTime) + ' for ' + Math.round(to) + ')' : ''));
      when.push([asked, began, ended].map(t => (performance.timeOrigin + t).toFixed(3)).join(','));
    }
    let stalls = 0, played = 0;
    let playingSince = 0;
    a.onplaying = () => { if (!playingSince) playingSince = performance.now(); };
    a.onwaiting = () => { if (playingSince && performance.now() - playingSince > 500) ++stalls; };
    const from = a.currentTime;
    a.playbackRate = %6;
    await a.play();
    await new Promise(ok => setTimeout(ok, %4 * 1000));
    played = a.currentTime - from;
    a.pause(); a.removeAttribute('src'); a.load(); a.remove();
    return [seeks.reduce((s, x) => s + x, 0), Math.max(...seeks), stalls, played, each.join(' '), when.join(';'), seeks.join(',')];
  })())";
  // each: every seek of every round; roundMedian: a round's median seek.
  std::vector<std::vector<double>> total(count), longest(count), stalls(count), played(count), each(count), roundMedian(count);
  std::vector<int> unlanded(count);
  int n = 0;
  for (int i = 0; i < rounds; ++i)
    for (int k = 0; k < count; ++k) {
      const int p = (i + k) % count;
      if (p != 1) program.browser->MediaPieceSizes = sizes[p];
      const auto v = bench::Eval(*paths[p].browser, round.arg(paths[p].base).arg(++n).arg(i % 10).arg(playSeconds).arg(media).arg(rate));
      const cdp::Array* a = v ? v->AsArray() : nullptr;
      if (!a || a->size() != 7) {
        std::fprintf(stderr, "%s: round %d failed\n", paths[p].name, i + 1);
        return 1;
      }
      total[p].push_back(bench::Number(&(*a)[0]));
      longest[p].push_back(bench::Number(&(*a)[1]));
      stalls[p].push_back(bench::Number(&(*a)[2]));
      played[p].push_back(bench::Number(&(*a)[3]));
      std::istringstream one(*(*a)[6].String());
      std::vector<double> seeks;
      for (std::string ms; std::getline(one, ms, ',');) seeks.push_back(std::atof(ms.c_str()));
      each[p].insert(each[p].end(), seeks.begin(), seeks.end());
      roundMedian[p].push_back(bench::Median(seeks));
      for (std::size_t at = 0; (at = (*a)[4].String()->find("(at ", at)) != std::string::npos; ++at) ++unlanded[p];
      if (std::getenv("BENCH_SEEKS")) std::printf("%s round %d, each seek (ms to seeking + to seeked): %s\n", paths[p].name, i + 1, (*a)[4].String()->c_str());
      if (rtl::trace::Enabled()) PrintSeekTraces(paths[p].name, *(*a)[5].String(), rtl::trace::Take());
    }
  const double target = 1.2;
  double programStalls = 0;
  for (double s : stalls[0]) programStalls += s;
  std::printf("ten seeks in %s%s (seeking to seeked), median of %d rounds; then %d s of play at %gx\n", given.isEmpty() ? "a 1 GiB WAV" : argv[4], deflated ? ", deflated" : "", rounds,
              playSeconds, rate);
  // Every seek of every round on its own too: the sum of ten is swayed by a few slow ones.
  const auto nth = [](std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
  };
  // A path against HTTP round by round: the two took their turns within seconds of each other, on
  // nearly the same machine, where the load of a shared machine swings over a run; the median of
  // the rounds' ratios leaves out the rounds a burst fell on one side of.
  const auto inTurn = [&](const std::vector<std::vector<double>>& of, int p) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < of[p].size(); ++i) ratios.push_back(of[p][i] / of[1][i]);
    return bench::Median(ratios);
  };
  std::printf("%-24s %12s %9s %12s %10s %10s %9s %14s %14s %12s %12s\n", "path", "ten seeks ms", "/HTTP", "longest ms", "seek med", "seek p90", "med/HTTP",
              "stalls (all)", "played s (med)", "in turn: ten", "in turn: med");
  for (int p = 0; p < count; ++p) {
    double all = 0;
    for (double s : stalls[p]) all += s;
    std::printf("%-24s %12.1f %9.3f %12.1f %10.1f %10.1f %9.3f %14.0f %14.1f %12.3f %12.3f\n", paths[p].name, bench::Median(total[p]),
                bench::Median(total[p]) / bench::Median(total[1]), bench::Median(longest[p]), nth(each[p], 0.5), nth(each[p], 0.9), nth(each[p], 0.5) / nth(each[1], 0.5),
                all, bench::Median(played[p]), inTurn(total, p), inTurn(roundMedian, p));
  }
  // A path whose seeks land elsewhere (a server without ranges) times no seek: no figure then.
  for (int p = 0; p < count; ++p)
    if (unlanded[p]) {
      std::printf("%s: %d seeks did not land where they were sent (BENCH_SEEKS=1 says where): its figures time no seek\n", paths[p].name, unlanded[p]);
      return 1;
    }
  // Both the ten seeks' sum and a seek's median, in turn: HTTP's first seek of a round is often
  // slow (its server still sends the read-ahead of the place left), which flatters the sum alone.
  const double ratio = inTurn(total, 0), one = inTurn(roundMedian, 0);
  const int missed = (ratio > target) + (one > target) + (programStalls > 0);
  std::printf("in turn: ten seeks /HTTP %.3f, a seek's median /HTTP %.3f, target %.2f %s; stalls in the program's play %.0f, target 0 %s\n", ratio, one, target,
              std::max(ratio, one) <= target ? "met" : "MISSED", programStalls, programStalls == 0 ? "met" : "MISSED");
  std::printf("%d target(s) missed\n", missed);
  return 0;
}

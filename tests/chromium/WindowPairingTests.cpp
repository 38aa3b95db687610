// The page's new targets and the windows caught for them, paired in the order they come, from
// whichever side comes first; targets that are no new window of the page, or that go before
// their window, take none; a window that went to the desktop unadopted is taken by none later;
// the developer tools' window goes to the desktop; a blank pop-up of ours is sent where the
// browser window it stands for was to go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/chromium/WindowPairing.h"

using chromium::TWindowPairing;

namespace {

// Steps: "target ID [url] [subtype]", "tools ID [type]" (the developer tools'), "gone ID",
// "window N", "tabbed N", "let-go N" (to the desktop by the catcher), "blank URL". What they lead
// to: each pair made as "ID=N", a window for the desktop as "N desktop", a target sent somewhere
// as "ID->URL", one that does not wait as "ID ignored".
std::vector<std::string> Outcome(const std::vector<std::string>& steps) {
  TWindowPairing pairing;
  std::vector<std::string> out;
  for (const std::string& step : steps) {
    std::vector<std::string> w;
    for (std::size_t at = 0, next; at <= step.size(); at = next + 1) {
      next = step.find(' ', at);
      if (next == std::string::npos) next = step.size();
      w.push_back(step.substr(at, next - at));
    }
    if (w[0] == "target") {
      const cdp::TargetInfo target{w[1], "page", w.size() > 3 ? w[3] : "", w.size() > 2 ? w[2] : "", ""};
      const auto created = pairing.TargetCreated(target, "PAGE");
      if (!created.waits) out.push_back(w[1] + " ignored");
      if (!created.sendTo.empty()) out.push_back(w[1] + "->" + created.sendTo);
    } else if (w[0] == "tools") {
      // The tools' own target is made as "other", before it becomes a page.
      pairing.TargetCreated({w[1], w.size() > 2 ? w[2] : "other", "", "devtools://devtools/bundled/devtools_app.html?targetType=tab", ""}, "PAGE");
    } else if (w[0] == "let-go") {
      pairing.WindowLetGo(static_cast<std::uint32_t>(std::stoul(w[1])));
    } else if (w[0] == "gone") {
      pairing.TargetDestroyed(w[1]);
    } else if (w[0] == "window" || w[0] == "tabbed") {
      pairing.WindowCaught({static_cast<std::uint32_t>(std::stoul(w[1])), 300, 200, w[0] == "tabbed"});
    } else if (w[0] == "blank") {
      pairing.SendNextBlankTo(w[1]);
    }
    while (const auto window = pairing.NextForDesktop()) out.push_back(std::to_string(*window) + " desktop");
    while (const auto pair = pairing.Next()) out.push_back(pair->target + "=" + std::to_string(pair->window.id) + (pair->window.tabbed ? " tabbed" : ""));
  }
  return out;
}

}  // namespace

TEST(WindowPairing, TargetsAndWindowsArePairedInTheOrderTheyCome) {
  const struct Case {
    const char* what;
    std::vector<std::string> steps, pairs;
  } cases[] = {
      {"each target, then its window", {"target T1", "window 1", "target T2", "window 2"}, {"T1=1", "T2=2"}},
      {"windows first", {"window 1", "window 2", "target T1", "target T2"}, {"T1=1", "T2=2"}},
      {"two targets, then their windows", {"target T1", "target T2", "tabbed 1", "window 2"}, {"T1=1 tabbed", "T2=2"}},
      {"the page itself and a page made in advance take no window",
       {"target PAGE", "target P1 about:blank prerender", "window 1", "target T1"}, {"PAGE ignored", "P1 ignored", "T1=1"}},
      {"a target that goes before its window takes none", {"target T1", "target T2", "gone T1", "window 1"}, {"T2=1"}},
      {"one that goes after its window was paired changes nothing", {"target T1", "window 1", "gone T1", "target T2", "window 2"}, {"T1=1", "T2=2"}},
      {"a window let go to the desktop is taken by no later target", {"window 1", "let-go 1", "target T1", "window 2"}, {"T1=2"}},
      {"the tools' window goes to the desktop, before or after their target",
       {"tools D1", "window 1", "target T1", "window 2", "window 3", "tools D2", "target T2", "window 4"}, {"1 desktop", "T1=2", "3 desktop", "T2=4"}},
      {"while a page's target waits, the window caught is its", {"tools D1", "target T1", "window 1", "window 2"}, {"T1=1", "2 desktop"}},
      {"tools that go without a window take none", {"tools D1", "gone D1", "window 1", "target T1"}, {"T1=1"}},
      {"a frame of the tools waits for no window", {"tools F1 iframe", "window 1", "target T1"}, {"T1=1"}},
      {"a tabbed window is never the tools'", {"tools D1", "tabbed 1", "target T1"}, {"T1=1 tabbed"}},
      {"blank pop-ups go where the browser windows were to go, in order",
       {"blank http://belmarrow/a", "blank view-source:http://belmarrow/", "target T1 http://belmarrow/b", "target T2", "target T3 about:blank", "target T4"},
       {"T2->http://belmarrow/a", "T3->view-source:http://belmarrow/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.steps), c.pairs) << c.what;
}

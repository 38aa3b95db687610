// The service workers' start script over a pipe pair with Chromium's side scripted: each worker
// runs it before it is let go, at its first start and at every start after being stopped, and
// nothing else the browser's session hears of is held or let go.
#include <gtest/gtest.h>

#include "platform/cdp/DevToolsClient.h"
#include "platform/cdp/ServiceWorkers.h"
#include "tests/cdp/ScriptedChromium.h"
#include "tests/support/Wait.h"

using namespace cdp;
using cdptest::Command;
using cdptest::ScriptedChromium;
using testsupport::RunFor;
using testsupport::WaitUntil;

namespace {

struct Workers {
  ScriptedChromium chromium;
  DevToolsClient client{chromium.ClientReadFd(), chromium.ClientWriteFd()};
  ServiceWorkers workers{&client};
  Workers() { chromium.HandOver(); }
  // The commands sent in session as "method" or, for an evaluation, its expression.
  std::vector<std::string> In(const std::string& session) const {
    std::vector<std::string> out;
    for (const Command& c : chromium.received)
      if (c.sessionId == session) out.push_back(c.method == "Runtime.evaluate" ? "evaluate " + c.params.StringOr("expression") : c.method);
    return out;
  }
  void AttachedTo(const std::string& session, const std::string& type) {
    chromium.Event("Target.attachedToTarget",
                   {{"sessionId", session}, {"targetInfo", Map{{"targetId", "T-" + session}, {"type", type}}}, {"waitingForDebugger", true}});
  }
};

}  // namespace

TEST(ServiceWorkers, EachWorkerRunsTheScriptBeforeItIsLetGoAtEveryStart) {
  Workers w;
  // As Chromium does: Runtime.enable reports the context that exists before it is acknowledged.
  w.chromium.onCommand = [&](const Command& c) {
    if (c.method == "Runtime.enable") w.chromium.Event("Runtime.executionContextCreated", {{"context", Map{{"id", 1}}}}, c.sessionId);
    w.chromium.AnswerAsChromium(c);
  };
  w.workers.Start("patch()");
  ASSERT_TRUE(WaitUntil([&] { return w.workers.IsReady(); }));
  const Command* attach = w.chromium.Last("Target.setAutoAttach");
  ASSERT_NE(attach, nullptr);
  EXPECT_EQ(attach->sessionId, "");  // the browser's: every worker, whichever page started it
  EXPECT_EQ(ToJson(attach->params),
            R"({"autoAttach":true,"waitForDebuggerOnStart":true,"flatten":true,"filter":[{"type":"service_worker","exclude":false}]})");

  // The page's own attachment and a new window's are heard of here too: neither is touched.
  w.AttachedTo("S1", "page");
  w.AttachedTo("W1", "service_worker");
  const std::vector<std::string> first{"Runtime.enable", "evaluate patch()", "Runtime.runIfWaitingForDebugger", "Runtime.runIfWaitingForDebugger"};
  ASSERT_TRUE(WaitUntil([&] { return w.In("W1").size() == first.size(); })) << testing::PrintToString(w.In("W1"));
  EXPECT_EQ(w.In("W1"), first);

  // Stopped and started again, the worker is held once more until it has run the script.
  w.chromium.Event("Runtime.executionContextsCleared", {}, "W1");
  w.chromium.Event("Runtime.executionContextCreated", {{"context", Map{{"id", 1}}}}, "W1");
  ASSERT_TRUE(WaitUntil([&] { return w.In("W1").size() == first.size() + 2; }));
  const std::vector<std::string> all = w.In("W1");
  EXPECT_EQ(std::vector<std::string>(all.begin() + first.size(), all.end()), (std::vector<std::string>{"evaluate patch()", "Runtime.runIfWaitingForDebugger"}));

  // Gone, it is told nothing more.
  w.chromium.Event("Target.detachedFromTarget", {{"sessionId", "W1"}});
  w.chromium.Event("Runtime.executionContextCreated", {{"context", Map{{"id", 1}}}}, "W1");
  RunFor(std::chrono::milliseconds(50));
  EXPECT_EQ(w.In("W1").size(), first.size() + 2);
  EXPECT_TRUE(w.In("S1").empty()) << testing::PrintToString(w.In("S1"));
}

TEST(ServiceWorkers, AnAttachmentChromiumRefusesStillLetsTheRunComeUp) {
  Workers w;
  w.chromium.onCommand = [&](const Command& c) {
    if (c.method == "Target.setAutoAttach") w.chromium.ReplyError(c.id, "Not allowed");
    else w.chromium.AnswerAsChromium(c);
  };
  int ready = 0;
  QObject::connect(&w.workers, &ServiceWorkers::Ready, [&] { ++ready; });
  w.workers.Start("patch()");
  ASSERT_TRUE(WaitUntil([&] { return ready == 1; }));
  EXPECT_TRUE(w.workers.IsReady());
}

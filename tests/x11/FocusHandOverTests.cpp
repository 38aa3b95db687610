// The focus hand-over on top-levels that Qt made, on a display with no window manager: the
// properties it sets through our connection on Qt's windows, and the window manager's
// WM_TAKE_FOCUS, which comes on Qt's connection, reaching the hand-over of its window.
#include <QGuiApplication>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/x11/FocusHandOver.h"
#include "platform/x11/X11Connection.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace {

class FocusHandOver : public ::testing::Test {
 protected:
  // A top-level of Qt's, made and shown just now: what Qt asked for may not have left its
  // connection yet.
  std::uint32_t TopLevel() {
    tops.push_back(std::make_unique<QWindow>());
    tops.back()->resize(200, 100);
    tops.back()->show();
    return static_cast<std::uint32_t>(tops.back()->winId());
  }
  // What a window manager reads of window.
  std::vector<std::uint32_t> Hints(std::uint32_t window) { return manager->Values(window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 9); }
  std::vector<std::uint32_t> Protocols(std::uint32_t window) { return manager->Values(window, manager->Atom().wmProtocols, XCB_ATOM_ATOM, 32); }
  // As a window manager asks a globally active client to take the focus (ICCCM 4.1.7).
  void SendTakeFocus(std::uint32_t window, std::uint32_t time) {
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = window;
    m.type = manager->Atom().wmProtocols;
    m.data.data32[0] = manager->Atom().wmTakeFocus;
    m.data.data32[1] = time;
    xcb_send_event(manager->Raw(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
    xcb_flush(manager->Raw());
  }

  std::shared_ptr<x11::X11Connection> ours = x11::X11Connection::Open();
  std::shared_ptr<x11::X11Connection> manager = x11::X11Connection::Open();  // a client of its own
  std::vector<std::unique_ptr<QWindow>> tops;
};

}  // namespace

TEST_F(FocusHandOver, OurTopLevelAsksToBeGivenTheFocusAndKeepsWhatQtSetOnIt) {
  ASSERT_TRUE(ours && manager);
  const std::uint32_t top = TopLevel();
  x11::InstallFocusHandOver(*ours, top, [](std::uint32_t) {});
  // Each run of the engine hands the focus over anew.
  x11::RemoveFocusHandOver(top);
  x11::InstallFocusHandOver(*ours, top, [](std::uint32_t) {});

  // Qt's own state of the window, set on its connection, as it would be without the hand-over.
  QWindow plain;
  plain.show();
  const std::uint32_t plainTop = static_cast<std::uint32_t>(plain.winId());
  x11::X11Connection::SyncApplication();
  const std::vector<std::uint32_t> qtHints = Hints(plainTop), qtProtocols = Protocols(plainTop);
  ASSERT_EQ(qtHints.size(), 9u) << "Qt set no WM_HINTS";

  const std::vector<std::uint32_t> hints = Hints(top);
  ASSERT_EQ(hints.size(), 9u);
  EXPECT_EQ(hints[0], qtHints[0] | 1) << "the input hint is not among Qt's flags";
  EXPECT_EQ(hints[1], 0u) << "the window manager would focus the window itself";
  EXPECT_EQ(std::vector<std::uint32_t>(hints.begin() + 2, hints.end()), std::vector<std::uint32_t>(qtHints.begin() + 2, qtHints.end()))
      << "Qt's other hints (its window group) are lost";
  std::vector<std::uint32_t> expected = qtProtocols;
  if (std::find(expected.begin(), expected.end(), manager->Atom().wmTakeFocus) == expected.end()) expected.push_back(manager->Atom().wmTakeFocus);
  EXPECT_EQ(Protocols(top), expected) << "not Qt's protocols with WM_TAKE_FOCUS among them once";
}

TEST_F(FocusHandOver, TheWindowManagersRequestReachesTheHandOverOfItsWindowWhileItLasts) {
  ASSERT_TRUE(ours && manager);
  const std::uint32_t handed = TopLevel(), other = TopLevel();
  std::vector<std::uint32_t> times;
  x11::InstallFocusHandOver(*ours, handed, [&](std::uint32_t time) { times.push_back(time); });

  // Sent one after the other to the one client: once the second is heard, the first has been.
  SendTakeFocus(other, 111);
  SendTakeFocus(handed, 222);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !times.empty(); }, 5s)) << "the request did not reach the hand-over";
  EXPECT_EQ(times, std::vector<std::uint32_t>{222});

  x11::RemoveFocusHandOver(handed);
  SendTakeFocus(handed, 333);
  testsupport::RunFor(300ms);  // watched for: a request after the hand-over ended reaching it
  EXPECT_EQ(times, std::vector<std::uint32_t>{222});
}

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

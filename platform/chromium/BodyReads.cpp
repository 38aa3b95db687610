#include "platform/chromium/BodyReads.h"

#include <QCoreApplication>

#include <memory>

#include "platform/chromium/WebResourceAdapter.h"

namespace chromium {

BodyReads::BodyReads() = default;

BodyReads::~BodyReads() { FPool.waitForDone(); }

void BodyReads::Read(cdp::PausedRequest request, webview::TResponseData response, std::uint64_t toTheEndAtMost, Deliver deliver) {
  auto held = std::make_shared<cdp::PausedRequest>(std::move(request));
  FPool.start([held, response = std::move(response), toTheEndAtMost, deliver = std::move(deliver)]() mutable {
    auto why = std::make_shared<rtl::String>();
    auto answer = std::make_shared<std::optional<cdp::Answer>>(AnswerFor(held->Get(), response, *why, toTheEndAtMost));
    response = {};  // the body let go here, off the window's thread
    QMetaObject::invokeMethod(qApp, [held, answer, why, deliver] { deliver(*held, std::move(*answer), *why); }, Qt::QueuedConnection);
  });
}

}  // namespace chromium

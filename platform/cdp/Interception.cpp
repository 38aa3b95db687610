#include "platform/cdp/Interception.h"

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Trace.h"

namespace cdp {

Interception::Interception(DevToolsClient* client, QObject* parent) : QObject(parent), FClient(client) {
  client->On("Fetch.requestPaused", this, [this](const Value& params) { Paused(params); });
}

Interception::~Interception() = default;

bool Interception::SetFilters(const std::vector<rtl::String>& filters) {
  Array patterns;
  for (const auto& f : filters) patterns.push_back(Map{{"urlPattern", ToUrlPattern(f)}});
  auto acknowledged = [this](const Value*, const std::string& error) {
    if (!error.empty()) emit FiltersRefused();
    --FFiltersInFlight;
    FiltersAcknowledged();
  };
  ++FFiltersInFlight;
  // On the browser's connection, under no session: the browser's own interception.
  const bool sent = FClient && (patterns.empty() ? FClient->Send("Fetch.disable", {}, {}, this, acknowledged)
                                                 : FClient->Send("Fetch.enable", {{"patterns", std::move(patterns)}}, {}, this, acknowledged));
  if (!sent) {
    --FFiltersInFlight;
    FiltersAcknowledged();
  }
  return sent;
}

void Interception::AfterFilters(std::function<void()> then) {
  FAfterFilters = std::move(then);
  FiltersAcknowledged();
}

void Interception::FiltersAcknowledged() {
  if (!FAfterFilters || FFiltersInFlight != 0) return;
  std::exchange(FAfterFilters, {})();
}

void Interception::Paused(const Value& params) {
  // Nothing raised while a request is handled may cross into Qt's event dispatch.
  try {
    HandlePaused(params);
  } catch (const std::exception& e) {
    emit ErrorReported(QString::fromStdU16String(rtl::ExceptionMessage(e)));
  } catch (...) {
    emit ErrorReported(QStringLiteral("An unknown error occurred in an event handler"));
  }
}

void Interception::HandlePaused(const Value& params) {
  const std::string requestId = params.StringOr("requestId");
  const Value* request = params.Get("request");
  if (requestId.empty() || !request) return;
  rtl::trace::Mark("paused", request->StringOr("url"));
  Request plain{request->StringOr("method", "GET"), request->StringOr("url"), {}, params.StringOr("resourceType"), params.StringOr("frameId")};
  if (const Value* headers = request->Get("headers"); headers && headers->AsMap())
    for (const auto& [name, value] : *headers->AsMap())
      if (value.String()) plain.headers.emplace_back(name, *value.String());
  PausedRequest paused(FClient, requestId, std::move(plain));
  QPointer<Interception> alive(this);
  try {
    if (FOnRequest) FOnRequest(paused);
  } catch (...) {
    if (!alive) return;
    paused.Fail();
    throw;
  }
  if (alive) paused.Continue();  // gone: the handler destroyed the control, and this with it
}

}  // namespace cdp

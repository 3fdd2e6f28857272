// The table every issuing flow runs when it settles an issue whose outcome is unknown: the issue
// (or renewal) step and the settlement's own question to the service, each through the faults a
// network and a gateway give, and two requests on one voucher. A flow's test runs each row
// through its screens, then checks what the caller heard, that the device's records and pending
// keys agree with the service, and that the next call works.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/operations/answer_spoiling_transport.h"
#include "testsupport/test_service/test_service.h"

namespace mvs::test {

// Where a row's faults go: the flow's issue (or renewal) path, and the certificate detail the
// settlement and the lookups ask.
struct SettlementFaults {
  AnswerSpoilingTransport& wire;
  TestService& service;
  std::string issuePath;
  std::string detailPath;

  void issue(AnswerSpoilingTransport::Spoil s) const { wire.script(issuePath, s); }
  void issue(const Fault& f) const { service.scriptFault(issuePath, f); }
  void detail(AnswerSpoilingTransport::Spoil s) const { wire.script(detailPath, s); }
  void detail(const Fault& f) const { service.scriptFault(detailPath, f); }
  // No fault left for the next request.
  void clear() const {
    wire.clear();
    service.clearFaults();
  }
  // Held by the service past the device's question; carried out once the test releases it.
  void held() const {
    issue(Fault::delayFor(std::chrono::seconds(60)));
    issue(AnswerSpoilingTransport::Spoil::kGaveUpAtOnce);
  }
};

// What the caller hears of one request.
enum class Heard {
  kIssued,      // the flow's success
  kTimedOut,    // the flow's time-out failure: the service did not show it issued
  kUnreadable,  // 20001: an answer that could not be read, not settled as issued
  kLost,        // 10000: the connection ended without an answer
  kRefused,     // the service's own refusal: a known outcome
};

// Whose key the service's certificate is for once a row is done.
enum class Holder {
  kBefore,  // none of the row's requests: the service holds what it held before
  kFirst,
  kSecond,
};

struct SettlementRun {
  std::function<void(const SettlementFaults&)> arrange;  // once the set-PIN screen is up
  Heard heard;
};

struct SettlementRow {
  const char* name;
  std::vector<SettlementRun> runs;  // one or two requests on one voucher, in turn
  Holder holder;
  bool release = false;  // the service carries its held requests out once the caller heard
  // The first lookup afterwards reads a detail in a state the device does not accept: it finds no
  // certificate and keeps the key pending; the lookup after it adopts the key.
  std::optional<Fault> lookupFault = std::nullopt;
  // The voucher already holds as many pending keys as are kept: the oldest is let go.
  bool fullOfPendingKeys = false;
};

inline constexpr const char* kRefusalCode = "300302";
inline constexpr const char* kRefusalMessage = "签发失败";

inline std::vector<SettlementRow> settlementRows() {
  using Spoil = AnswerSpoilingTransport::Spoil;
  using F = SettlementFaults;
  // The issue meets `fault`.
  auto issue = [](auto fault) { return [fault](const F& f) { f.issue(fault); }; };
  auto held = [](const F& f) { f.held(); };
  auto none = [](const F&) {};
  // The service issued; the client heard a time-out, and the settlement meets `fault`.
  auto settling = [](auto fault) {
    return [fault](const F& f) {
      f.issue(Spoil::kAnsweredLate);
      f.detail(fault);
    };
  };
  const Fault refused = Fault::code(kRefusalCode, kRefusalMessage);
  return {
      // ---- the issue step ----
      {"issue answered after the client gave up", {{issue(Spoil::kAnsweredLate), Heard::kIssued}}, Holder::kFirst},
      {"issue dropped once the service acted", {{issue(Fault::dropAfterActing()), Heard::kIssued}}, Holder::kFirst},
      {"issue answered with a gateway's page once the service acted", {{issue(Spoil::kGatewayPage), Heard::kIssued}},
       Holder::kFirst},
      {"issue answered with an empty body once the service acted", {{issue(Spoil::kEmptyBody), Heard::kIssued}},
       Holder::kFirst},
      {"issue refused by the service", {{issue(refused), Heard::kRefused}}, Holder::kBefore},
      {"issue answered with a gateway's page before the service acted",
       {{issue(Fault::htmlBody()), Heard::kUnreadable}}, Holder::kBefore},
      {"issue lost before the service read it", {{issue(Fault::closeConnection()), Heard::kLost}}, Holder::kBefore},
      {"issue held past the client's time-out, carried out after the device asked", {{held, Heard::kTimedOut}},
       Holder::kFirst, true},
      // ---- the settlement's question ----
      {"settlement timed out", {{settling(Spoil::kGaveUpAtOnce), Heard::kTimedOut}}, Holder::kFirst},
      {"settlement answered after the client gave up", {{settling(Spoil::kAnsweredLate), Heard::kTimedOut}},
       Holder::kFirst},
      {"settlement answered with a gateway's page", {{settling(Spoil::kGatewayPage), Heard::kTimedOut}},
       Holder::kFirst},
      {"settlement refused by the service", {{settling(Fault::code("500100", "系统繁忙")), Heard::kTimedOut}},
       Holder::kFirst},
      {"settlement answered with HTTP 500 and the detail", {{settling(Fault::httpStatus(500)), Heard::kIssued}},
       Holder::kFirst},
      {"settlement's detail in a state the issue answer is refused for",
       {{settling(Fault::contentMember("certStatus", 2)), Heard::kTimedOut}}, Holder::kFirst},
      // ---- the lookup that adopts a pending key ----
      {"carried out after the device asked, the lookup's detail in a state the issue answer is refused for",
       {{held, Heard::kTimedOut}}, Holder::kFirst, true, Fault::contentMember("certStatus", 0)},
      {"carried out after the device asked, the voucher full of pending keys", {{held, Heard::kTimedOut}},
       Holder::kFirst, true, std::nullopt, true},
      // ---- two requests on one voucher ----
      {"a second request issued while the first is held; the first carried out after",
       {{held, Heard::kTimedOut}, {none, Heard::kIssued}}, Holder::kFirst, true},
      {"a second request lost while the first is held; the first carried out after",
       {{held, Heard::kTimedOut}, {issue(Fault::closeConnection()), Heard::kLost}}, Holder::kFirst, true},
      {"a second request issued after the first was lost",
       {{issue(Fault::closeConnection()), Heard::kLost}, {none, Heard::kIssued}}, Holder::kSecond},
  };
}

}  // namespace mvs::test

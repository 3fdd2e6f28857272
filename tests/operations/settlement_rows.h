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

#include <nlohmann/json.hpp>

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
  // The member of an issue answer's "content" that names the certificate's key, and its value for
  // a key this device never sent.
  std::string keyMember;
  nlohmann::json otherKey;

  void issue(AnswerSpoilingTransport::Spoil s) const { wire.script(issuePath, s); }
  void issue(const Fault& f) const { service.scriptFault(issuePath, f); }
  void detail(AnswerSpoilingTransport::Spoil s) const { wire.script(detailPath, s); }
  void detail(const Fault& f) const { service.scriptFault(detailPath, f); }
  // No fault left for the next request.
  void clear() const {
    wire.clear();
    service.clearFaults();
  }
  // The service issues for the request; its answer names the other key.
  void answerNamesAnotherKey() const { issue(Fault::contentMember(keyMember, otherKey)); }
  // The service does nothing; an answer comes of a certificate for the other key.
  void answerForAnotherKeyOnly() const {
    nlohmann::json content = {{"id", 7}, {"uuid", "c0ffee00-0000-4000-8000-000000000007"}, {"certStatus", 1}};
    content[keyMember] = otherKey;
    issue(Fault::reply({{"code", "0"}, {"message", "成功"}, {"content", content}}));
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
  kNeverLeft,   // 10000: the connection was refused; nothing reached the service and no key is kept
  kAtBound,     // the bound's refusal: every pending key may still be certified; nothing is sent
  kWrongKey,    // the flow's failure for an answer it does not take: the key is kept pending
};

// Whose key the service's certificate is for once a row is done.
enum class Holder {
  kBefore,  // none of the row's requests: the service holds what it held before
  kFirst,
  kSecond,
  kThird,
  kFourth,
};

// Whether the request leaves its key pending once the caller heard this.
inline bool keptPending(Heard h) {
  return h == Heard::kTimedOut || h == Heard::kUnreadable || h == Heard::kLost || h == Heard::kWrongKey;
}
// Whether the request made a key that stays on the device (or pending).
inline bool madeNoKey(Heard h) { return h == Heard::kRefused || h == Heard::kNeverLeft || h == Heard::kAtBound; }
// Whether the request reached the service.
inline bool reachedService(Heard h) { return h != Heard::kNeverLeft && h != Heard::kAtBound; }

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
  // The voucher already holds as many pending keys as the bound, each made long ago and never
  // certified: the next request's settlement lets them go as not issued.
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
  auto lost = [](const F& f) { f.issue(Fault::closeConnection()); };
  auto refusedConnection = [](const F& f) { f.issue(Spoil::kRefused); };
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
      {"issue's connection refused: the request never left", {{refusedConnection, Heard::kNeverLeft}},
       Holder::kBefore},
      // ---- the direct answer for another key ----
      {"issue answered with another key's certificate once the service issued for this one",
       {{[](const F& f) { f.answerNamesAnotherKey(); }, Heard::kIssued}}, Holder::kFirst},
      {"issue answered with another key's certificate, the service issuing nothing",
       {{[](const F& f) { f.answerForAnotherKeyOnly(); }, Heard::kWrongKey}}, Holder::kBefore},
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
      {"a second request's connection refused while the first is held; the first carried out after",
       {{held, Heard::kTimedOut}, {refusedConnection, Heard::kNeverLeft}}, Holder::kFirst, true},
      // ---- the bound: every pending key's outcome unknown, then the service carries one out ----
      {"at the bound the oldest held; carried out after the next request was refused",
       {{held, Heard::kTimedOut},
        {lost, Heard::kLost},
        {lost, Heard::kLost},
        {lost, Heard::kLost},
        {none, Heard::kAtBound}},
       Holder::kFirst, true},
      {"at the bound a middle one held; carried out after the next request was refused",
       {{lost, Heard::kLost},
        {lost, Heard::kLost},
        {held, Heard::kTimedOut},
        {lost, Heard::kLost},
        {none, Heard::kAtBound}},
       Holder::kThird, true},
      {"at the bound the newest held; carried out after the next request was refused",
       {{lost, Heard::kLost},
        {lost, Heard::kLost},
        {lost, Heard::kLost},
        {held, Heard::kTimedOut},
        {none, Heard::kAtBound}},
       Holder::kFourth, true},
  };
}

}  // namespace mvs::test

// The table every issuing flow runs when it settles an issue whose outcome is unknown: the issue
// (or renewal) step and the settlement's own question to the service, each through the faults a
// network, a gateway and a restarting service give, answers for another key or naming none, two
// requests on one voucher, and the bound with the clock set ahead and back. A flow's test runs
// each row through its screens, then checks what the caller heard, that the device's records and
// pending keys agree with the service, and that the next lookup and signature work.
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
  // The service issues for the request; its answer names the other key, in this state.
  void answerNamesAnotherKey(int state) const {
    issue(Fault::contentMembers({{keyMember, otherKey}, {"certStatus", state}}));
  }
  // The service does nothing; an answer comes of a certificate for the other key, in this state.
  void answerForAnotherKeyOnly(int state) const {
    nlohmann::json content = {{"id", 7}, {"uuid", "c0ffee00-0000-4000-8000-000000000007"}, {"certStatus", state}};
    content[keyMember] = otherKey;
    issue(Fault::reply({{"code", "0"}, {"message", "成功"}, {"content", content}}));
  }
  // The service issues for the request; its answer names no key (the RSA answer never does), and,
  // when given, another record than the one issued.
  void answerNamingNoKey(const std::string& uuid = "") const {
    nlohmann::json members = {{keyMember, nullptr}};
    if (!uuid.empty()) members["uuid"] = uuid;
    issue(Fault::contentMembers(members));
  }
  // The service does nothing; an answer comes of a record it never made, naming no key.
  void answerForNoRecord() const {
    nlohmann::json content = {{"id", 8}, {"uuid", "c0ffee00-0000-4000-8000-000000000008"}, {"certStatus", 1}};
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

// How a request the caller heard issued was settled: with the service's detail, whose certificate
// was seen to be for the key; or by the issue's own answer, which names the key (the pairs') or
// need not (RSA), or which was made to name none.
enum class Answer { kSettled, kDirect, kDirectNamingNoKey };
// Whether the request made a key that stays on the device (or pending).
inline bool madeNoKey(Heard h) { return h == Heard::kRefused || h == Heard::kNeverLeft || h == Heard::kAtBound; }
// Whether the request reached the service.
inline bool reachedService(Heard h) { return h != Heard::kNeverLeft && h != Heard::kAtBound; }

struct SettlementRun {
  std::function<void(const SettlementFaults&)> arrange;  // once the set-PIN screen is up
  Heard heard;
  Answer answer = Answer::kSettled;
  // How far the device's and the service's clocks move on before the request.
  std::chrono::milliseconds later{0};
};

// Whether the request leaves its key pending once the caller heard so: an outcome not known, or an
// issue whose certificate was never seen to be for the key. `answersNameKey`: the flow's issue
// answer names the key.
inline bool keptPending(const SettlementRun& r, bool answersNameKey) {
  switch (r.heard) {
    case Heard::kTimedOut:
    case Heard::kUnreadable:
    case Heard::kLost:
    case Heard::kWrongKey: return true;
    case Heard::kIssued:
      return r.answer == Answer::kDirectNamingNoKey || (r.answer == Answer::kDirect && !answersNameKey);
    case Heard::kRefused:
    case Heard::kNeverLeft:
    case Heard::kAtBound: break;
  }
  return false;
}

// The pending keys the voucher holds, up to the bound, before the row's first request; none
// certified. Their identifiers are their time stamps.
enum class Seeds {
  kNone,
  kLongAgo,   // made years ago: the next request's settlement lets them go as not issued
  kLately,    // made a moment ago
  kDayAhead,  // made while the clock was a day ahead; it has been set back since
};
inline int64_t seedStamp(Seeds seeds, int64_t now, size_t i) {
  const auto n = static_cast<int64_t>(i);
  if (seeds == Seeds::kLongAgo) return 1600000000000 + n;
  if (seeds == Seeds::kLately) return now - 10 - n;
  return now + 24 * 3600 * 1000 + n;
}

struct SettlementRow {
  const char* name;
  std::vector<SettlementRun> runs;  // one or two requests on one voucher, in turn
  Holder holder;
  bool release = false;  // the service carries its held requests out once the caller heard
  // The first lookup afterwards reads a detail in a state the device does not accept: it finds no
  // certificate and keeps the key pending; the lookup after it adopts the key.
  std::optional<Fault> lookupFault = std::nullopt;
  Seeds seeds = Seeds::kNone;
  // The service went in a restart during the row: it serves again once the caller heard.
  bool restart = false;
};

inline constexpr std::chrono::milliseconds kHour = std::chrono::hours(1);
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
  auto restart = [](bool acting) { return [acting](const F& f) { f.issue(Fault::restartAfterReading(acting)); }; };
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
      {"issue read whole, the service restarting after it acted", {{restart(true), Heard::kLost}}, Holder::kFirst,
       false, std::nullopt, Seeds::kNone, true},
      {"issue read whole, the service restarting before it acted", {{restart(false), Heard::kLost}},
       Holder::kBefore, false, std::nullopt, Seeds::kNone, true},
      // ---- the direct answer: for another key in every state, naming no key ----
      {"issue answered with another key's certificate in state 1 once the service issued for this one",
       {{[](const F& f) { f.answerNamesAnotherKey(1); }, Heard::kIssued}}, Holder::kFirst},
      {"issue answered with another key's certificate in state 0 once the service issued for this one",
       {{[](const F& f) { f.answerNamesAnotherKey(0); }, Heard::kIssued}}, Holder::kFirst},
      {"issue answered with another key's certificate in state 2 once the service issued for this one",
       {{[](const F& f) { f.answerNamesAnotherKey(2); }, Heard::kIssued}}, Holder::kFirst},
      {"issue answered with another key's certificate in state 1, the service issuing nothing",
       {{[](const F& f) { f.answerForAnotherKeyOnly(1); }, Heard::kWrongKey}}, Holder::kBefore},
      {"issue answered with another key's certificate in state 0, the service issuing nothing",
       {{[](const F& f) { f.answerForAnotherKeyOnly(0); }, Heard::kWrongKey}}, Holder::kBefore},
      {"issue answered with another key's certificate in state 2, the service issuing nothing",
       {{[](const F& f) { f.answerForAnotherKeyOnly(2); }, Heard::kWrongKey}}, Holder::kBefore},
      {"issue answered naming no key, the detail failing after",
       {{[](const F& f) {
           f.answerNamingNoKey();
           f.detail(Fault::code("500100", "系统繁忙"));
         },
         Heard::kIssued, Answer::kDirectNamingNoKey}},
       Holder::kFirst},
      {"issue answered naming no key and another record than the one issued",
       {{[](const F& f) { f.answerNamingNoKey("c0ffee00-0000-4000-8000-000000000009"); }, Heard::kIssued,
         Answer::kDirectNamingNoKey}},
       Holder::kFirst},
      {"issue answered naming no key and a record the service never made",
       {{[](const F& f) { f.answerForNoRecord(); }, Heard::kIssued, Answer::kDirectNamingNoKey}}, Holder::kBefore},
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
       Holder::kFirst, true, std::nullopt, Seeds::kLongAgo},
      // ---- two requests on one voucher ----
      {"a second request issued while the first is held; the first carried out after",
       {{held, Heard::kTimedOut}, {none, Heard::kIssued, Answer::kDirect}}, Holder::kFirst, true},
      {"a second request lost while the first is held; the first carried out after",
       {{held, Heard::kTimedOut}, {issue(Fault::closeConnection()), Heard::kLost}}, Holder::kFirst, true},
      {"a second request issued after the first was lost",
       {{issue(Fault::closeConnection()), Heard::kLost}, {none, Heard::kIssued, Answer::kDirect}}, Holder::kSecond},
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
      // ---- the bound and the device's clock ----
      {"at the bound, the keys made while the clock was a day ahead; tried again an hour later",
       {{none, Heard::kAtBound}, {none, Heard::kIssued, Answer::kDirect, kHour}}, Holder::kSecond, false,
       std::nullopt, Seeds::kDayAhead},
      {"at the bound, the keys made lately; the clock then set a day ahead",
       {{none, Heard::kIssued, Answer::kDirect, 24 * kHour}}, Holder::kFirst, false, std::nullopt, Seeds::kLately},
  };
}

}  // namespace mvs::test

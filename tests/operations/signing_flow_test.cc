// Original-hash signing and the certificate lookups end to end: the facade, the operations, the
// real PIN pop-up driven as a person would, and the service clients over real HTTPS against the
// loopback test service (TLS verified). OpenSSL judges every PKCS#7 that comes back.

#include "core/MERQErrorTable.h"
#include "core/MERQPinPrompt.h"
#include "screens/pin/MERQModifyPinVC.h"
#include "tests/operations/host_ways.h"
#include "tests/operations/signing_flow_fixture.h"

namespace mvs {
namespace {

TEST_F(SigningFlow, OneHashWithAndWithoutPinEntryVerifiesWithOpenSsl) {
  for (bool pinEntry : {true, false}) {
    SCOPED_TRACE(pinEntry ? "PIN entry on" : "PIN entry off");
    manager->setIsPin(pinEntry);
    test::IssuedCertificate cert = enrol(pinEntry ? kPin : manager->keyPassword());
    service.clearRequestLog();
    bed.host->clearEvents();
    const std::string hash = b64("digest of a contract");
    Host h;
    manager->signHash(cert.voucherId, hash, true, false, text(h), failure(h));
    if (pinEntry) enterPin(kPin);
    ASSERT_TRUE(pump([&] { return ended(h); }));
    ASSERT_EQ(h.outcomes, std::vector<std::string>{"ok"});
    EXPECT_TRUE(verifies(h.p7, bytesOf("digest of a contract"), service.caCertificate()));
    EXPECT_FALSE(verifies(h.p7, bytesOf("another digest"), service.caCertificate()));
    // The block comes first, then the HUD goes.
    EXPECT_EQ(h.hudAtOutcome, std::vector<std::string>{"shown"});
    EXPECT_EQ(lastHud(), "hidden");
    // The facade's lookup (PIN entry on), then the operation's own check.
    std::vector<std::string> want = {kDetailPath, kDetailPath, kP7Path};
    if (!pinEntry) want.erase(want.begin());
    EXPECT_EQ(paths(), want);
    const auto log = service.requestLog();
    EXPECT_EQ(log.back().data.value("summary", ""), hash);
    EXPECT_EQ(log.back().data.value("certuuid", ""), cert.uuid);
  }
}

// A locked keyring asks the person once per flow. A signing reaches the keychain in the one flow
// of the host's call all the way: through the PIN pop-up the person answers later, the requests
// made then, their replies and what they post.
TEST_F(SigningFlow, ASigningReachesTheKeychainInTheOneFlowOfTheHostsCall) {
  for (bool pinEntry : {true, false}) {
    SCOPED_TRACE(pinEntry ? "PIN entry on" : "PIN entry off");
    manager->setIsPin(pinEntry);
    test::IssuedCertificate cert = enrol(pinEntry ? kPin : manager->keyPassword());
    flowKeychain.clear();
    Host h;
    manager->signHash(cert.voucherId, b64("digest"), true, false, text(h), failure(h));
    if (pinEntry) enterPin(kPin);
    ASSERT_TRUE(pump([&] { return ended(h); }));
    ASSERT_EQ(h.outcomes, std::vector<std::string>{"ok"});
    // The device identifier for each request at least.
    EXPECT_GE(flowKeychain.calls(), pinEntry ? 3u : 2u);
    EXPECT_EQ(flowKeychain.distinctFlows(), 1u);
  }
}

// An application quits, letting go of its screen host, loop, root and window in each order,
// while a signing waits at its PIN pop-up: the caller hears the pop-up cancelled once when the
// host goes while the loop runs, and nothing once the loop has gone first. On the next loop
// the same signing asks for the PIN again.
TEST_F(SigningFlow, AnApplicationThatQuitsWhileThePinPopUpWaitsHearsItCancelledOnceAtMost) {
  const test::IssuedCertificate cert = enrol();
  const test::QuitRow row = test::pinPopUpRow(
      "a signing at its PIN pop-up", service, {defaults, keychain, clock, rng},
      [&](test::LibraryOnApp& lib, std::vector<std::string>& heard) {
        lib.manager->signHash(cert.voucherId, b64("x"), true, false, lib.ok(heard), lib.failure(heard));
      });
  test::quitInEveryOrder(row);
  test::replaceLoopBetweenCalls(row);
}

// The application lets go of its screen host inside the failure block, which a person reaches
// through the driver while the host's tap or key is still under way: cancelled with a tap, and
// the last of too many wrong PINs typed on the keyboard.
TEST_F(SigningFlow, AnApplicationThatLetsGoOfItsHostInsideTheEndOfAPopUpReachesNothingFreed) {
  const test::IssuedCertificate cert = enrol();
  auto call = [&](bool autoFinish) {
    return [&, autoFinish](test::LibraryOnApp& lib, std::vector<std::string>& heard) {
      lib.manager->signHash(cert.voucherId, b64("x"), true, autoFinish, lib.ok(heard), lib.failure(heard));
    };
  };
  test::QuitRow tapped = test::pinPopUpRow("a signing cancelled with a tap", service, {defaults, keychain, clock, rng},
                                           call(false));
  test::QuitRow typed = test::pinPopUpRow("a signing given too many wrong PINs", service,
                                          {defaults, keychain, clock, rng}, call(true));
  typed.answer = [](test::QuittingApp& app) {
    for (int i = 0; i < MERQPinPrompt::kMaxTries; ++i) {
      app.driver->deleteBackward(6);
      app.driver->type("000000");
    }
  };
  typed.answered = std::to_string(MERQErrorTable::kTooManyPinTries.code) + ":" +
                   std::string(MERQErrorTable::kTooManyPinTries.message);
  for (const test::QuitRow& row : {tapped, typed}) test::quitInsideTheEnd(row);
}

TEST_F(SigningFlow, ListsKeepTheServiceOrderAndEveryP7Verifies) {
  test::IssuedCertificate cert = enrol();
  struct Case {
    std::vector<std::string> contents;
    bool reverse;
  };
  const Case cases[] = {{{"one"}, false}, {{"a", "b", "c"}, true}, {{"twin", "twin"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents.size());
    service.setReverseP7List(c.reverse);
    service.clearRequestLog();
    std::vector<std::string> hashes;
    for (const auto& s : c.contents) hashes.push_back(b64(s));
    Host h;
    manager->signHashs(cert.voucherId, hashes, true, true, list(h), failure(h));
    enterPin(kPin);
    ASSERT_TRUE(pump([&] { return ended(h); }));
    ASSERT_EQ(h.outcomes, std::vector<std::string>{"ok"});
    EXPECT_EQ(h.hudAtOutcome, std::vector<std::string>{"hidden"});
    ASSERT_EQ(h.list.size(), c.contents.size());
    for (size_t i = 0; i < h.list.size(); ++i) {
      const size_t n = c.reverse ? c.contents.size() - 1 - i : i;
      EXPECT_EQ(h.list[i].at("signNo"), std::to_string(n));
      EXPECT_TRUE(verifies(h.list[i].at("p7"), bytesOf(c.contents[n]), service.caCertificate())) << i;
    }
    // What went out: a JSON array of {"signNo", "signature", "summary"} in index order.
    json sent = json::parse(service.requestLog().back().data.value("signDataList", "null"));
    ASSERT_TRUE(sent.is_array());
    ASSERT_EQ(sent.size(), hashes.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i]["signNo"], std::to_string(i));
      EXPECT_EQ(sent[i]["summary"], hashes[i]);
    }
  }
}

TEST_F(SigningFlow, EntryChecksShowNothingAndSendNothing) {
  test::IssuedCertificate cert = enrol();
  manager->setIsPin(false);
  struct Case {
    const char* name;
    std::function<void(Host&)> call;
    std::string want;
  };
  const Case cases[] = {
      {"no voucher", [&](Host& h) { manager->signHash("", b64("x"), true, false, text(h), failure(h)); },
       "10002:凭证ID不能为空"},
      {"no voucher, list", [&](Host& h) { manager->signHashs("", {b64("x")}, true, false, list(h), failure(h)); },
       "10002:凭证ID不能为空"},
      {"no hash", [&](Host& h) { manager->signHash(cert.voucherId, "", true, false, text(h), failure(h)); },
       "10005:原文HASH不能为空"},
      {"empty list", [&](Host& h) { manager->signHashs(cert.voucherId, {}, true, false, list(h), failure(h)); },
       "10005:hash列表为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clearRequestLog();
    bed.host->clearEvents();
    Host h;
    c.call(h);
    bed.loop.drain();
    EXPECT_EQ(h.outcomes, std::vector<std::string>{c.want});
    EXPECT_EQ(lastHud(), "none");
    settleRequests();
    EXPECT_TRUE(paths().empty());
  }
}

TEST_F(SigningFlow, CertificateCheckFailures) {
  manager->setIsPin(false);
  test::IssuedCertificate cert = enrol(manager->keyPassword());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  const Case cases[] = {
      {"no certificate, no agreement", [&] { service.scriptFault(kDetailPath, Fault::code("200005")); },
       "40001:暂无可用证书"},
      {"agreement first", [&] { service.scriptFault(kDetailPath, Fault::code("710002")); }, "40001:暂无可用证书"},
      // The detail routes a code that reads as 0 to success: a reply without a certificate.
      {"code abc, no message", [&] { service.scriptFault(kDetailPath, Fault::code("abc", std::nullopt)); },
       "40001:暂无可用证书"},
      {"service failure", [&] { service.scriptFault(kDetailPath, Fault::code("300301", "证书不存在")); },
       "300301:证书不存在"},
      {"empty body", [&] { service.scriptFault(kDetailPath, Fault::emptyBody()); }, "20001:网络异常，请检查网络设置"},
      {"time-out", [&] { service.scriptFault(kDetailPath, Fault::delayFor(3s)); }, "1001:请求超时，请检查网络设置"},
      {"no local record", [&] { MERQCertRecordStore(defaults).remove(MERQCertKind::RSA, cert.uuid); },
       "40001:暂无可用证书"},
      {"key file deleted", [&] { MERQSdk::removeFileWithCertID(certID_); }, "40001:暂无可用证书"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore(cert, manager->keyPassword());
    c.arrange();
    service.clearRequestLog();
    bed.host->clearEvents();
    Host h;
    manager->signHash(cert.voucherId, b64("x"), true, false, text(h), failure(h));
    ASSERT_TRUE(pump([&] { return ended(h); }));
    EXPECT_EQ(h.outcomes, std::vector<std::string>{c.want});
    EXPECT_EQ(h.hudAtOutcome, std::vector<std::string>{"hidden"});
    settleRequests();
    EXPECT_EQ(paths(), std::vector<std::string>{kDetailPath});
    EXPECT_TRUE(service.errorLog().empty());
    service.clearFaults();
  }
  // HTTP 500 with a whole reply: the status is not examined, so the run goes on and signs.
  cert = enrol(manager->keyPassword());
  service.scriptFault(kDetailPath, Fault::httpStatus(500));
  Host h;
  manager->signHash(cert.voucherId, b64("x"), true, false, text(h), failure(h));
  ASSERT_TRUE(pump([&] { return ended(h); }));
  EXPECT_EQ(h.outcomes, std::vector<std::string>{"ok"});
}

TEST_F(SigningFlow, PinTriesCancelAndKeyPassword) {
  test::IssuedCertificate cert = enrol();
  struct Case {
    const char* name;
    std::vector<std::string> entries;  // "cancel" and "backdrop" are taps
    std::vector<std::string> want;
    std::vector<std::string> tips;  // the tip after each wrong PIN
  };
  const std::string tooMany = "50003:签署密码错误次数过多，请重新发起签署";
  const Case cases[] = {
      {"right at once", {kPin}, {"ok"}, {}},
      {"five wrong, then right", {kWrong, kWrong, kWrong, kWrong, kWrong, kPin}, {"ok"}, {"5", "4", "3", "2", "1"}},
      {"six wrong", {kWrong, kWrong, kWrong, kWrong, kWrong, kWrong}, {tooMany}, {"5", "4", "3", "2", "1"}},
      {"one empty, five wrong", {"", kWrong, kWrong, kWrong, kWrong, kWrong}, {"50005:PIN码不能为空", tooMany},
       {"4", "3", "2", "1"}},
      {"cancel", {kWrong, "cancel"}, {"10003:取消成功"}, {"5"}},
      {"backdrop", {"backdrop"}, {"10003:取消成功"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clearRequestLog();
    Host h;
    manager->signHash(cert.voucherId, b64("x"), false, false, text(h), failure(h));
    std::vector<std::string> tips;
    for (const std::string& e : c.entries) {
      ASSERT_TRUE(pump([this] { return popupShown(); }));
      if (e == "cancel") {
        bed.driver->tapText("取消");
      } else if (e == "backdrop") {
        bed.driver->tapAt({2, 2});
      } else {
        enterPin(e);
        if (e == kWrong && popupShown()) tips.push_back(tipNumber());
      }
      bed.loop.drain();
    }
    ASSERT_TRUE(pump([&] { return ended(h); }));
    settleRequests();
    EXPECT_EQ(h.outcomes, c.want);
    EXPECT_EQ(tips, c.tips);
    EXPECT_FALSE(popupShown());
    // Only a right PIN reaches the operation; otherwise nothing follows the facade's lookup.
    if (c.want.back() == "ok") {
      EXPECT_EQ(paths(), (std::vector<std::string>{kDetailPath, kDetailPath, kP7Path}));
    } else {
      EXPECT_EQ(paths(), std::vector<std::string>{kDetailPath});
    }
  }

  // PIN entry off with the key under the user's PIN: no signature, then one error-log record.
  manager->setIsPin(false);
  service.clearRequestLog();
  Host h;
  manager->signHash(cert.voucherId, b64("x"), true, false, text(h), failure(h));
  ASSERT_TRUE(pump([&] { return ended(h) && !service.errorLog().empty(); }));
  settleRequests();
  EXPECT_EQ(h.outcomes, std::vector<std::string>{"50003:请重试"});
  EXPECT_EQ(h.hudAtOutcome, std::vector<std::string>{"hidden"});
  EXPECT_EQ(h.logsAtFailure, std::vector<size_t>{0});
  EXPECT_EQ(paths(), (std::vector<std::string>{kDetailPath, kLogPath}));
  ASSERT_EQ(service.errorLog().size(), 1u);
  EXPECT_EQ(service.errorLog()[0].typeCode, "SIGN");
  EXPECT_EQ(service.errorLog()[0].msg, "50003-PIN码错误");
  EXPECT_EQ(service.errorLog()[0].voucherId, cert.voucherId);
}

// The host does what hosts do while a signing call's PIN pop-up waits. The pop-up belongs to its
// window: a log-out or a new root leaves it to the user, a second call's pop-up comes over it,
// and a closed window takes it away with the cancel step's end. Each call hears one end.
TEST_F(SigningFlow, APinPopUpTheHostTakesAwayEndsItsCallOnce) {
  test::IssuedCertificate cert = enrol();
  const std::vector<std::string> cancelled = {"10003:取消成功"};
  Host second;
  auto popups = [this] {
    size_t n = 0;
    for (ui::View* v : bed.driver->visibleViews()) n += v->id == "MERQPasswordView";
    return n;
  };
  struct Row {
    const char* name;
    std::function<void()> act;
    size_t userCancels;  // pop-ups the user cancels afterwards
  };
  const Row rows[] = {
      {"log-out", [this] { bed.window->rootViewController()->dismiss(true); }, 1},
      {"root swapped", [this] { bed.replaceRoot(); }, 1},
      {"root swapped, the old root kept", [this] { bed.replaceRoot(true); }, 1},
      {"a second call",
       [&] {
         manager->signHash(cert.voucherId, b64("y"), false, false, text(second), failure(second));
         ASSERT_TRUE(pump([&] { return popups() == 2; }));
       },
       2},
      {"window closed", [this] { bed.closeWindow(); }, 0},
      {"window closed, the window kept", [this] { bed.closeWindow(true); }, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Host h;
    second = Host();
    manager->signHash(cert.voucherId, b64("x"), false, false, text(h), failure(h));
    ASSERT_TRUE(pump([this] { return popupShown(); }));
    r.act();
    bed.advance(1s);
    for (size_t i = 0; i < r.userCancels; ++i) {
      ASSERT_TRUE(pump([this] { return popupShown(); })) << bed.driver->visibleTree();
      bed.driver->tapText("取消");
      bed.loop.drain();
    }
    EXPECT_TRUE(pump([&] { return ended(h); }, 3s));
    bed.advance(2s);  // a second end would show by now
    EXPECT_EQ(h.outcomes, cancelled);
    EXPECT_EQ(second.outcomes, r.userCancels == 2 ? cancelled : std::vector<std::string>{});
    bed.reopenWindow();
    EXPECT_FALSE(popupShown());
  }

  // A later call still signs.
  Host later;
  manager->signHash(cert.voucherId, b64("later"), false, false, text(later), failure(later));
  enterPin(kPin);
  ASSERT_TRUE(pump([&] { return ended(later); }));
  EXPECT_EQ(later.outcomes, std::vector<std::string>{"ok"});
  EXPECT_TRUE(verifies(later.p7, bytesOf("later"), service.caCertificate()));
}

// A host that closed its key window: the signing-PIN pop-up shows in the window still up in
// front, and the call signs; with no window shown anywhere, the call ends once as cancelled.
TEST_F(SigningFlow, APinPopUpWithNoKeyWindowShowsInTheFrontWindowOrEndsTheCallOnce) {
  test::IssuedCertificate cert = enrol();
  struct Row {
    const char* name;
    bool otherWindow;   // another window, never made key, is up
    bool otherHidden;   // and hidden
    std::vector<std::string> outcomes;
  };
  const Row rows[] = {
      {"another window up", true, false, {"ok"}},
      {"another window, hidden", true, true, {"10003:取消成功"}},
      {"no other window", false, false, {"10003:取消成功"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::shared_ptr<ui::Window> other;
    if (r.otherWindow) {
      other = bed.host->makeWindow();
      other->setRootViewController(std::make_shared<ui::ViewController>());
      other->hidden = r.otherHidden;
    }
    bed.closeWindow();
    ASSERT_EQ(bed.host->keyWindow(), nullptr);
    Host h;
    manager->signHash(cert.voucherId, b64("contract"), false, false, text(h), failure(h));
    if (r.outcomes.front() == "ok") {
      EXPECT_TRUE(pump([this] { return popupShown(); })) << bed.driver->visibleTree();
      EXPECT_TRUE(shows([&](const ui::View& v) { return v.id == "MERQPasswordView" && v.window() == other.get(); }));
      if (popupShown()) enterPin(kPin);
    }
    EXPECT_TRUE(pump([&] { return ended(h); }, 3s));
    bed.advance(2s);  // a second end would show by now
    EXPECT_EQ(h.outcomes, r.outcomes);
    if (h.outcomes == std::vector<std::string>{"ok"}) {
      EXPECT_TRUE(verifies(h.p7, bytesOf("contract"), service.caCertificate()));
    }
    EXPECT_FALSE(popupShown());
    if (other) bed.host->closeWindow(other.get());
    bed.reopenWindow();
  }
}

TEST_F(SigningFlow, ListWithAWrongPinStopsAtTheFirstHash) {
  test::IssuedCertificate cert = enrol();
  manager->setIsPin(false);  // the key password does not open a key made under the PIN
  Host h;
  manager->signHashs(cert.voucherId, {b64("a"), b64("b"), b64("c")}, true, false, list(h), failure(h));
  ASSERT_TRUE(pump([&] { return ended(h) && !service.errorLog().empty(); }));
  settleRequests();
  EXPECT_EQ(h.outcomes, std::vector<std::string>{"50003:请重试"});
  EXPECT_EQ(paths(), (std::vector<std::string>{kDetailPath, kLogPath}));
  ASSERT_EQ(service.errorLog().size(), 1u);
  EXPECT_EQ(service.errorLog()[0].typeCode, "MUL_HASH_SIGN");
  EXPECT_EQ(service.errorLog()[0].msg, "50003-PIN码错误");
}

TEST_F(SigningFlow, MalformedSuccessRepliesAreNotEmptySuccesses) {
  test::IssuedCertificate cert = enrol(manager->keyPassword());
  manager->setIsPin(false);
  // A signed data the service made for another hash: sound, but not carrying this signature.
  Host other;
  manager->signHash(cert.voucherId, b64("another hash"), true, false, text(other), failure(other));
  ASSERT_TRUE(pump([&] { return ended(other); }));
  ASSERT_EQ(other.outcomes, std::vector<std::string>{"ok"});
  const auto p7 = [](const json& value) {
    return json{{"code", "0"}, {"message", "ok"}, {"content", {{"pkcs7data", value}}}};
  };
  const json replies[] = {
      p7(""),
      {{"code", "0"}, {"message", "ok"}, {"content", json::object()}},
      {{"code", "0"}, {"message", "ok"}, {"content", "not an object"}},
      p7("12345"),
      p7(12345),
      p7(1e308),
      p7(std::string(1 << 20, 'A')),
      p7("!!not base64!!"),
      p7(platform::base64Encode(bytesOf("not DER at all"))),
      p7(other.p7),
  };
  for (const json& r : replies) {
    SCOPED_TRACE(r.dump());
    service.scriptFault(kP7Path, Fault::reply(r));
    Host h;
    manager->signHash(cert.voucherId, b64("x"), true, false, text(h), failure(h));
    ASSERT_TRUE(pump([&] { return ended(h); }));
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"10000:数据返回异常，请重试"});
  }
  const json lists[] = {
      {{"code", "0"}, {"content", {{"signNo", "0"}}}},
      {{"code", "0"}, {"content", json::array({{{"signNo", "0"}}})}},
      {{"code", "0"}, {"content", json::array({"p7"})}},
      {{"code", "0"}, {"content", json::array({{{"signNo", "0"}, {"p7", "12345"}}})}},
      {{"code", "0"}, {"content", json::array({{{"signNo", 0}, {"p7", other.p7}}})}},
      {{"code", "0"}, {"content", json::array({{{"signNo", "0"}, {"p7", other.p7}}})}},
      {{"code", "0"}, {"content", json::array({{{"signNo", "7"}, {"p7", other.p7}}})}},
  };
  for (const json& r : lists) {
    SCOPED_TRACE(r.dump());
    service.scriptFault(kP7ListPath, Fault::reply(r));
    Host h;
    manager->signHashs(cert.voucherId, {b64("x")}, true, false, list(h), failure(h));
    ASSERT_TRUE(pump([&] { return ended(h); }));
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"10000:数据返回异常，请重试"});
  }
  // A failure reply with a code that is no number and no message.
  service.scriptFault(kP7Path, Fault::code("abc", std::nullopt));
  Host abc;
  manager->signHash(cert.voucherId, b64("x"), true, false, text(abc), failure(abc));
  ASSERT_TRUE(pump([&] { return ended(abc); }));
  EXPECT_EQ(abc.outcomes, std::vector<std::string>{"10000:网络错误"});
  // A hash that is not Base64 gives no signature.
  Host bad;
  manager->signHash(cert.voucherId, "not base64!", true, false, text(bad), failure(bad));
  ASSERT_TRUE(pump([&] { return ended(bad) && !service.errorLog().empty(); }));
  EXPECT_EQ(bad.outcomes, std::vector<std::string>{"50003:请重试"});
}

// The signing step alone: line breaks in the hash are skipped, and OpenSSL checks the
// signature over the decoded bytes with the key's public half.
TEST_F(SigningFlow, SigningStepSignsTheDecodedBytes) {
  test::IssuedCertificate cert = enrol();
  const std::string content = "a hash long enough to be wrapped over two lines by a mailer";
  const std::string wrapped = b64(content).substr(0, 40) + "\r\n" + b64(content).substr(40);
  EXPECT_EQ(MERQSignOperation::decodeHash(wrapped), bytesOf(content));
  EXPECT_FALSE(MERQSignOperation::decodeHash("YWJj ZA=="));
  Certfile detail;
  detail.uuid = cert.uuid;
  auto sig = MERQSignOperation::signSignalOperationWithPin(kPin, detail, wrapped, envOf(*manager));
  ASSERT_TRUE(sig);
  Bytes der = *MERQSdk::publicKeyOfRSAKeyWithPassword(kPin, certID_);
  test::PkeyPtr key = test::service::parsePkcs1RsaPublicKey(der);
  Bytes s = *platform::base64Decode(*sig);
  OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), s.data(), s.size(), reinterpret_cast<const unsigned char*>(content.data()),
                             content.size()),
            1);
  // No record, a wrong PIN, a hash that does not decode: no signature.
  Certfile unknown;
  unknown.uuid = "unknown";
  EXPECT_FALSE(MERQSignOperation::signSignalOperationWithPin(kPin, unknown, wrapped, envOf(*manager)));
  EXPECT_FALSE(MERQSignOperation::signSignalOperationWithPin(kWrong, detail, wrapped, envOf(*manager)));
  EXPECT_FALSE(MERQSignOperation::signSignalOperationWithPin(kPin, detail, "%%%", envOf(*manager)));
}

TEST_F(SigningFlow, ASecondCallChangesNothingTheFirstRunSignsOrSends) {
  test::IssuedCertificate first = enrol(kPin, "1700000000001");
  test::IssuedCertificate second = enrol(kPin, "1700000000002");

  // While the first run's pop-up is open.
  Host a, b;
  manager->signHash(first.voucherId, b64("first"), false, false, text(a), failure(a));
  ASSERT_TRUE(pump([this] { return popupShown(); }));
  manager->getCertInfo(second.voucherId, 1, false, [&](const Certfile&) { b.outcomes.push_back("ok"); }, failure(b));
  ASSERT_TRUE(pump([&] { return ended(b); }));
  enterPin(kPin);
  ASSERT_TRUE(pump([&] { return ended(a); }));
  ASSERT_EQ(a.outcomes, std::vector<std::string>{"ok"});
  EXPECT_TRUE(verifies(a.p7, bytesOf("first"), service.caCertificate()));
  // Nothing wrote the first call's values back: the last entry's stand.
  EXPECT_EQ(manager->voucherId(), second.voucherId);

  // While the first run waits for the service: both runs start before any reply is read.
  manager->setIsPin(false);
  manager->setKeyPassword(kPin);
  service.clearRequestLog();
  Host c, d;
  manager->signHash(first.voucherId, b64("third"), false, false, text(c), failure(c));
  manager->signHash(second.voucherId, b64("fourth"), false, false, text(d), failure(d));
  ASSERT_TRUE(pump([&] { return ended(c) && ended(d); }));
  ASSERT_EQ(c.outcomes, std::vector<std::string>{"ok"});
  ASSERT_EQ(d.outcomes, std::vector<std::string>{"ok"});
  EXPECT_TRUE(verifies(c.p7, bytesOf("third"), service.caCertificate()));
  EXPECT_TRUE(verifies(d.p7, bytesOf("fourth"), service.caCertificate()));
  std::multiset<std::string> sent;
  for (const auto& r : service.requestLog()) {
    if (r.path == kDetailPath) sent.insert(r.data.value("voucherId", ""));
    if (r.path == kP7Path) sent.insert(r.data.value("certuuid", "") + " " + r.data.value("summary", ""));
  }
  EXPECT_EQ(sent, (std::multiset<std::string>{first.voucherId, second.voucherId, first.uuid + " " + b64("third"),
                                               second.uuid + " " + b64("fourth")}));
}

TEST_F(SigningFlow, CertificateInformationByType) {
  test::IssuedCertificate cert = enrol();
  const std::string sm2Uuid = "sm2-cert-uuid";
  const json sm2Reply = {{"code", "0"}, {"message", "ok"}, {"content", {{"uuid", sm2Uuid}, {"id", 7}}}};
  struct Case {
    const char* name;
    long type;
    std::function<void()> arrange;
    std::string want;  // "ok:<certID>" or the failure
  };
  const Case cases[] = {
      {"RSA", 1, [] {}, "ok:1700000000001"},
      {"type 3 is RSA", 3, [] {}, "ok:1700000000001"},
      {"RSA without key file", 1, [&] { MERQSdk::removeFileWithCertID(certID_); }, "40001:暂无可用证书"},
      {"type 3 without record", 3, [&] { MERQCertRecordStore(defaults).remove(MERQCertKind::RSA, cert.uuid); },
       "40001:暂无可用证书"},
      {"SM2 with its record only",
       2,
       [&] {
         service.scriptFault(kDetailPath, Fault::reply(sm2Reply));
         MERQCertRecordStore(defaults).save(MERQCertKind::SM2, sm2Uuid, "sm2-key-id", 7);
         MERQSdk::removeFileWithCertID(certID_);
       },
       "ok:sm2-key-id"},
      {"SM2 without record", 2, [&] { service.scriptFault(kDetailPath, Fault::reply(sm2Reply)); },
       "40001:暂无可用证书"},
      {"agreement answer", 1, [&] { service.scriptFault(kDetailPath, Fault::code("710002")); }, "40001:暂无可用证书"},
      {"no voucher", 1, [&] { manager->setVoucherId(""); }, "10002:凭证ID 不能为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore(cert, kPin);
    MERQCertRecordStore(defaults).remove(MERQCertKind::SM2, sm2Uuid);
    manager->setVoucherId(cert.voucherId);
    c.arrange();
    Host h;
    MERQCreateCertOperation::getCertDetailWithCertType(
        c.type,
        [&](const Certfile& f) {
          h.outcomes.push_back("ok:" + f.certID);
          EXPECT_FALSE(f.uuid.empty());
        },
        failure(h), envOf(*manager));
    ASSERT_TRUE(pump([&] { return ended(h); }));
    EXPECT_EQ(h.outcomes, std::vector<std::string>{c.want});
    service.clearFaults();
  }
  // The facade's getCertInfo: the HUD around the lookup, the record's certID in the result.
  restore(cert, kPin);
  manager->getCertInfo(cert.voucherId, 1, true, [&](const Certfile& f) { EXPECT_EQ(f.certID, certID_); }, nullptr);
  settleRequests();
  EXPECT_EQ(lastHud(), "hidden");
}

TEST_F(SigningFlow, NoPinLeavesThePopup) {
  test::IssuedCertificate cert = enrol();
  LogCapture capture;
  Host h;
  manager->signHash(cert.voucherId, b64("x"), true, false, text(h), failure(h));
  enterPin("975310");
  enterPin(kPin);
  ASSERT_TRUE(pump([&] { return ended(h); }));
  manager->setIsPin(false);
  Host k;
  manager->signHash(cert.voucherId, b64("y"), true, false, text(k), failure(k));
  ASSERT_TRUE(pump([&] { return ended(k); }));
  expectNoSecretAnywhere({kPin, "975310", manager->keyPassword()}, capture);
}

// The key store behind its door can fail one call: the signature step then gives none.
TEST_F(SigningFlow, AKeyStoreFailureEndsTheRunWithAnErrorLogRecord) {
  struct NoSignature : MERQSdkPort {
    std::optional<Bytes> encryptWithPrivateKeyWithCertID(const std::string&, const Bytes&,
                                                         const std::string&) override {
      return std::nullopt;
    }
  } sdk;
  test::IssuedCertificate cert = enrol(manager->keyPassword());
  manager->setIsPin(false);
  OperationsEnvironment env = envOf(*manager);
  env.sdk = &sdk;
  manager->setOperations(std::make_shared<MERQOperations>(env));
  Host h;
  manager->signHash(cert.voucherId, b64("x"), true, false, text(h), failure(h));
  ASSERT_TRUE(pump([&] { return ended(h) && !service.errorLog().empty(); }));
  EXPECT_EQ(h.outcomes, std::vector<std::string>{"50003:请重试"});
  EXPECT_EQ(service.errorLog()[0].typeCode, "SIGN");
}

// Original-hash signing ends as its PIN pop-up goes, or once the service answered: signed, the
// PIN wrong at its limit, refused by the service, or the network lost, with the library's alert
// over the host's screen after the failure. A host that acts inside that result, or just after
// it, finds its screens where it put them once the alert has been answered, the signing or the
// PIN change it starts shows its first screen, and the call ends once.
TEST_F(SigningFlow, AHostThatActsInsideASigningsResultFindsItsScreensWhereItPutThem) {
  useSharedEnvironments();
  manager->setOperations(std::make_shared<MERQOperations>());
  installDefaultFlows();
  test::IssuedCertificate cert = enrol();
  Host next;
  auto ways = test::hostWays(
      bed, [&] { manager->signHash(cert.voucherId, b64("again"), false, false, text(next), failure(next)); },
      [&] { cancelAtPopup(next); }, false);
  ways.push_back({"start a PIN change", [&] { manager->changePin(cert.voucherId, text(next), failure(next)); },
                  [&] {
                    EXPECT_TRUE(next.outcomes.empty());
                    ASSERT_TRUE(test::runScreens(bed, [&] { return test::topOfFlow<MERQModifyPinVC>(bed) != nullptr; }))
                        << bed.driver->visibleTree();
                    bed.advance(1s);
                    bed.driver->back();
                    ASSERT_TRUE(test::runScreens(bed, [&] { return ended(next); }));
                    EXPECT_EQ(next.outcomes, std::vector<std::string>{"10003:取消成功"});
                  }});
  struct Trigger {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> pins;
    std::string outcome;
    std::vector<std::string> alerts;  // shown over the host's screen unless the host took it
    bool refusal = false;             // acted on inside the result only
  };
  const Trigger triggers[] = {
      {"signed", nullptr, {kPin}, "ok", {}},
      {"the PIN wrong at its limit", nullptr, std::vector<std::string>(6, kWrong),
       "50003:签署密码错误次数过多，请重新发起签署", {}},
      {"refused by the service", [&] { service.scriptFault(kP7Path, Fault::code("300777", "会话已过期")); }, {kPin},
       "300777:会话已过期", {}, true},
      {"the network lost", [&] { service.scriptFault(kP7Path, Fault::closeConnection()); }, {kPin},
       "10000:网络异常，请检查网络设置", {"alert-shown 网络异常，请检查网络设置"}},
  };
  for (const Trigger& t : triggers) {
    size_t alertsSeen = 0;
    const auto& w = t.refusal ? test::insideOnly(ways) : ways;
    test::forEachHostWay(bed, w, t.name, [&](test::HostRoot& root, const std::function<void()>& act) {
      next = Host();
      Host h;
      if (t.arrange) t.arrange();
      bed.host->clearEvents();
      auto once = [&] {
        // The result comes first, the alert after it.
        EXPECT_TRUE(alertsShown().empty());
        if (h.outcomes.size() == 1) act();
      };
      manager->signHash(cert.voucherId, b64("contract"), false, false, text(h, once), failure(h, once));
      ASSERT_TRUE(pump([this] { return popupShown(); }));
      root.appeared = root.disappeared = 0;
      for (const std::string& pin : t.pins) enterPin(pin);
      ASSERT_TRUE(pump([&] { return ended(h); })) << bed.driver->visibleTree();
      settleRequests();
      bed.advance(1500ms);
      EXPECT_EQ(h.outcomes, std::vector<std::string>{t.outcome});
      if (!alertsShown().empty()) {
        EXPECT_EQ(alertsShown(), t.alerts);
        ++alertsSeen;
      }
      service.clearFaults();
    });
    if (HasFatalFailure()) return;
    EXPECT_EQ(alertsSeen > 0, !t.alerts.empty());
  }
}

// A flow's first screen goes up full screen in the library's navigation controller (or a plain
// one) with the shared slide.
TEST(FlowScreens, PresentedInTheirOwnNavigationController) {
  for (auto kind : {ScreenPort::FlowNavigation::Base, ScreenPort::FlowNavigation::Plain}) {
    test::UiTestBed bed;
    auto root = std::make_shared<ui::ViewController>();
    bed.setRoot(root);
    bed.settle();
    MERQScreens screens(bed.host.get());
    auto first = std::make_shared<ui::ViewController>();
    auto nav = screens.presentFlowRoot(first, kind);
    bed.advance(1s);
    EXPECT_EQ(bed.host->topViewController(), first.get());
    EXPECT_EQ(std::string(nav->kind()), kind == ScreenPort::FlowNavigation::Base ? "MERQBasenavigationController"
                                                                                : std::string(ui::NavigationController().kind()));
    EXPECT_EQ(nav->transitioningDelegate, &MERQAnimationModel::shareInstance());
    EXPECT_EQ(nav->modalPresentationStyle, ui::ModalPresentationStyle::FullScreen);
  }
}

// A host that plugs nothing in gets the library's own flows from one call, and keeps its own.
TEST(DefaultFlows, InstallFillsOnlyWhatIsMissing) {
  test::UiTestBed bed;
  test::TempDir dir{"mvs-ops-wiring"};
  platform::UserDefaults defaults{dir.file("defaults.json")};
  CoreEnvironment core;
  core.mainLoop = &bed.loop;
  core.uiHost = bed.host.get();
  core.userDefaults = &defaults;
  MERQSignManager manager(core);
  auto own = std::make_shared<MERQScreens>(bed.host.get());
  manager.setScreens(own);
  MERQInstallDefaultFlows(manager);
  EXPECT_NE(dynamic_cast<MERQOperations*>(manager.operations()), nullptr);
  EXPECT_NE(manager.service(), nullptr);
  EXPECT_EQ(manager.screens(), own.get());
  EXPECT_EQ(ServiceEnvironment::shared().signManager, &manager);
  EXPECT_EQ(&OperationsEnvironment::shared().manager(), &manager);
  EXPECT_NE(OperationsEnvironment::shared().screens, nullptr);
  ServiceEnvironment::shared() = ServiceEnvironment{};
  OperationsEnvironment::shared() = OperationsEnvironment{};
}

}  // namespace
}  // namespace mvs

// The six-try PIN prompt against a real key file: tries and tips, the ends, the variants the
// operations and the brokerage use, the weak hold on the pop-up, and no PIN left anywhere.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/MERQCommonFunction.h"
#include "core/MERQPinPrompt.h"
#include "core_ports_env.h"
#include "platform/base64.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/ui/controls.h"
#include "rsa_keystore/MERQSdk.h"

namespace mvs {
namespace {

using test::CorePortsEnv;
using test::HostLog;

// Opens the prompt, types PINs into the pop-up that the test screens hand out, and compares what
// the callbacks recorded. Some tests call the prompt directly through the Prompt struct; the
// signing tests reach it through signHash with PIN entry switched on and scripted port handlers
// behind it. PINs are checked against one key file, so makeKey has to come before a test that
// enters a PIN. That file is shared by the program, while screens, recordings and handlers are
// built anew for each test or case.
constexpr const char* kCertID = "1700000000001";
constexpr const char* kPin = "246810";
constexpr const char* kWrong = "135790";

// A key file made by the key store under kPin, once per test program.
void makeKey() {
  // Set only after checkPin succeeds. A failing ASSERT_TRUE returns from makeKey alone, so the
  // calling test runs on and the next caller tries to create the key again.
  static bool made = false;
  if (made) return;
  Error err;
  MERQSdk::createRSAKeyWithPassword(kPin, kCertID, true, &err);
  ASSERT_TRUE(MERQSdk::checkPin(kPin, kCertID)) << err.message;
  made = true;
}

// Built as a local rather than used as a gtest fixture, so a loop can give each case its own
// environment and empty recordings. The callbacks capture this, so the struct must outlive the
// pop-up it opened.
struct Prompt : CorePortsEnv {
  HostLog host;
  std::vector<std::string> accepted;
  std::vector<std::string> notices;

  void run(MERQPinPromptOptions options = {}) {
    // Three separate outlets: an accepted PIN, the failure that ends the prompt, and notices,
    // which leave the pop-up open. Notices are stored as "code:text", so an empty confirmation
    // reads "50005:PIN码不能为空".
    MERQPinPrompt::run(
        m(), kCertID, std::move(options), [this](const std::string& pin) { accepted.push_back(pin); },
        host.failure(), [this](long code, const std::string& msg) { notices.push_back(std::to_string(code) + ":" + msg); });
  }
};

TEST(PinPrompt, TriesTipsAndEnds) {
  makeKey();
  struct Case {
    std::vector<std::string> entries;
    std::string tip;                 // the tip after the last entry while the pop-up is open
    std::vector<std::string> ends;   // what the failure block received
    std::vector<std::string> notices;
    bool accepted;
  };
  const std::string tooMany = "failure:50003:签署密码错误次数过多，请重新发起签署";
  const std::string empty = "50005:PIN码不能为空";
  // The tip shows six less the tries used: one wrong PIN leaves 5, five leave 1. The sixth wrong
  // one gives no new tip but ends the prompt with 50003, whereas a right PIN on the sixth try is
  // still accepted.
  const std::vector<Case> cases = {
      {{kWrong}, "签署密码错误,剩余5次", {}, {}, false},
      {{kWrong, kWrong, kWrong, kWrong, kWrong}, "签署密码错误,剩余1次", {}, {}, false},
      {{kWrong, kWrong, kWrong, kWrong, kWrong, kWrong}, "", {tooMany}, {}, false},
      {{kWrong, kWrong, kPin}, "", {}, {}, true},
      {{kWrong, kWrong, kWrong, kWrong, kWrong, kPin}, "", {}, {}, true},
      // The empty confirmation counts: the fifth wrong PIN is the sixth try.
      {{"", kWrong, kWrong, kWrong, kWrong, kWrong}, "", {tooMany}, {empty}, false},
      {{"", kWrong, kWrong, kWrong, kWrong}, "签署密码错误,剩余1次", {}, {empty}, false},
      {{kWrong, kWrong, kWrong, kWrong, kWrong, "", kWrong}, "", {tooMany}, {empty}, false},
      {{"", kPin}, "", {}, {empty}, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Prompt p;
    p.run();
    // Kept in a local so that its fields can still be read after the prompt has dismissed it.
    auto popup = p.screens->popup();
    ASSERT_TRUE(popup);
    EXPECT_TRUE(popup->isErrorReinputPassword);
    for (const auto& e : c.entries) popup->enter(e);
    EXPECT_EQ(p.host.events, c.ends) << i;
    EXPECT_EQ(p.notices, c.notices) << i;
    // Compares the whole list, so a PIN handed over twice would fail as much as one not handed
    // over.
    EXPECT_EQ(p.accepted, c.accepted ? std::vector<std::string>{kPin} : std::vector<std::string>{}) << i;
    // With neither a failure nor an accepted PIN there are tries left, and the pop-up must still
    // be on screen with its tip.
    const bool open = c.ends.empty() && !c.accepted;
    EXPECT_EQ(popup->shown, open) << i;
    if (open) {
      EXPECT_FALSE(popup->tipHidden) << i;
      EXPECT_EQ(popup->tipText, c.tip) << i;
    } else {
      // Both endings, the accepted PIN and the used-up tries, take the pop-up down exactly once.
      EXPECT_EQ(popup->removeCount, 1) << i;
    }
  }
}

TEST(PinPrompt, CancelAndBackdropEachEndOnceWithNothingStarted) {
  makeKey();
  for (bool backdrop : {false, true}) {
    Prompt p;
    p.run();
    auto popup = p.screens->popup();
    ASSERT_TRUE(popup);
    // A used try comes first, to show that it reports nothing to the host by itself and that
    // leaving afterwards still gives the cancel failure, not one about wrong PINs.
    popup->enter(kWrong);
    backdrop ? popup->tapBackdrop() : popup->tapCancel();
    EXPECT_EQ(p.host.events, std::vector<std::string>{"failure:10003:取消成功"}) << backdrop;
    EXPECT_TRUE(p.accepted.empty());
    EXPECT_FALSE(popup->shown);
    EXPECT_TRUE(p.screens->onScreen.empty());
  }
}

TEST(PinPrompt, HoldsThePopupWeaklyAndDiesWithIt) {
  makeKey();
  Prompt p;
  p.run();
  ASSERT_EQ(p.screens->made.size(), 1u);
  // run() has already returned here, so the pop-up lives on through the screens that show it and
  // not through the caller.
  EXPECT_FALSE(p.screens->made[0].expired());
  // Works on the temporary that popup() returns. A local variable would keep the pop-up alive and
  // the expiry check below would fail.
  p.screens->popup()->enter(kPin);
  // The screens let go of the dismissed pop-up; nothing else keeps it.
  EXPECT_TRUE(p.screens->made[0].expired());
  EXPECT_EQ(p.accepted.size(), 1u);
}

TEST(PinPrompt, Variants) {
  makeKey();
  // The remember-PIN pop-up: an empty confirmation shows the text on the pop-up and reports
  // nothing; it still counts.
  {
    Prompt p;
    MERQPinPromptOptions o;
    o.emptyPin = MERQPinPromptOptions::EmptyPin::OnPopup;
    p.run(o);
    auto popup = p.screens->popup();
    popup->enter("");
    EXPECT_EQ(popup->tipText, "PIN码不能为空");
    EXPECT_FALSE(popup->tipHidden);
    EXPECT_TRUE(p.notices.empty());
    EXPECT_TRUE(p.host.events.empty());
    // One empty confirmation and five wrong PINs make six tries, so the last of these ends the
    // prompt.
    for (int i = 0; i < 5; ++i) popup->enter(kWrong);
    EXPECT_EQ(p.host.events, std::vector<std::string>{"failure:50003:签署密码错误次数过多，请重新发起签署"});
  }
  // The brokerage: empty confirmations use no try; hooks in order.
  {
    Prompt p;
    std::vector<std::string> hooks;
    MERQPinPromptOptions o;
    o.countEmptyConfirmations = false;
    o.onOpen = [&] { hooks.push_back("open"); };
    o.beforeCheck = [&] { hooks.push_back("check"); };
    o.onAccepted = [&] { hooks.push_back("accepted"); };
    p.run(o);
    auto popup = p.screens->popup();
    popup->enter("");
    // The empty confirmation before these was free, so five wrong PINs leave 6 - 5 = 1 try. Had it
    // counted, the fifth would have closed the pop-up.
    for (int i = 0; i < 5; ++i) popup->enter(kWrong);
    EXPECT_TRUE(popup->shown);
    EXPECT_EQ(popup->tipText, "签署密码错误,剩余1次");
    popup->enter(kPin);
    EXPECT_EQ(p.accepted.size(), 1u);
    // Six checks for seven confirmations: five wrong PINs and the right one. The empty one does
    // not reach beforeCheck.
    EXPECT_EQ(hooks, (std::vector<std::string>{"open", "check", "check", "check", "check", "check", "check",
                                               "accepted"}));
  }
  {
    Prompt p;
    bool cancelled = false;
    MERQPinPromptOptions o;
    // Notes whether the host had heard nothing at the moment of the call, which proves the order
    // and not just that both happened.
    o.onCancel = [&] { cancelled = p.host.events.empty(); };
    p.run(o);
    p.screens->popup()->tapBackdrop();
    EXPECT_TRUE(cancelled);  // before the failure
    EXPECT_EQ(p.host.events.size(), 1u);
  }
}

TEST(PinPrompt, OperationsHudHiddenForThePopupAndShownAfterTheAcceptedPin) {
  makeKey();
  for (bool isProgressbar : {true, false}) {
    Prompt p;
    ui::View& view = p.bed.window->rootViewController()->view();
    MERQCommonFunction::showLoadingInView(view);
    // Drops the event of showing the HUD, so that what is counted below comes from the prompt.
    p.bed.host->clearEvents();
    MERQPinPromptOptions o;
    o.hudView = view.weak_from_this();
    o.isProgressbar = isProgressbar;
    p.run(o);
    // Opening the prompt hides the HUD straight away, before any PIN is entered.
    EXPECT_EQ(p.bed.host->eventTexts().size(), 1u);
    p.screens->popup()->enter(kWrong);
    p.screens->popup()->enter(kPin);
    std::vector<std::string> kinds;
    for (const auto& e : p.bed.host->events()) kinds.push_back(ui::uiEventKindName(e.kind));
    // The wrong PIN adds no event in either case. Only the accepted PIN brings the HUD back, and
    // only with isProgressbar set; otherwise it stays hidden.
    if (isProgressbar) {
      EXPECT_EQ(kinds, (std::vector<std::string>{"hud-hidden", "hud-shown"}));
    } else {
      EXPECT_EQ(kinds, (std::vector<std::string>{"hud-hidden"}));
    }
  }
}

TEST(PinPrompt, WithoutScreensFailsAtOnce) {
  Prompt p;
  // No key is needed here: without screens no pop-up opens, and the failure arrives within run()
  // itself.
  p.m().setScreens(nullptr);
  p.run();
  EXPECT_EQ(p.host.events, std::vector<std::string>{"failure:10000:网络错误"});
}

// The whole road of an RSA hash signature with PIN entry on: the lookup, the prompt, and the
// operation signing the recorded hash with the accepted PIN; OpenSSL verifies the signature
// with the key's public half.
TEST(PinPrompt, AcceptedPinSignsAndOpenSSLVerifies) {
  makeKey();
  CorePortsEnv e;
  e.m().setIsPin(true);
  const Bytes hash = {0x8f, 0x43, 0x43, 0x46, 0x64, 0x8f, 0x6b, 0x96, 0xdf, 0x89, 0xdd, 0xa9, 0x01, 0xc5, 0x17, 0x6b,
                      0x10, 0xa6, 0xd8, 0x39, 0x61, 0xdd, 0x3c, 0x1a, 0xc8, 0x8b, 0x59, 0xb2, 0xdc, 0x32, 0x7a, 0xa4};
  // Answers the lookup with the certificate whose key file makeKey wrote, so the prompt checks the
  // PIN against that key.
  e.ops->handlers["getCertDetailWithCertType"] = [](test::PortCall& c) {
    Certfile cert;
    cert.uuid = "u-1";
    cert.certID = kCertID;
    c.certfile(cert);
  };
  Bytes signature;
  // Signs with the PIN it was passed rather than with kPin, so the signature also proves which PIN
  // reached the operation. A failed ASSERT_TRUE leaves only this handler; no reply is sent then,
  // and the check of host.events fails.
  e.ops->handlers["signOperationWithPin"] = [&](test::PortCall& c) {
    auto data = platform::base64Decode(c.state["originHash"].get<std::string>());
    ASSERT_TRUE(data);
    auto sig = MERQSdk::encryptWithPrivateKeyWithCertID(kCertID, *data, c.args["pin"].get<std::string>());
    ASSERT_TRUE(sig);
    signature = *sig;
    c.text("p7");
  };
  HostLog host;
  e.m().signHash("V1", platform::base64Encode(hash), false, true, host.text(), host.failure());
  auto popup = e.screens->popup();
  ASSERT_TRUE(popup);
  EXPECT_TRUE(popup->autoFinish);
  popup->enter(kWrong);
  popup->enter(kPin);
  EXPECT_EQ(host.events, std::vector<std::string>{"success:p7"});

  auto der = MERQSdk::publicKeyOfRSAKeyWithPassword(kPin, kCertID);
  ASSERT_TRUE(der);
  // d2i_PublicKey moves the pointer it is given past the bytes it read, so it gets a copy.
  const unsigned char* p = der->data();
  EVP_PKEY* raw = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(raw, nullptr);
  // d2i_PublicKey allocated the key because its second argument was null; from here on the pointer
  // frees it.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  // EVP_DigestVerify hashes its data itself. A result of 1 therefore means that the signing call
  // took the recorded hash as a message and signed its SHA-256 digest, not the bare bytes.
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), hash.data(), hash.size()), 1);
}

TEST(PinPrompt, ASecondCallWhileThePopupIsOpenDoesNotChangeWhatTheFirstSigns) {
  makeKey();
  CorePortsEnv e;
  e.m().setIsPin(true);
  // Only the lookup has a handler. The signing call stays unanswered until the test replies to it,
  // which lets its state be inspected first.
  e.ops->handlers["getCertDetailWithCertType"] = [](test::PortCall& c) {
    Certfile cert;
    cert.certID = kCertID;
    c.certfile(cert);
  };
  HostLog first, second;
  e.m().signHash("VA", "aGFzaEE=", false, false, first.text(), first.failure());
  // Taken before the second call, because popup() hands out the newer pop-up once that has opened.
  auto popupA = e.screens->popup();
  e.m().signHash("VB", "aGFzaEI=", false, false, second.text(), second.failure());
  ASSERT_EQ(e.screens->onScreen.size(), 2u);
  // This notice goes to the first call's failure block without ending it, which is why
  // first.events holds a failure followed by a success.
  popupA->enter("");
  popupA->enter(kPin);
  auto& sign = e.ops->last("signOperationWithPin");
  EXPECT_EQ(sign.state["voucherId"], "VA");
  EXPECT_EQ(sign.state["originHash"], "aGFzaEE=");
  sign.text("p7-A");
  EXPECT_EQ(first.events, (std::vector<std::string>{"failure:50005:PIN码不能为空", "success:p7-A"}));
  EXPECT_TRUE(second.events.empty());
  // The second call still has its pop-up and signs its own hash.
  e.screens->popup()->enter(kPin);
  // With the first pop-up gone, popup() gives the second call's, and the newest signing call must
  // carry that call's hash.
  EXPECT_EQ(e.ops->last("signOperationWithPin").state["originHash"], "aGFzaEI=");
}

// After prompts with right, wrong and empty PINs, no PIN is in the log, the user defaults, the
// keychain folder or the screen host's event log.
TEST(PinPrompt, LeavesNoPinBehind) {
  makeKey();
  std::ostringstream logged;
  // The sink writes into a local stream, so the previous sink has to be put back before the test
  // returns.
  auto previous = setLogSink([&](LogLevel, std::string_view tag, std::string_view message) {
    logged << tag << " " << message << "\n";
  });
  // The lowest messages have to reach the sink too, or a PIN in a debug line would go unnoticed.
  setLogLevel(LogLevel::Debug);
  Prompt p;
  p.m().setIsPin(true);
  p.ops->handlers["getCertDetailWithCertType"] = [](test::PortCall& c) {
    Certfile cert;
    cert.certID = kCertID;
    c.certfile(cert);
  };
  HostLog host;
  p.m().signHash("V1", "aGFzaA==", true, false, host.text(), host.failure());
  p.screens->popup()->enter("");
  p.screens->popup()->enter(kWrong);
  p.screens->popup()->enter(kPin);
  p.m().signHash("V1", "aGFzaA==", true, false, host.text(), host.failure());
  // Six wrong PINs, so the second signing runs through to its used-up tries.
  for (int i = 0; i < 6; ++i) p.screens->popup()->enter(kWrong);
  // Puts pending defaults on disk, since the scan below reads files and not memory.
  p.t.defaults.synchronize();
  setLogSink(previous);

  std::string stores;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(p.t.dir.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    stores += std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string uiLog;
  for (const auto& e : p.bed.host->eventTexts()) uiLog += e + "\n";
  for (const std::string pin : {kPin, kWrong}) {
    EXPECT_EQ(logged.str().find(pin), std::string::npos);
    EXPECT_EQ(stores.find(pin), std::string::npos);
    EXPECT_EQ(uiLog.find(pin), std::string::npos);
  }
}

}  // namespace
}  // namespace mvs

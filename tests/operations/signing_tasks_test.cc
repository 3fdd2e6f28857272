// Signing tasks and multiple-file tasks end to end: the facade, the operations, the real PIN
// pop-ups (the remember-PIN one included) driven as a person would, and the service clients over
// real HTTPS against the loopback test service. OpenSSL checks every signature that goes out.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/MERQCashePinManager.h"
#include "core/MERQCasheTimeManager.h"
#include "operations/MERQMultipleSignOperation.h"
#include "screens/pin/MERQCashePinPasswordView.h"
#include "tests/operations/host_ways.h"
#include "tests/operations/signing_flow_fixture.h"

namespace mvs {
namespace {

// The fixed service routes a task can pass through. A file task goes checkPerson, checkSignSerial,
// signFiles; a many-files task goes claim, then approve. The tests use these strings both to count
// requests and to script faults, so a path that no longer matches the client would make a fault
// miss its request.
constexpr const char* kCheckPersonPath = "/api/v1/filesign/checkPerson";
constexpr const char* kCheckSerialPath = "/api/v1/filesign/checkSignSerial";
constexpr const char* kSignFilesPath = "/api/v1/filesign/signFiles";
constexpr const char* kClaimPath = "/api/v1/gwManyFileSign/claim";
constexpr const char* kApprovePath = "/api/v1/gwManyFileSign/approve";
// 2147483653, six above the largest signed 32-bit value (2147483647), so an id narrowed to 32 bits
// on its way out would come back different.
constexpr int64_t kBigId = (int64_t{1} << 31) + 5;

// OpenSSL's verdict on an RSA PKCS #1 v1.5 SHA-256 signature by the certificate's key.
bool signedBy(const Bytes& certDer, const Bytes& message, const std::string& signatureBase64) {
  // Text that does not decode becomes empty bytes and ends as a plain false below, so a malformed
  // signature fails the expectation instead of throwing.
  Bytes sig = platform::base64Decode(signatureBase64).value_or(Bytes());
  // d2i_X509 moves the pointer it is given past the parsed bytes, hence a separate copy of the
  // data pointer.
  const unsigned char* p = certDer.data();
  OpenSslPtr<X509, X509_free> cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
  if (!cert || sig.empty()) return false;
  // The key is borrowed from the certificate: it must not be freed, and it is valid only while
  // cert lives.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify hashes the message itself, so callers pass the bytes that were handed to the
  // signer and not a SHA-256 of them. Only a return of 1 means verified; 0 and negative values are
  // both failures.
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

// A key store whose nth signature (1-based) comes back empty.
class FailingSignatureSdk : public MERQSdkPort {
 public:
  explicit FailingSignatureSdk(int failAt) : failAt_(failAt) {}
  std::optional<Bytes> encryptWithPrivateKeyWithCertID(const std::string& certID, const Bytes& data,
                                                      const std::string& password) override {
    // The counter is raised before the comparison, which makes failAt 1-based. With failAt 2 the
    // first call signs for real, the second returns nothing, and a third would sign again, so a
    // flow that carried on after the failure would show up by sending its result.
    if (++calls_ == failAt_) return std::nullopt;
    return MERQSdkPort::encryptWithPrivateKeyWithCertID(certID, data, password);
  }

 private:
  int failAt_;
  int calls_ = 0;
};

// The three ways into signing that the tests share. TaskRemember signs the same kind of task as
// Task but through the remember-PIN pop-up, and ManyFiles uses the claim and approve requests.
enum class Entry { Task, TaskRemember, ManyFiles };
const char* nameOf(Entry e) {
  return e == Entry::Task ? "task" : e == Entry::TaskRemember ? "task, remember-PIN" : "many files";
}

// Extends the signing fixture with a remember-PIN store wired to both the manager and the screens,
// one start call for all three entries, and a check of what reached the service.
class SigningTasks : public SigningFlow {
 protected:
  void SetUp() override {
    SigningFlow::SetUp();
    manager->setIsPublicSite(false);  // the test option list
    // The manager and the screens get the same store through plain pointers while the fixture
    // keeps ownership, so a PIN remembered after a signing is what the next pop-up reads. Tests
    // inspect this same object.
    cache = std::make_unique<MERQCashePinManager>(*manager);
    manager->setCashePinManager(cache.get());
    screens->setCashePinManager(cache.get());
  }
  // Plugs in a key store double for the operations.
  void useKeyStore(MERQSdkPort* sdk) {
    // Builds a whole new set of operations around the given key store and swaps it in, so call it
    // between signings. Passing null goes back to a working key store: the failure cases that need
    // real signatures run that way.
    OperationsEnvironment ops;
    ops.signManager = manager.get();
    ops.screens = screens;
    ops.sdk = sdk;
    manager->setOperations(std::make_shared<MERQOperations>(ops));
  }

  // Keeps the order of the list, which matters because the signatures are later compared with the
  // files index by index.
  std::vector<test::TaskFile> files(std::vector<std::pair<int64_t, std::string>> list) {
    std::vector<test::TaskFile> out;
    for (auto& [id, content] : list) out.push_back({id, bytesOf(content)});
    return out;
  }

  // Starts the entry for the voucher and serial; outcomes land in h ("ok" or "<code>:<message>"),
  // and `then` runs after each, in the host's block.
  void start(Entry e, const std::string& voucher, const std::string& serial, Host& h, bool autoFinish = false,
             std::function<void()> then = {}) {
    // h is captured by reference, so the Host must outlive the call, including answers that arrive
    // late. The HUD state is read first, before the host's own block has a chance to change it.
    auto ok = [this, &h, then] {
      h.hudAtOutcome.push_back(lastHud());
      h.outcomes.push_back("ok");
      if (then) then();
    };
    // The failure is recorded before the host's block runs, so a block that looks at h.outcomes
    // already sees this result counted.
    auto failed = [f = failure(h), then](long code, const std::string& message) {
      f(code, message);
      if (then) then();
    };
    switch (e) {
      case Entry::Task: manager->signFile(voucher, serial, true, autoFinish, ok, failed); break;
      // This entry has no autoFinish parameter, so the value passed to start has no effect here.
      case Entry::TaskRemember: manager->signFileCashePin(voucher, serial, true, ok, failed); break;
      case Entry::ManyFiles:
        manager->signFiles(
            voucher, serial, true, autoFinish,
            [this, &h, then](const ManyFilesSignature& r) {
              // Kept in the fixture so that a test can look at the returned record after the call
              // has ended.
              approved = r;
              h.hudAtOutcome.push_back(lastHud());
              h.outcomes.push_back("ok");
              if (then) then();
            },
            failed);
        break;
    }
  }

  // The signatures the service received for the serial's entry, checked against the files.
  void expectSignedInOrder(const std::string& path, const std::string& member, const test::IssuedCertificate& cert,
                           const std::vector<test::TaskFile>& fs) {
    // Exactly one submission is required first, so the loop below cannot hide a repeated request
    // by keeping just the last match. These ASSERTs leave only this helper; the calling test
    // carries on.
    ASSERT_EQ(count(path), 1u);
    json sent;
    // The member arrives as a string that itself holds JSON, so it is parsed a second time. A
    // missing member falls back to the text null, which parses to a non-array and fails the next
    // check cleanly.
    for (const auto& r : service.requestLog())
      if (r.path == path) sent = json::parse(r.data.value(member, "null"));
    ASSERT_TRUE(sent.is_array());
    ASSERT_EQ(sent.size(), fs.size());
    for (size_t i = 0; i < fs.size(); ++i) {
      // The type is checked apart from the value so that an id sent as a floating-point number is
      // caught even where its value would still convert correctly.
      EXPECT_TRUE(sent[i]["id"].is_number_integer());
      EXPECT_EQ(sent[i]["id"].get<int64_t>(), fs[i].id) << i;
      EXPECT_TRUE(signedBy(cert.der, fs[i].hash, sent[i]["signedHash"].get<std::string>())) << i;
    }
  }

  // B's PIN (kWrong) remembered for 30 minutes; nothing remembered for A.
  void rememberOnlyB(const test::IssuedCertificate& a, const test::IssuedCertificate& b) {
    // The time-cache helpers take no voucher and work on the manager's current one, so each
    // voucher is made current before its record is touched. B is left current, which puts the
    // overlap tests in the state where a mix-up with A would show.
    manager->setVoucherId(a.voucherId);
    MERQCasheTimeManager::deleteTimeCashe(*cache);
    manager->setVoucherId(b.voucherId);
    cache->setRememberPin(true);
    cache->setCasheTime("30");
    cache->setCasheTimeString("30分钟");
    // The ticked box, the time and its label are set before this call so that they are in place
    // when the PIN is stored. kWrong is a wrong PIN for A but the real one for B, because the
    // tests that use this helper enrol B with it.
    MERQCasheTimeManager::casheTimeWithPin(*cache, kWrong);
  }

  std::unique_ptr<MERQCashePinManager> cache;
  ManyFilesSignature approved;
};

TEST_F(SigningTasks, TaskOfThreeFilesEverySignatureVerifiesInOrder) {
  test::IssuedCertificate cert = enrol();
  for (bool autoFinish : {true, false}) {
    SCOPED_TRACE(autoFinish);
    // The ids are deliberately out of order: sorted they would be 1, 3, kBigId, so a client that
    // sorts or regroups the files fails the index-by-index comparison.
    auto fs = files({{3, "first contract"}, {kBigId, "second contract"}, {1, "third contract"}});
    const std::string serial = service.createSigningTask(cert.voucherId, fs);
    service.clearRequestLog();
    Host h;
    start(Entry::Task, cert.voucherId, serial, h, autoFinish);
    enterPin(kPin);
    ASSERT_TRUE(pump([&] { return ended(h); }));
    ASSERT_EQ(h.outcomes, std::vector<std::string>{"ok"});
    EXPECT_EQ(lastHud(), "hidden");
    expectSignedInOrder(kSignFilesPath, "fileHashList", cert, fs);
    EXPECT_EQ(service.taskState(serial), "signed");
    const auto log = service.requestLog();
    // Reading the last log entry also requires that the result submission is the final request of
    // the run.
    EXPECT_EQ(log.back().data.value("signSerial", ""), serial);
    // Pretty-printed, as the service's other clients send it.
    EXPECT_NE(log.back().data.value("fileHashList", "").find('\n'), std::string::npos);
  }
}

TEST_F(SigningTasks, EmptyTaskSendsAnEmptyList) {
  // With PIN entry off no pop-up appears and the manager's own key password is used, so the
  // certificate must be enrolled under that password for the key to open.
  manager->setIsPin(false);
  test::IssuedCertificate cert = enrol(manager->keyPassword());
  const std::string serial = service.createSigningTask(cert.voucherId, {});
  Host h;
  start(Entry::Task, cert.voucherId, serial, h);
  ASSERT_TRUE(pump([&] { return ended(h); }));
  ASSERT_EQ(h.outcomes, std::vector<std::string>{"ok"});
  // A task without files still has to be reported to the service once, with an empty array and not
  // with null or a missing member.
  ASSERT_EQ(count(kSignFilesPath), 1u);
  EXPECT_EQ(json::parse(service.requestLog().back().data.value("fileHashList", "null")), json::array());
}

TEST_F(SigningTasks, ManyFilesClaimApproveAndTheApproveRecordComesBack) {
  test::IssuedCertificate cert = enrol();
  for (bool answers41031 : {false, true}) {
    SCOPED_TRACE(answers41031);
    // The claim is answered in both of the service's forms, and the client must reach the same
    // approve request and outcome with either.
    service.setClaimAnswers41031(answers41031);
    auto fs = files({{kBigId, "annex A"}, {9, "annex B"}, {kBigId + 1, "annex C"}});
    const std::string serial = service.createSigningTask(cert.voucherId, fs, true);
    service.clearRequestLog();
    Host h;
    start(Entry::ManyFiles, cert.voucherId, serial, h, true);
    enterPin(kPin);
    ASSERT_TRUE(pump([&] { return ended(h); }));
    ASSERT_EQ(h.outcomes, std::vector<std::string>{"ok"});
    EXPECT_EQ(h.hudAtOutcome, std::vector<std::string>{"hidden"});
    EXPECT_EQ(count(kClaimPath), 1u);
    expectSignedInOrder(kApprovePath, "signValueInfos", cert, fs);
    const json approve = service.requestLog().back().data;
    // The fallbacks differ from the expected values (0 against 1, -1 against 0, empty against the
    // uuid), so a field left out of the request fails instead of passing by default.
    EXPECT_EQ(approve.value("result", 0), 1);
    EXPECT_EQ(approve.value("docVersion", -1), 0);
    EXPECT_EQ(approve.value("signCertUuid", ""), cert.uuid);
    EXPECT_EQ(service.taskState(serial), "signed");
    // The approve reply's record, not the claimed task with its files.
    EXPECT_TRUE(approved.fileDetailTransfers.empty());
    EXPECT_EQ(approved.Id, 0);
  }
}

TEST_F(SigningTasks, FailuresEndOnceAndSendNothingMore) {
  struct Case {
    const char* name;
    Entry entry;
    bool pinEntry;
    std::function<void(test::TestService&)> script;
    std::string want;
    std::vector<std::string> paths;  // task paths the service saw, in order
    std::vector<std::string> errorLog;
  };
  // The host's outcome and the error log are listed separately because they need not agree. When
  // the second signature fails, a many-files host gets 40001 while the log records 40002, and the
  // single-task entry logs nothing. The two "key under the user's PIN" cases turn PIN entry off,
  // so the manager's key password is tried on a key enrolled under a typed PIN.
  const Case cases[] = {
      {"person check fails", Entry::Task, false,
       [](test::TestService& svc) { svc.scriptFault(kCheckPersonPath, Fault::code("440123", "人员不符")); },
       "440123:人员不符", {kCheckPersonPath}, {}},
      {"sign-serial check fails", Entry::Task, false,
       [](test::TestService& svc) { svc.scriptFault(kCheckSerialPath, Fault::code("300401", "任务不存在")); },
       "300401:任务不存在", {kCheckPersonPath, kCheckSerialPath}, {}},
      {"key under the user's PIN, task", Entry::Task, false, nullptr, "50003:请重试",
       {kCheckPersonPath, kCheckSerialPath}, {"SIGN|50003-PIN码错误"}},
      {"key under the user's PIN, many files", Entry::ManyFiles, false, nullptr, "50003:暂无证书可用", {kClaimPath},
       {"MUL_SIGN|50003-PIN码错误"}},
      {"second signature fails, task", Entry::Task, true, nullptr, "40001:请重试",
       {kCheckPersonPath, kCheckSerialPath}, {}},
      {"second signature fails, many files", Entry::ManyFiles, true, nullptr, "40001:暂无证书可用", {kClaimPath},
       {"MUL_SIGN|40002-PIN码错误"}},
      {"task names another certificate", Entry::Task, false,
       [](test::TestService& svc) {
         // Replaces the service's answer with a well-formed task bound to a certificate the user
         // does not hold. The flow must stop there: the expected paths contain no signFiles
         // request.
         svc.scriptFault(
             kCheckSerialPath,
             Fault::reply({{"code", "0"},
                           {"message", ""},
                           {"content",
                            {{"signCertUuid", "another-certificate"},
                             {"fileSignHashTransferList", json::array({{{"id", 1}, {"hash", b64("x")}}})}}}}));
       },
       "40001:暂无可用证书", {kCheckPersonPath, kCheckSerialPath}, {}},
      {"many-file task names another certificate", Entry::ManyFiles, false,
       [](test::TestService& svc) {
         // The same mismatch in the claim reply's shape, where the task sits one level deeper
         // under manyFileSignInfo and each file's digest is called signHash.
         svc.scriptFault(
             kClaimPath, Fault::reply({{"code", "0"},
                                       {"message", ""},
                                       {"content",
                                        {{"manyFileSignInfo",
                                          {{"id", 5},
                                           {"signCertUuid", "another-certificate"},
                                           {"fileDetailTransfers", json::array({{{"id", 1}, {"signHash", b64("x")}}})}}}}}}));
       },
       "40001:暂无可用证书", {kClaimPath}, {}},
      {"result request fails", Entry::TaskRemember, true,
       [](test::TestService& svc) { svc.scriptFault(kSignFilesPath, Fault::code("500321", "保存失败")); },
       "500321:保存失败", {kCheckPersonPath, kCheckSerialPath, kSignFilesPath}, {}},
      {"approve request fails", Entry::ManyFiles, true,
       [](test::TestService& svc) { svc.scriptFault(kApprovePath, Fault::code("500322", "审批失败")); },
       "500322:审批失败", {kClaimPath, kApprovePath}, {}},
  };
  test::IssuedCertificate cert = enrol();
  FailingSignatureSdk secondFails(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing key store is chosen by the start of the case name, so renaming such a case would
    // silently run it with working signatures.
    const bool sdkFails = std::string(c.name).find("second signature") == 0;
    useKeyStore(sdkFails ? &secondFails : nullptr);
    // Assigning in place resets the call counter while the operations keep a valid pointer to the
    // same object. Without it the second such case would start at call 3 and no signature would
    // fail.
    secondFails = FailingSignatureSdk(2);
    manager->setIsPin(c.pinEntry);
    auto fs = files({{1, "one"}, {2, "two"}, {3, "three"}});
    const std::string serial = service.createSigningTask(cert.voucherId, fs, c.entry == Entry::ManyFiles);
    if (c.script) c.script(service);
    // A remembered choice that a failure must leave as it is.
    cache->setCasheTime("2");
    cache->setCasheTimeString("2分钟");
    cache->setRememberPin(false);
    service.clearRequestLog();
    // The error log is not cleared between cases, so its size is noted here and only later entries
    // are compared.
    const size_t errorsBefore = service.errorLog().size();
    Host h;
    start(c.entry, cert.voucherId, serial, h);
    if (c.pinEntry) {
      if (c.entry == Entry::TaskRemember) {
        ASSERT_TRUE(pump([&] { return popupShown(); }));
      }
      enterPin(kPin);
    }
    ASSERT_TRUE(pump([&] { return ended(h); }));
    // Gives late traffic time to arrive before the checks, so a second outcome or an extra request
    // after the failure would be seen.
    settleRequests();
    EXPECT_EQ(h.outcomes, std::vector<std::string>{c.want});
    EXPECT_EQ(lastHud(), "hidden");
    std::vector<std::string> seen;
    // Only the task routes are kept; requests to other endpoints, which also land in the log,
    // would otherwise upset the exact comparison.
    for (const auto& p : paths())
      if (p.find("/filesign/") != std::string::npos || p.find("/gwManyFileSign/") != std::string::npos)
        seen.push_back(p);
    EXPECT_EQ(seen, c.paths);
    std::vector<std::string> logs;
    const auto errors = service.errorLog();
    for (size_t i = errorsBefore; i < errors.size(); ++i) logs.push_back(errors[i].typeCode + "|" + errors[i].msg);
    EXPECT_EQ(logs, c.errorLog);
    EXPECT_FALSE(cache->containsVoucher(cert.voucherId));
    // A fault that its case did not use up would otherwise hit the next case.
    service.clearFaults();
    useKeyStore(nullptr);
  }
}

TEST_F(SigningTasks, EntryChecksSendNothing) {
  for (Entry e : {Entry::Task, Entry::TaskRemember, Entry::ManyFiles}) {
    SCOPED_TRACE(nameOf(e));
    // Each pair leaves one argument empty and fills the other, so the expected code can only come
    // from the check of that argument.
    for (const auto& [voucher, serial, want] :
         {std::tuple<std::string, std::string, std::string>{"", "serial", "10002:凭证ID不能为空"},
          {"voucher", "", "10005:签署号不能为空"}}) {
      service.clearRequestLog();
      Host h;
      start(e, voucher, serial, h);
      // Draining the loop is enough because these checks answer without any network round trip;
      // the empty request log confirms it.
      bed.loop.drain();
      EXPECT_EQ(h.outcomes, std::vector<std::string>{want});
      EXPECT_TRUE(service.requestLog().empty());
    }
  }
}

TEST_F(SigningTasks, PinTableOncePerEntry) {
  test::IssuedCertificate cert = enrol();
  struct Case {
    const char* name;
    std::vector<std::string> pins;  // typed in turn; "cancel" and "backdrop" leave
    std::string want;
    std::vector<std::string> notices;
  };
  // Six tries are allowed. The next case reaches the same end with one empty PIN and five wrong
  // ones, which shows that an empty confirmation also costs a try.
  const std::vector<std::string> sixWrong(6, kWrong);
  const Case cases[] = {
      {"six wrong", sixWrong, "50003:签署密码错误次数过多，请重新发起签署", {}},
      {"one empty and five wrong", {"", kWrong, kWrong, kWrong, kWrong, kWrong}, "50003:签署密码错误次数过多，请重新发起签署",
       {"50005:PIN码不能为空"}},
      {"cancel", {"cancel"}, "10003:取消成功", {}},
      {"backdrop", {"backdrop"}, "10003:取消成功", {}},
      {"wrong then right", {kWrong, kPin}, "ok", {}},
  };
  for (Entry e : {Entry::Task, Entry::TaskRemember, Entry::ManyFiles}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(nameOf(e)) + ": " + c.name);
      // Each run signs a fresh task, because some cases sign successfully and others abandon
      // theirs.
      const std::string serial =
          service.createSigningTask(cert.voucherId, files({{1, "one"}}), e == Entry::ManyFiles);
      Host h;
      start(e, cert.voucherId, serial, h);
      for (size_t i = 0; i < c.pins.size(); ++i) {
        const std::string& pin = c.pins[i];
        if (pin == "cancel") {
          ASSERT_TRUE(pump([&] { return popupShown(); }));
          bed.driver->tapText("取消");
        } else if (pin == "backdrop") {
          ASSERT_TRUE(pump([&] { return popupShown(); }));
          bed.driver->tapAt({5, 5});
        } else {
          enterPin(pin);
          // The empty-PIN toast covers the window until it goes.
          if (pin.empty()) bed.loop.advance(1600ms);
          // After five wrong tries the tip shows the last one left.
          if (i == 4 && c.want.rfind("50003", 0) == 0) {
            EXPECT_EQ(tipNumber(), "1");
          }
        }
      }
      ASSERT_TRUE(pump([&] { return ended(h); }));
      // For the plain pop-up the empty-PIN case expects two outcomes in order, the 50005 notice
      // and then the final 50003; the remember-PIN entry expects just the last.
      std::vector<std::string> want = c.want == "ok" ? std::vector<std::string>{"ok"} : std::vector<std::string>{c.want};
      // The remember-PIN pop-up answers an empty PIN on itself, with no report.
      if (e != Entry::TaskRemember) want.insert(want.begin(), c.notices.begin(), c.notices.end());
      EXPECT_EQ(h.outcomes, want);
      EXPECT_FALSE(popupShown());
      settleRequests();
    }
  }
}

// One continuous story: the runs share the store and the clocks, and each relies on what the one
// before it left behind, so they cannot be reordered or run singly.
TEST_F(SigningTasks, RememberPinTimeline) {
  test::IssuedCertificate cert = enrol();
  LogCapture capture;
  // Starts a new task, lets onPopup act once the pop-up is up, and returns the outcomes. It uses
  // EXPECT because gtest's ASSERT macros need a function returning void.
  auto run = [&](const std::function<void()>& onPopup) {
    const std::string serial = service.createSigningTask(cert.voucherId, files({{kBigId, "page"}}));
    Host h;
    start(Entry::TaskRemember, cert.voucherId, serial, h);
    EXPECT_TRUE(pump([&] { return popupShown(); }));
    onPopup();
    EXPECT_TRUE(pump([&] { return ended(h); }));
    settleRequests();
    return h.outcomes;
  };
  // Looks the pop-up up afresh on each call, since every run shows its own; a pointer kept from an
  // earlier run would be stale.
  auto popup = [&] { return dynamic_cast<MERQCashePinPasswordView*>(bed.driver->find("MERQCashePinPasswordView")); };

  // First run: tick, pick "2分钟", type, confirm.
  auto first = run([&] {
    auto* v = popup();
    EXPECT_EQ(v->textField().text(), "");
    EXPECT_FALSE(v->rememberBtn().selected);
    bed.driver->tap("pin.remember");
    bed.driver->tap("pin.time");
    bed.loop.advance(300ms);
    // Rows count from 0, and row 1 is the two-minute choice; the second run checks that label on
    // the button.
    bed.driver->selectRow(*bed.driver->find<ui::PickerView>("timeSheet.picker"), 1);
    bed.driver->tapText("确定");
    bed.loop.advance(300ms);
    bed.driver->type(kPin);
    bed.driver->tapText("确认");
  });
  EXPECT_EQ(first, std::vector<std::string>{"ok"});
  EXPECT_TRUE(cache->containsVoucher(cert.voucherId));

  // Second run: six dots, ticked, the chosen time; "确认" signs at once.
  auto second = run([&] {
    auto* v = popup();
    EXPECT_EQ(v->boxView().password().size(), 6u);
    EXPECT_TRUE(v->rememberBtn().selected);
    EXPECT_EQ(v->setupTimeBtn().currentTitle(), "已选择记住密码 2分钟");
    bed.driver->tapText("确认");
  });
  EXPECT_EQ(second, std::vector<std::string>{"ok"});

  // Another voucher's pop-up stays empty.
  {
    // Runs while the first voucher's PIN is still remembered, so a store that ignored the voucher
    // would fill this box. It is cancelled, and the third run then finds the first voucher's tick
    // still there.
    auto other = enrol(kPin, "1700000000009");
    const std::string serial = service.createSigningTask(other.voucherId, files({{1, "other"}}));
    Host h;
    start(Entry::TaskRemember, other.voucherId, serial, h);
    ASSERT_TRUE(pump([&] { return popupShown(); }));
    EXPECT_EQ(popup()->textField().text(), "");
    bed.driver->tapText("取消");
    ASSERT_TRUE(pump([&] { return ended(h); }));
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"10003:取消成功"});
  }

  // Two minutes on: empty box, still ticked; an empty confirmation shows the toast and costs a
  // try, so five wrong PINs after it end the run.
  clock.advance(std::chrono::minutes(2));
  service.advanceClock(std::chrono::minutes(2));
  bed.loop.advance(std::chrono::minutes(2));
  auto third = run([&] {
    auto* v = popup();
    EXPECT_EQ(v->textField().text(), "");
    EXPECT_TRUE(v->rememberBtn().selected);
    bed.driver->tapText("确认");
    bed.loop.drain();
    EXPECT_NE(bed.driver->visibleTree().find("PIN码不能为空"), std::string::npos);
    bed.loop.advance(1600ms);
    // The empty confirmation was try one, so these five make six and end the run with the
    // too-many-tries error.
    for (int i = 0; i < 5; ++i) enterPin(kWrong);
  });
  EXPECT_EQ(third, std::vector<std::string>{"50003:签署密码错误次数过多，请重新发起签署"});

  // A success with the box cleared forgets the PIN.
  auto fourth = run([&] {
    // The box comes up ticked from the first run, so this tap clears it. Forgetting takes effect
    // through the successful signing that follows.
    bed.driver->tap("pin.remember");
    bed.driver->type(kPin);
    bed.driver->tapText("确认");
  });
  EXPECT_EQ(fourth, std::vector<std::string>{"ok"});
  EXPECT_FALSE(cache->containsVoucher(cert.voucherId));
  EXPECT_FALSE(MERQCasheTimeManager::checkTimeCashe(*cache));

  // The PIN went nowhere but the key store.
  expectNoSecretAnywhere({kPin}, capture);
}

// A task or many-file signing ends as its PIN pop-up goes, or once the service answered. A host
// that acts inside that result, or just after it, finds its screens where it put them, the task
// it starts again asks for the PIN, and the call ends once.
TEST_F(SigningTasks, AHostThatActsInsideATasksResultFindsItsScreensWhereItPutThem) {
  installDefaultFlows();
  test::IssuedCertificate cert = enrol();
  // Declared outside the loops because the host ways capture it by reference; it is emptied for
  // each way so that the restarted task's outcomes do not mix with earlier ones.
  Host next;
  // The first callback is what the host does inside its result, starting another task; the second
  // shows that this new task asks for a PIN, by cancelling at its pop-up.
  const auto ways = test::hostWays(
      bed,
      [&] { start(Entry::Task, cert.voucherId, service.createSigningTask(cert.voucherId, files({{1, "again"}})), next); },
      [&] { cancelAtPopup(next); }, false);
  struct Trigger {
    Entry entry;
    std::vector<std::string> pins;  // typed in turn; "cancel" leaves
    std::string outcome;
    std::function<void()> arrange = nullptr;
    bool refusal = false;  // acted on inside the result only
  };
  const Trigger triggers[] = {
      {Entry::Task, {kPin}, "ok"},
      {Entry::Task, std::vector<std::string>(6, kWrong), "50003:签署密码错误次数过多，请重新发起签署"},
      {Entry::ManyFiles, {kPin}, "ok"},
      {Entry::TaskRemember, {"cancel"}, "10003:取消成功"},
      {Entry::Task, {kPin}, "300777:会话已过期",
       [&] { service.scriptFault(kSignFilesPath, Fault::code("300777", "会话已过期")); }, true},
      {Entry::ManyFiles, {kPin}, "10000:网络异常，请检查网络设置",
       [&] { service.scriptFault(kApprovePath, Fault::closeConnection()); }},
  };
  for (const Trigger& t : triggers) {
    const std::string label = std::string(nameOf(t.entry)) + ", " + t.outcome;
    // A refusal is tried only with the ways that act inside the result; the other triggers go
    // through the whole set.
    const auto& w = t.refusal ? test::insideOnly(ways) : ways;
    test::forEachHostWay(bed, w, label, [&](test::HostRoot& root, const std::function<void()>& act) {
      next = Host();
      Host h;
      if (t.arrange) t.arrange();
      const std::string serial =
          service.createSigningTask(cert.voucherId, files({{1, "one"}}), t.entry == Entry::ManyFiles);
      start(t.entry, cert.voucherId, serial, h, false, [&] {
        // Acts on the first outcome only. A second one would not start yet another task but would
        // still be recorded, and the comparison below would catch it.
        if (h.outcomes.size() == 1) act();
      });
      ASSERT_TRUE(pump([this] { return popupShown(); }));
      // Zeroed once the pop-up is up, so the counters cover only what the end of the signing does
      // to the host's root screen.
      root.appeared = root.disappeared = 0;
      for (const std::string& pin : t.pins) {
        if (pin == "cancel") {
          bed.driver->tapText("取消");
        } else {
          enterPin(pin);
        }
      }
      ASSERT_TRUE(pump([&] { return ended(h); })) << bed.driver->visibleTree();
      settleRequests();
      bed.advance(1500ms);
      EXPECT_EQ(h.outcomes, std::vector<std::string>{t.outcome});
      service.clearFaults();
    });
    // An ASSERT inside the lambda leaves only the lambda, so the loop has to stop itself here.
    if (HasFatalFailure()) return;
  }
}

// Overlapping calls: while a remember-PIN task of voucher A waits for the service, the host looks
// up voucher B's certificate, which makes B the manager's current voucher. A's PIN and choice
// are remembered (or forgotten) under A only; B's records stay as they were.
TEST_F(SigningTasks, RememberPinStaysWithItsOwnVoucherWhileAnotherCallRuns) {
  test::IssuedCertificate a = enrol(kPin, "1700000000001");
  test::IssuedCertificate b = enrol(kWrong, "1700000000002");
  // Reads the stored time label straight from the defaults under the voucher's own key, so the
  // answer does not depend on which voucher is current. A missing record reads as empty text.
  auto record = [&](const std::string& voucher) {
    return defaults.stringForKey(MERQCasheTimeManager::recordKey(voucher, MERQCasheTimeManager::kMERQCashRememberSelectTimeStrKey))
        .value_or("");
  };
  struct Case {
    const char* name;
    bool tick;
    bool aRemembered;
    std::string aLabel;
  };
  const Case cases[] = {{"ticked, 60分钟", true, true, "60分钟"}, {"unticked", false, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // B remembered its own PIN earlier.
    rememberOnlyB(a, b);
    service.clearRequestLog();

    const std::string serial = service.createSigningTask(a.voucherId, files({{1, "contract"}}));
    // Holding the signFiles reply for 1500 ms leaves room for B's lookup to start and finish while
    // A's PIN has been used but not yet remembered.
    service.scriptFault(kSignFilesPath, Fault::delayFor(1500ms));
    Host h, other;
    start(Entry::TaskRemember, a.voucherId, serial, h);
    ASSERT_TRUE(pump([&] { return popupShown(); }));
    if (c.tick) {
      bed.driver->tap("pin.remember");
      bed.driver->tap("pin.time");
      bed.loop.advance(300ms);
      // Row 9 is the sixty-minute choice, different from B's thirty, so a label written under the
      // wrong voucher is visible.
      bed.driver->selectRow(*bed.driver->find<ui::PickerView>("timeSheet.picker"), 9);
      bed.driver->tapText("确定");
      bed.loop.advance(300ms);
    }
    bed.driver->type(kPin);
    bed.driver->tapText("确认");
    // The result request is held; B's lookup runs and ends meanwhile.
    ASSERT_TRUE(pump([&] { return count(kSignFilesPath) == 1; }));
    manager->getCertInfo(b.voucherId, 1, false, [&](const Certfile&) { other.outcomes.push_back("ok"); },
                         failure(other));
    ASSERT_TRUE(pump([&] { return ended(other); }));
    // Proves that the calls really overlapped: B's lookup has ended while A's task is still
    // waiting.
    EXPECT_TRUE(h.outcomes.empty());
    ASSERT_TRUE(pump([&] { return ended(h); }));
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"ok"});
    EXPECT_EQ(other.outcomes, std::vector<std::string>{"ok"});

    EXPECT_EQ(cache->containsVoucher(a.voucherId), c.aRemembered);
    EXPECT_EQ(record(a.voucherId), c.aLabel);
    // A's typed PIN was kPin, so finding kWrong here shows that A's success did not overwrite B's
    // record, and in the unticked case did not erase it.
    EXPECT_EQ(cache->pinForVoucher(b.voucherId).value_or(""), kWrong);
    EXPECT_EQ(record(b.voucherId), "30分钟");
    // The last entry's values stand.
    EXPECT_EQ(manager->voucherId(), b.voucherId);
    settleRequests();
  }
}

// No remember-PIN pop-up shows another voucher's PIN, check box or time. B has a remembered PIN;
// A has none. Either another call makes B current while A's task is checked, or a signing pop-up
// of B is confirmed while A's task is checked.
TEST_F(SigningTasks, RememberPinPopupShowsOnlyItsOwnVouchersChoice) {
  test::IssuedCertificate a = enrol(kPin, "1700000000001");
  test::IssuedCertificate b = enrol(kWrong, "1700000000002");
  // LookupOfB changes the current voucher after A's task has started. SigningPinOfB opens B's
  // pop-up before A starts and confirms it while A is still being checked.
  enum class Overlap { LookupOfB, SigningPinOfB };
  for (Overlap overlap : {Overlap::LookupOfB, Overlap::SigningPinOfB}) {
    SCOPED_TRACE(overlap == Overlap::LookupOfB ? "lookup of B" : "signing PIN of B");
    rememberOnlyB(a, b);
    service.clearRequestLog();

    Host other;
    if (overlap == Overlap::SigningPinOfB) {
      manager->signHash(b.voucherId, b64("B's digest"), false, false, text(other), failure(other));
      ASSERT_TRUE(pump([&] { return popupShown(); }));
    }
    const std::string serial = service.createSigningTask(a.voucherId, files({{1, "contract"}}));
    // Delays the check that comes before A's pop-up, so B's call can finish before that pop-up is
    // built.
    service.scriptFault(kCheckSerialPath, Fault::delayFor(1500ms));
    Host h;
    start(Entry::TaskRemember, a.voucherId, serial, h);
    if (overlap == Overlap::LookupOfB) {
      ASSERT_TRUE(pump([&] { return count(kCheckSerialPath) == 1; }));
      manager->getCertInfo(b.voucherId, 1, false, [&](const Certfile&) { other.outcomes.push_back("ok"); },
                           failure(other));
    } else {
      // This is B's correct PIN, as B was enrolled with it, so B's digest signing succeeds.
      enterPin(kWrong);
    }
    ASSERT_TRUE(pump([&] { return ended(other); }));
    EXPECT_EQ(other.outcomes, std::vector<std::string>{"ok"});
    // Waits for the remember-PIN view by its id, because a general pop-up check could also be met
    // by B's plain signing pop-up.
    ASSERT_TRUE(pump([&] { return shows([](const ui::View& x) { return x.id == "MERQCashePinPasswordView"; }); }));
    auto* v = dynamic_cast<MERQCashePinPasswordView*>(bed.driver->find("MERQCashePinPasswordView"));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->textField().text(), "");
    EXPECT_EQ(v->boxView().password(), "");
    EXPECT_FALSE(v->rememberBtn().selected);
    EXPECT_EQ(v->setupTimeBtn().currentTitle(), "设置记住密码时间");
    // B's own PIN signs A's task nowhere: cancelling leaves B's choice untouched.
    bed.driver->tapText("取消");
    ASSERT_TRUE(pump([&] { return ended(h); }));
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"10003:取消成功"});
    EXPECT_EQ(cache->pinForVoucher(b.voucherId).value_or(""), kWrong);
    // The last entry's values stand.
    EXPECT_EQ(manager->voucherId(), overlap == Overlap::LookupOfB ? b.voucherId : a.voucherId);
    settleRequests();
  }
}

}  // namespace
}  // namespace mvs

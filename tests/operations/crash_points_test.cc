// Every issuing flow ended at each of its steps, and with the disk refusing writes from each of
// its file steps on: the RSA application, the reset of its PIN by SMS code and by face check, the
// SM2 personal and organisation pairs applied for and renewed. Each row runs the flow's enrolment
// step in a forked copy of this program against the loopback service and ends it there (or fails
// that step and every later one, and lets it run on), lets the service finish with whatever
// reached it, then starts over on the data root as the next run of the program would. There,
// every certificate the service holds for the voucher has its key usable on the device (the
// lookup finds or adopts it, a signature with it verifies under the certificate), no record names
// a key the service does not hold, and nothing the device held before the flow is lost; a flow
// that ran to its end told its caller what the service did.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/MERQCertRecordStore.h"
#include "core/MERQKeyChainStoreInstance.h"
#include "core/MERQSignManager.h"
#include "crypto_module/MV_guomiSDK.h"
#include "operations/MERQCreateCertOperation.h"
#include "operations/MERQCreateSM2CertOperation.h"
#include "operations/MERQCreateSM2ORGCertOperation.h"
#include "operations/MERQPinOperation.h"
#include "operations/OperationsEnvironment.h"
#include "platform/atomic_file.h"
#include "platform/base64.h"
#include "platform/curl_transport.h"
#include "platform/fixed_clock.h"
#include "platform/keychain.h"
#include "platform/keyed_archive.h"
#include "platform/log.h"
#include "platform/manual_loop.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "rsa_keystore/MERQSdk.h"
#include "rsa_keystore/MERQ_MC_FileHelper.h"
#include "service/ServiceEnvironment.h"
#include "testsupport/crash_points.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_service/certificates.h"
#include "testsupport/test_pki.h"
#include "testsupport/test_service/test_service.h"

namespace mvs {
namespace {

using nlohmann::json;
using test::AtStep;

constexpr const char* kPin = "135790";

enum class Flow { kRsaApplication, kRsaResetBySms, kRsaResetByFace, kSm2Issue, kSm2Renewal, kOrgIssue, kOrgRenewal };

MERQCertKind kindOf(Flow f) {
  if (f == Flow::kOrgIssue || f == Flow::kOrgRenewal) return MERQCertKind::SM2Org;
  if (f == Flow::kSm2Issue || f == Flow::kSm2Renewal) return MERQCertKind::SM2;
  return MERQCertKind::RSA;
}
bool isReset(Flow f) { return f == Flow::kRsaResetBySms || f == Flow::kRsaResetByFace; }
bool isRenewal(Flow f) { return f == Flow::kSm2Renewal || f == Flow::kOrgRenewal; }

// Keys made once for the suite and written, through the atomic writer as the key store writes
// its own, wherever a flow makes a new one: a row's keys without an RSA key generation each. Each
// attempt (a program on a row's data root) is given keys of its own, `kKeysPerAttempt` of the
// pool from `first` on; past those it makes real ones, so no two keys on one device are the same.
class PooledKeys : public MERQSdkPort {
 public:
  static constexpr size_t kKeysPerAttempt = 2;

  void createRSAKeyWithPassword(const std::string& password, const std::string& certID, bool overwrite) override {
    if (password != kPin || pool.empty() || handed == kKeysPerAttempt) {
      return MERQSdkPort::createRSAKeyWithPassword(password, certID, overwrite);
    }
    if (!overwrite && isCheckFileExistWithCertID(certID)) return;
    const std::string folder = MERQ_MC_FileHelper::cachePathWithSubPath(folderName);
    platform::makeDirs(folder);
    platform::writeFileAtomically(folder + "/" + certID + ".rsa", pool[(first + handed++) % pool.size()], 0600);
  }
  std::vector<std::string> pool;
  size_t first = 0;
  size_t handed = 0;
  std::string folderName;
};

// What the service holds for a voucher and kind: the certificate's uuid, and its key (RSA: the
// certificate; the pairs: the key identifier).
struct Held {
  std::string uuid;
  std::string signCert;
  std::string keyId;
};

// One row: the voucher, the device's data root with what it held before the flow, and what the
// flow's copy needs, read before the fork so the copy never touches the service object.
struct Row {
  std::string root;
  std::string defaultsPath;
  std::string voucher;
  std::string proof;
  std::string baseUrl, caPath, appId, appSecret;
  // What the device held before: a reset's certificate (record and key file), a renewal's pair
  // the service holds and the device has no record of, and a record of another voucher's
  // certificate with its key file.
  std::string beforeUuid, beforeCertID;
  std::string renewedKeyId;
  std::string otherUuid;
  std::map<std::string, std::string> keptFiles;  // path -> content
  std::map<std::string, Bytes> keptEntries;      // settings key -> value
};

class CrashPoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    MV_guomiSDK::initGuomiSDK();
    service_ = new test::TestService();
    ASSERT_TRUE(service_->start());
    dir_ = new test::TempDir("crash-points");
    // Keys made once, no two alike: the one a reset starts from, another voucher's, and the pool
    // the flows make theirs from, two attempts' worth.
    platform::setDataRoot(dir_->file("pool"));
    const size_t made = 2 + 2 * PooledKeys::kKeysPerAttempt;
    for (size_t i = 1; i <= made; ++i) {
      testing::internal::CaptureStdout();  // the key store reports on stdout
      MERQSdk::createRSAKeyWithPassword(kPin, pooledID(i), true);
      testing::internal::GetCapturedStdout();
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(MERQ_MC_FileHelper::cachePath())) {
      if (e.path().extension() == ".rsa") folderName_ = e.path().parent_path().filename().string();
    }
    const std::string folder = MERQ_MC_FileHelper::cachePathWithSubPath(folderName_);
    auto pem = [&](size_t i) { return test::readFile(folder + "/" + pooledID(i) + ".rsa"); };
    auto publicKey = [](size_t i) {
      auto pub = MERQSdk::publicKeyOfRSAKeyWithPassword(kPin, pooledID(i));
      return pub ? test::service::parsePkcs1RsaPublicKey(*pub).release() : nullptr;
    };
    before_ = pem(1);
    beforeKey_ = publicKey(1);
    other_ = pem(2);
    otherKey_ = publicKey(2);
    ASSERT_TRUE(beforeKey_ && otherKey_);
    fresh_.clear();
    for (size_t i = 3; i <= made; ++i) fresh_.push_back(pem(i));
    std::set<std::string> distinct = {before_, other_};
    distinct.insert(fresh_.begin(), fresh_.end());
    ASSERT_EQ(distinct.size(), made);
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(beforeKey_);
    EVP_PKEY_free(otherKey_);
    delete service_;
    delete dir_;
  }
  static std::string pooledID(size_t i) { return "15000000000" + std::to_string(10 + i); }

  void SetUp() override {
    loop_ = std::make_unique<platform::ManualLoop>(&clock_);
    // A connection for each request, closed after it: once a row is checked, nothing of this
    // process stays open to the service.
    platform::CurlTransport::Options o{service_->caPemPath(), std::chrono::seconds(10)};
    o.reuseIdleLimit = std::chrono::seconds(0);
    transport_ = std::make_unique<platform::CurlTransport>(*loop_, o);
  }
  void TearDown() override {
    transport_.reset();
    ServiceEnvironment::shared() = ServiceEnvironment{};
    OperationsEnvironment::shared() = OperationsEnvironment{};
  }

  // ---- a row's device and service before the flow ----

  Row prepare(Flow f, const std::string& name) {
    // The row's device clock stands at the millisecond the row starts: its programs make their
    // identifiers from it, as two programs in one millisecond would, and the service takes it
    // however long the rows before it ran.
    clockStart_ = service_->nowMillis();
    clock_.set(clockStart_);
    Row row;
    row.root = dir_->file(name);
    EXPECT_TRUE(platform::setDataRoot(row.root));
    row.defaultsPath = row.root + "/defaults.json";
    row.voucher = service_->createVoucher("biz-" + name, "13800000031");
    row.proof = service_->smsProof(row.voucher);
    row.baseUrl = service_->baseUrl();
    row.caPath = service_->caPemPath();
    row.appId = service_->appId();
    row.appSecret = service_->appSecret();
    platform::UserDefaults defaults(row.defaultsPath);
    MERQCertRecordStore records(defaults);
    // A device the library ran on before: its identifier is made.
    platform::Keychain keychain(row.root + "/keychain");
    CoreEnvironment core;
    core.keychain = &keychain;
    EXPECT_TRUE(MERQKeyChainStoreInstance::device_udid(keychain, core.resolvedUuidSource()));
    const std::string folder = MERQ_MC_FileHelper::cachePathWithSubPath(folderName_);
    platform::makeDirs(folder);
    auto keyFile = [&](const std::string& certID, const std::string& pem) {
      const std::string path = folder + "/" + certID + ".rsa";
      EXPECT_TRUE(platform::writeFileAtomically(path, pem, 0600));
      row.keptFiles[path] = pem;
    };
    // Another voucher's certificate the device holds.
    const test::IssuedCertificate other = service_->issueRsaCertificate("", otherKey_);
    row.otherUuid = other.uuid;
    keyFile("1600000000001", other_);
    EXPECT_TRUE(records.save(MERQCertKind::RSA, other.uuid, "1600000000001", other.id));
    if (isReset(f)) {
      const test::IssuedCertificate held = service_->issueRsaCertificate(row.voucher, beforeKey_);
      row.beforeUuid = held.uuid;
      row.beforeCertID = "1700000000001";
      keyFile(row.beforeCertID, before_);
      EXPECT_TRUE(records.save(MERQCertKind::RSA, held.uuid, row.beforeCertID, held.id));
    }
    if (isRenewal(f)) {
      row.renewedKeyId = "1700000000002";
      const std::string appId = MV_guomiSDK::sm2CertAppId();
      auto segment = MV_guomiSDK::GenSM2PrivateKeySegment(std::string("00") + kPin, row.renewedKeyId, appId, appId);
      EXPECT_TRUE(segment);
      EXPECT_TRUE(service_->issueSm2Certificate(row.voucher, platform::base64Decode(segment.value_or("")).value_or(Bytes()),
                                                row.renewedKeyId, f == Flow::kOrgRenewal));
    }
    for (const std::string& key : defaults.keys()) row.keptEntries[key] = defaults.dataForKey(key).value_or(Bytes());
    return row;
  }

  // ---- the flow's enrolment step, in the forked copy ----

  // The flow of the row's `attempt`th program (from 0), whose keys are its own.
  static std::string runFlow(Flow f, const Row& row, size_t attempt = 0) {
    LogCapture quiet;
    platform::FixedClock clock(clockStart_);
    platform::ManualLoop loop(&clock);
    platform::UserDefaults defaults(row.defaultsPath);
    platform::Keychain keychain(row.root + "/keychain");
    CoreEnvironment core;
    core.mainLoop = &loop;
    core.userDefaults = &defaults;
    core.keychain = &keychain;
    core.clock = &clock;
    MERQSignManager manager(core);
    manager.setKeyPassword("key-password-of-this-install");
    manager.setApp_id(row.appId);
    manager.setApp_secret(row.appSecret);
    manager.setVoucherId(row.voucher);
    platform::CurlTransport transport(loop, platform::CurlTransport::Options{row.caPath, std::chrono::seconds(10)});
    ServiceEnvironment& s = ServiceEnvironment::shared();
    s = ServiceEnvironment{};
    s.signManager = &manager;
    s.transport = &transport;
    s.testBaseURL = row.baseUrl;
    PooledKeys keys;
    keys.pool = fresh_;
    keys.first = attempt * PooledKeys::kKeysPerAttempt;
    keys.folderName = folderName_;
    OperationsEnvironment& ops = OperationsEnvironment::shared();
    ops = OperationsEnvironment{};
    ops.signManager = &manager;
    ops.sdk = &keys;

    std::string heard;
    auto ok = [&heard](const json&) { heard = "ok"; };
    auto failed = [&heard](long code, const std::string& message) { heard = std::to_string(code) + ":" + message; };
    switch (f) {
      case Flow::kRsaApplication:
      case Flow::kRsaResetBySms:
        // A reset by SMS code issues through the application's enrolment step.
        MERQCreateCertOperation::createCertWithPutPin(row.voucher, kPin, row.proof, ok, failed);
        break;
      case Flow::kRsaResetByFace:
        MERQPinOperation::reSetCertWithPutPin(row.voucher, kPin, ok, failed, ops);
        break;
      case Flow::kSm2Issue:
        MERQCreateSM2CertOperation::createSM2DoubleCertWithPutPin(row.voucher, kPin, row.proof, ok, failed);
        break;
      case Flow::kSm2Renewal:
        MERQCreateSM2CertOperation::SM2KeyRecovryWithVoucherId(row.voucher, kPin, row.proof, ok, failed);
        break;
      case Flow::kOrgIssue:
        MERQCreateSM2ORGCertOperation::createSM2OrgDoubleCertWithPutPin(row.voucher, kPin, row.proof, ok, failed);
        break;
      case Flow::kOrgRenewal:
        MERQCreateSM2ORGCertOperation::SM2OrgDoubleCertKeyRecovryWithVoucherId(row.voucher, kPin, row.proof, ok,
                                                                               failed);
        break;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (heard.empty() && std::chrono::steady_clock::now() < end) {
      loop.drain();
      if (heard.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return heard;
  }

  // ---- the next run, in this process, on what the copy left ----

  Held held(Flow f, const std::string& voucher) const {
    const char* member = kindOf(f) == MERQCertKind::RSA ? "rsa" : kindOf(f) == MERQCertKind::SM2 ? "sm2" : "org";
    const json state = service_->state();
    for (const json& v : state["vouchers"]) {
      if (v.value("voucherId", "") != voucher || !v.contains(member)) continue;
      const json& c = v[member];
      return {c.value("uuid", ""), c.value("signCert", ""), c.value("keyId", "")};
    }
    return {};
  }
  size_t issueRequests(const std::string& voucher) const {
    size_t n = 0;
    for (const auto& r : service_->requestLog()) {
      n += r.data.is_object() && r.data.value("voucherId", "") == voucher &&
           (r.path.find("issue") != std::string::npos || r.path.find("renew") != std::string::npos) &&
           r.path.find("SMSCode") == std::string::npos;
    }
    return n;
  }

  // Pumps this process's loop until `done`.
  bool pump(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      loop_->drain();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // The next run's checks. `sentBefore`: the issue requests the service had for the voucher.
  void checkNextRun(Flow f, const Row& row, const test::StepRun& run, size_t sentBefore) {
    ASSERT_TRUE(run.ended || run.finished) << run.problem << " at " << run.last();
    ASSERT_TRUE(test::waitUntilLoopbackPortIdle(service_->port()));
    const MERQCertKind kind = kindOf(f);
    const Held now = held(f, row.voucher);
    const bool sent = issueRequests(row.voucher) > sentBefore;
    // What the caller heard of a flow that ran to its end agrees with the service.
    if (run.finished) {
      if (run.heard == "ok") {
        EXPECT_TRUE(sent);
      } else if (run.heard.rfind("40001:", 0) == 0 || run.heard == "10006:证书生成失败" ||
                 run.heard == "40003:证书重置失败") {
        EXPECT_FALSE(sent) << run.heard;
      } else {
        EXPECT_EQ(run.heard, "10006:证书已签发，但未能保存到本机，请稍后重试");
      }
    }

    const std::string found = checkLookupAndSigning(f, row);
    platform::UserDefaults defaults(row.defaultsPath);

    // No record names a key the service does not hold; what the device held before is as it was.
    const std::string prefix = MERQCertRecordStore::keyFor(kind, "");
    for (const std::string& key : defaults.keys()) {
      if (key.rfind(prefix, 0) != 0 || (kind != MERQCertKind::SM2Org && key.rfind(prefix + "SM2_", 0) == 0)) continue;
      const std::string uuid = key.substr(prefix.size());
      if (uuid == row.beforeUuid || uuid == row.otherUuid) continue;
      EXPECT_EQ(uuid, now.uuid) << "a record of a certificate the service does not hold";
      if (auto rec = MERQCertRecordStore(defaults).loadCertfile(kind, uuid)) {
        EXPECT_EQ(rec->certID, found);
      }
    }
    for (const auto& [path, content] : row.keptFiles) EXPECT_EQ(test::readFile(path), content) << path;
    for (const auto& [key, value] : row.keptEntries) {
      if (key.rfind("MERQS_", 0) == 0) {
        EXPECT_EQ(defaults.dataForKey(key).value_or(Bytes()), value) << key;
      }
    }
  }

  // The next run's lookup on the row's data root: the service's certificate when its key is one
  // the device made, found (adopted from the pending keys if need be) and signing with that key;
  // else no certificate. The certID found, or "".
  std::string checkLookupAndSigning(Flow f, const Row& row) {
    platform::UserDefaults defaults(row.defaultsPath);
    const MERQCertKind kind = kindOf(f);
    const Held now = held(f, row.voucher);
    platform::Keychain keychain(row.root + "/keychain");
    platform::FixedClock clock(clockStart_ + 1000);
    CoreEnvironment core;
    core.mainLoop = loop_.get();
    core.userDefaults = &defaults;
    core.keychain = &keychain;
    core.clock = &clock;
    MERQSignManager manager(core);
    manager.setKeyPassword("key-password-of-this-install");
    manager.setApp_id(service_->appId());
    manager.setApp_secret(service_->appSecret());
    manager.setVoucherId(row.voucher);
    ServiceEnvironment& s = ServiceEnvironment::shared();
    s = ServiceEnvironment{};
    s.signManager = &manager;
    s.transport = transport_.get();
    s.testBaseURL = service_->baseUrl();
    OperationsEnvironment env;
    env.signManager = &manager;
    OperationsEnvironment::shared() = env;

    // The lookup: the certID of the key the device holds the service's certificate on.
    Certfile found;
    std::string failure;
    auto ok = [&found](const Certfile& c) { found = c; };
    auto fail = [&failure](long code, const std::string& m) { failure = std::to_string(code) + ":" + m; };
    if (kind == MERQCertKind::SM2Org) {
      MERQCreateSM2ORGCertOperation::getSM2OrgCertDetailSuccess(ok, fail, env);
    } else {
      MERQCreateCertOperation::getCertDetailWithCertType(kind == MERQCertKind::SM2 ? 2 : 1, ok, fail, env);
    }
    EXPECT_TRUE(pump([&] { return !found.uuid.empty() || !failure.empty(); }));
    // The renewal's pair from before was never the device's.
    const bool devicesKey = !now.uuid.empty() && (kind == MERQCertKind::RSA || now.keyId != row.renewedKeyId);
    if (!devicesKey) {
      EXPECT_EQ(failure, "40001:暂无可用证书");
      return "";
    }
    EXPECT_EQ(found.uuid, now.uuid) << failure;
    if (found.uuid != now.uuid) return "";
    if (kind != MERQCertKind::RSA) {
      EXPECT_EQ(found.certID, now.keyId);
    }
    for (const auto& k : MERQCertRecordStore(defaults).loadPending(kind, row.voucher)) EXPECT_NE(k.certID, found.certID);
    expectSigns(kind, found, now);
    return found.certID;
  }

  // A signature with the key the lookup named verifies under the service's certificate.
  void expectSigns(MERQCertKind kind, const Certfile& found, const Held& now) {
    if (kind == MERQCertKind::RSA) {
      const Bytes data = {'c', 'o', 'n', 't', 'r', 'a', 'c', 't'};
      auto signature = MERQSdkPort::real().encryptWithPrivateKeyWithCertID(found.certID, data, kPin);
      ASSERT_TRUE(signature) << found.certID;
      const Bytes der = platform::base64Decode(now.signCert).value_or(Bytes());
      const unsigned char* p = der.data();
      test::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
      EXPECT_TRUE(cert && test::service::verifyRsaSha256(cert.get(), data, *signature));
      return;
    }
    // The device checks the two-party signature under the signing certificate before it ends
    // in success.
    std::string signedData, failure;
    MERQCreateSM2CertOperation::SM2originHash(
        platform::base64Encode(std::string("contract")), kPin, found, found.certID, false, false,
        [&signedData](const std::string& p7) { signedData = p7; },
        [&failure](long code, const std::string& m) { failure = std::to_string(code) + ":" + m; },
        OperationsEnvironment::shared());
    ASSERT_TRUE(pump([&] { return !signedData.empty() || !failure.empty(); }));
    EXPECT_EQ(failure, "");
  }

  // Every row of `f`: the flow run whole, then ended (or its file step failed) at each step.
  void runTable(Flow f, AtStep at) {
    const std::string table = std::string(at == AtStep::kEnd ? "end" : "fail") + "-" +
                              std::to_string(static_cast<int>(f));
    Row whole = prepare(f, table + "-0");
    size_t sentBefore = issueRequests(whole.voucher);
    const test::StepRun all = test::runFlowForked([&] { return runFlow(f, whole); }, AtStep::kRun, 0);
    ASSERT_TRUE(all.finished) << all.problem;
    EXPECT_EQ(all.heard, "ok");
    // The issue request's own steps are among them.
    std::string listed;
    for (const std::string& step : all.steps) listed += "\n  " + step;
    for (const char* step : {"network Send ", "network Sent ", "network Answer "}) {
      EXPECT_TRUE(std::any_of(all.steps.begin(), all.steps.end(), [step](const std::string& s) {
        return s.rfind(step, 0) == 0 && (s.find("issue") != std::string::npos || s.find("renew") != std::string::npos);
      })) << step << "of the issue is not among the steps:" << listed;
    }
    checkNextRun(f, whole, all, sentBefore);
    // The steps a row ends or fails at, as the whole run took them.
    std::vector<std::string> steps;
    for (const std::string& step : all.steps) {
      if (at == AtStep::kEnd || step.rfind("file ", 0) == 0) steps.push_back(step);
    }
    const int rows = static_cast<int>(steps.size());
    ASSERT_GT(rows, 0);
    for (int n = 1; n <= rows; ++n) {
      Row row = prepare(f, table + "-" + std::to_string(n));
      sentBefore = issueRequests(row.voucher);
      const test::StepRun run = test::runFlowForked([&] { return runFlow(f, row); }, at, n);
      SCOPED_TRACE("step " + std::to_string(n) + " of " + std::to_string(rows) + ": " + steps[n - 1] +
                   (run.finished ? ", heard " + run.heard : ""));
      EXPECT_EQ(run.ended, at == AtStep::kEnd);
      checkNextRun(f, row, run, sentBefore);
      if (HasFatalFailure()) return;
    }
  }

  static test::TestService* service_;
  static test::TempDir* dir_;
  static std::string folderName_;
  static std::string before_;               // the key a reset starts from
  static std::string other_;                // the other voucher's certificate's
  static std::vector<std::string> fresh_;   // the keys the flows make
  static EVP_PKEY* beforeKey_;
  static EVP_PKEY* otherKey_;
  static int64_t clockStart_;

  platform::FixedClock clock_{clockStart_};
  std::unique_ptr<platform::ManualLoop> loop_;
  std::unique_ptr<platform::CurlTransport> transport_;
};

test::TestService* CrashPoints::service_ = nullptr;
test::TempDir* CrashPoints::dir_ = nullptr;
std::string CrashPoints::folderName_;
std::string CrashPoints::before_;
std::string CrashPoints::other_;
std::vector<std::string> CrashPoints::fresh_;
EVP_PKEY* CrashPoints::beforeKey_ = nullptr;
EVP_PKEY* CrashPoints::otherKey_ = nullptr;
int64_t CrashPoints::clockStart_ = 0;

// Two programs on one device each make a key in one millisecond (their clocks stand at the same
// one, on one voucher): each key gets an identifier of its own, noted and recorded under it, and
// the one the service holds last is the one the lookup finds and signs with. That check (the
// tables' next run makes it too) is trusted once seen to fail: with the two records crossed on
// purpose, the lookup finds the certificate the service holds under the other program's key, and
// the check says so.
TEST_F(CrashPoints, TwoProgramsInOneMillisecondMakeKeysUnderIdentifiersOfTheirOwn) {
  for (Flow f : {Flow::kRsaApplication, Flow::kSm2Issue}) {
    SCOPED_TRACE(static_cast<int>(f));
    const MERQCertKind kind = kindOf(f);
    Row row = prepare(f, "two-programs-" + std::to_string(static_cast<int>(f)));
    std::vector<std::string> uuids;
    for (size_t program = 0; program < 2; ++program) {
      row.proof = service_->smsProof(row.voucher);
      const test::StepRun run = test::runFlowForked([&] { return runFlow(f, row, program); }, AtStep::kRun, 0);
      EXPECT_EQ(run.heard, "ok") << run.problem;
      uuids.push_back(held(f, row.voucher).uuid);
    }
    ASSERT_TRUE(test::waitUntilLoopbackPortIdle(service_->port()));
    platform::UserDefaults defaults(row.defaultsPath);
    MERQCertRecordStore records(defaults);
    std::vector<Certfile> recorded;
    for (const std::string& uuid : uuids) {
      auto record = records.loadCertfile(kind, uuid);
      ASSERT_TRUE(record) << uuid;
      recorded.push_back(*record);
    }
    EXPECT_NE(recorded[0].certID, recorded[1].certID);
    checkLookupAndSigning(f, row);

    ASSERT_TRUE(records.save(kind, uuids[0], recorded[1].certID, recorded[0].Id));
    ASSERT_TRUE(records.save(kind, uuids[1], recorded[0].certID, recorded[1].Id));
    testing::TestPartResultArray failures;
    {
      testing::ScopedFakeTestPartResultReporter intercept(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      checkLookupAndSigning(f, row);
    }
    EXPECT_GT(failures.size(), 0) << "crossed records passed the check";
  }
}

// A row long after the suite started, as when every table runs in one process on a slow machine:
// its device clock is the service's at the row's start, which the service takes.
TEST_F(CrashPoints, ARowLongAfterTheSuiteStartedIsTakenByTheService) {
  struct Later {
    Later() { service_->advanceClock(std::chrono::minutes(10)); }
    ~Later() { service_->useSystemClock(); }
  } later;
  Row row = prepare(Flow::kRsaApplication, "later");
  const test::StepRun run = test::runFlowForked([&] { return runFlow(Flow::kRsaApplication, row); }, AtStep::kRun, 0);
  EXPECT_EQ(run.heard, "ok") << run.problem;
}

TEST_F(CrashPoints, AnRsaApplicationEndedAtEachStep) { runTable(Flow::kRsaApplication, AtStep::kEnd); }
TEST_F(CrashPoints, AnRsaApplicationOnADiskThatFillsAtEachFileStep) { runTable(Flow::kRsaApplication, AtStep::kFail); }
TEST_F(CrashPoints, AResetBySmsEndedAtEachStep) { runTable(Flow::kRsaResetBySms, AtStep::kEnd); }
TEST_F(CrashPoints, AResetBySmsOnADiskThatFillsAtEachFileStep) { runTable(Flow::kRsaResetBySms, AtStep::kFail); }
TEST_F(CrashPoints, AResetByFaceCheckEndedAtEachStep) { runTable(Flow::kRsaResetByFace, AtStep::kEnd); }
TEST_F(CrashPoints, AResetByFaceCheckOnADiskThatFillsAtEachFileStep) { runTable(Flow::kRsaResetByFace, AtStep::kFail); }
TEST_F(CrashPoints, AnSm2IssueEndedAtEachStep) { runTable(Flow::kSm2Issue, AtStep::kEnd); }
TEST_F(CrashPoints, AnSm2IssueOnADiskThatFillsAtEachFileStep) { runTable(Flow::kSm2Issue, AtStep::kFail); }
TEST_F(CrashPoints, AnSm2RenewalEndedAtEachStep) { runTable(Flow::kSm2Renewal, AtStep::kEnd); }
TEST_F(CrashPoints, AnSm2RenewalOnADiskThatFillsAtEachFileStep) { runTable(Flow::kSm2Renewal, AtStep::kFail); }
TEST_F(CrashPoints, AnOrganisationIssueEndedAtEachStep) { runTable(Flow::kOrgIssue, AtStep::kEnd); }
TEST_F(CrashPoints, AnOrganisationIssueOnADiskThatFillsAtEachFileStep) { runTable(Flow::kOrgIssue, AtStep::kFail); }
TEST_F(CrashPoints, AnOrganisationRenewalEndedAtEachStep) { runTable(Flow::kOrgRenewal, AtStep::kEnd); }
TEST_F(CrashPoints, AnOrganisationRenewalOnADiskThatFillsAtEachFileStep) { runTable(Flow::kOrgRenewal, AtStep::kFail); }

}  // namespace
}  // namespace mvs

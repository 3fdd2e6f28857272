/*
 * Plays a host application against a running test service: it applies for certificates, signs
 * digests and logs in by QR code through the library's facade, then checks certificates and
 * signatures with OpenSSL. A Walk runs its steps in a fixed order and hands the voucher, PINs and
 * RSA certificate on as members. A step gives the facade blocks that fill an Outcome, then steps
 * DemoHost's loop until a screen or that Outcome is ready. DemoHost puts its loop, screen host and
 * transport into the library's shared environments, so it must exist before the facade is used. A
 * Stop ends the walk as one failed report.
 */
#include "tools/demo/host_walk.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/CaloginModel.h"
#include "core/CoreEnvironment.h"
#include "crypto_module/merq_cm.h"
#include "core/MERQSignManager.h"
#include "core/SignManager.h"
#include "operations/OperationsEnvironment.h"
#include "platform/base64.h"
#include "platform/curl_transport.h"
#include "platform/detectors/detectors.h"
#include "platform/manual_loop.h"
#include "platform/notification_center.h"
#include "platform/openssl_ptr.h"
#include "platform/ui/alert.h"
#include "platform/ui/controls.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_host.h"
#include "rsa_keystore/MERQSdk.h"
#include "screens/MERQDefaultFlows.h"
#include "screens/enrolment/MERQCodeViewController.h"
#include "screens/pin/MERQPinViewController.h"
#include "service/ServiceEnvironment.h"
#include "testsupport/qr/qr_frames.h"
#include "testsupport/sm2_pki.h"
#include "tools/common/output_file.h"
#include "tools/demo/report.h"

#ifdef MVS_DEMO_SCREENS
#include <QImage>

#include "platform/ui_qt/qt_renderer.h"
#include "tools/common/png_file.h"
#endif

namespace mvs::demo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Failures of a step that the walk cannot go on from.
struct Stop {
  // hostWalk prints this as the detail of the failed step, so it should read as a phrase on its
  // own.
  std::string what;
};

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The screens run on a loop the demo steps itself, faster than the clock on the wall (a
// 60-second countdown would otherwise hold nothing up but the reader); requests run on
// libcurl's thread and land on that loop.
class DemoHost {
 public:
  // The loop is registered first because the screen host, the transport and the library's flows
  // all work on it. The root controller's id "host" is what applyThroughScreens later looks for to
  // know that the library's screens have closed.
  explicit DemoHost(const HostWalkOptions& o) : options_(o) {
    CoreEnvironment& core = CoreEnvironment::shared();
    core.mainLoop = &loop_;
    host_ = std::make_unique<ui::UiHost>(loop_, core.resolvedDeviceInfo(), &notifications_);
    core.uiHost = host_.get();
    window_ = host_->makeWindow();
    window_->makeKeyAndVisible();
    auto root = std::make_shared<ui::ViewController>();
    root->id = "host";
    root->view().backgroundColor = ui::Color::white();
    auto label = std::make_shared<ui::Label>(ui::Rect{20, 120, 335, 60});
    label->text = "Host application";
    label->alignment = ui::TextAlignment::Center;
    root->view().addSubview(label);
    window_->setRootViewController(root);
    driver_ = std::make_unique<ui::UiDriver>(*host_);
    transport_ = std::make_unique<platform::CurlTransport>(loop_, platform::CurlTransport::Options{o.caFile, 10s});
    ServiceEnvironment::shared().transport = transport_.get();
    MERQInstallDefaultFlows();
    // Runs what the set-up queued, so that the first step starts from a finished host screen.
    loop_.drain();
  }
  ~DemoHost() {
    // Requests still in flight end now; the library's flows let go of the screens while the
    // screen host still stands.
    transport_.reset();
    MERQSignManager& manager = MERQSignManager::shareInstance();
    manager.setOperations(nullptr);
    manager.setScreens(nullptr);
    manager.setService(nullptr);
    // Assigning fresh environments also drops the raw transport pointer stored by the constructor,
    // whose object went with the reset above.
    OperationsEnvironment::shared() = OperationsEnvironment{};
    ServiceEnvironment::shared() = ServiceEnvironment{};
    // Members are destroyed only after this body, so tasks still queued run here while the window
    // and the screen host exist.
    loop_.drain();
  }

  ui::UiHost& host() { return *host_; }
  ui::UiDriver& driver() { return *driver_; }

  // Steps the loop until `done` holds; a Stop naming `what` after 20 s on the wall.
  void waitFor(const std::string& what, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (true) {
      // Each turn moves the loop's clock by 20 ms but sleeps about 1 ms, so a 60-second countdown
      // takes 3000 turns, a few seconds on the wall. The condition is tested after the step and
      // before the deadline, so the loop moves at least once and a result that arrives in the last
      // turn still counts.
      loop_.advance(20ms);
      if (done()) return;
      if (std::chrono::steady_clock::now() > end) throw Stop{"waited in vain for " + what};
      // Gives libcurl's thread real time to work; without the pause the loop's clock would race
      // ahead of the replies.
      std::this_thread::sleep_for(1ms);
    }
  }
  // Lets the slides and fades of what just changed finish, as a reader's eye would.
  void settle() { loop_.advance(400ms); }

  ui::ViewController* top() const { return host_->topViewController(); }
  template <class T>
  T* topAs() const {
    // Null when nothing is on top or the top controller is of another type, so the result can
    // serve directly as a wait condition.
    return dynamic_cast<T*>(top());
  }
  bool shows(const std::string& id) const {
    for (ui::View* v : driver_->visibleViews())
      if (v->id == id) return true;
    return false;
  }

  // Writes what the screen shows now as <nn>-<name>.png.
  void picture(const std::string& name) {
    // Returns before a number is taken, so a walk without a picture folder prints no picture
    // lines. A build without MVS_DEMO_SCREENS draws nothing either way.
    if (options_.screensDir.empty()) return;
#ifdef MVS_DEMO_SCREENS
    const std::string path = nextPicture(name);
    // Draws the state at the host's present time, which is why callers settle() first when a slide
    // or fade should be over.
    const QImage image = ui::qt::renderHost(*host_, host_->now(), 2);
    if (const std::string why = tools::writePng(image, path); !why.empty()) throw Stop{"cannot write " + path + ": " + why};
#endif
  }

  // Writes PNG bytes as <nn>-<name>.png.
  void savePicture(const std::string& name, const Bytes& png) {
    // Unlike picture(), this does not test for an empty folder: the caller must do so, as qrLogin
    // does.
    const std::string path = nextPicture(name);
    if (const std::string why = tools::writeEncodedPng(path, png); !why.empty()) throw Stop{"cannot write " + path + ": " + why};
  }

  // One request to the test service's control listener; its JSON reply.
  json control(const std::string& method, const std::string& path, const json& body = nullptr) {
    platform::HttpRequest request;
    request.method = method;
    request.url = options_.controlUrl + path;
    request.headers = {{"Authorization", "Bearer " + options_.controlToken}};
    // A null body means a request with neither a body nor a content type, as the GET calls use it.
    if (!body.is_null()) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.setBody(body.dump());
    }
    std::optional<platform::HttpResult> result;
    transport_->send(request, [&result](platform::HttpResult r) { result = std::move(r); });
    // The reply is delivered on the loop, so it can only arrive while waitFor steps it; the
    // screens move on meanwhile.
    waitFor("the control listener", [&] { return result.has_value(); });
    // Parsing runs with exceptions off and yields a discarded value for bad JSON, while a
    // transport failure or a status other than 200 yields null. Both end in the Stop below, so
    // callers always get parsed JSON.
    json reply = result->outcome == platform::HttpOutcome::Completed && result->status == 200
                     ? json::parse(result->bodyText(), nullptr, false)
                     : json();
    if (reply.is_discarded() || reply.is_null()) {
      throw Stop{"control " + path + ": " + platform::httpOutcomeName(result->outcome) + " " +
                 std::to_string(result->status)};
    }
    return reply;
  }

 private:
  // Only a reference is kept, so the options must outlive this object; hostWalk's argument does.
  const HostWalkOptions& options_;
  // Declaration order matters: members are destroyed in reverse, so the loop outlives the
  // notification center, screen host, driver and transport that were built on it.
  platform::ManualLoop loop_;
  platform::NotificationCenter notifications_{loop_};
  std::unique_ptr<ui::UiHost> host_;
  std::shared_ptr<ui::Window> window_;
  std::unique_ptr<ui::UiDriver> driver_;
  std::unique_ptr<platform::CurlTransport> transport_;
  int pictures_ = 0;

  // Every call uses up a number, so call it once per picture and keep the path. With the folder
  // "out", the third call for "sms-code" gives "out/03-sms-code.png"; the leading zero keeps the
  // files sorted in walk order up to 99.
  std::string nextPicture(const std::string& name) {
    char number[16];
    std::snprintf(number, sizeof number, "/%02d-", ++pictures_);
    say("picture " + options_.screensDir + number + name + ".png");
    return options_.screensDir + number + name + ".png";
  }
};

// A host block's outcome: the success text, or the failure's code and message.
struct Outcome {
  // Stays false until one of the blocks has run; the other fields mean nothing before that.
  bool done = false;
  bool ok = false;
  long code = 0;
  std::string text;

  std::string describe() const { return ok ? "success " + quoted(text) : std::to_string(code) + " " + quoted(text); }
  std::function<void(const std::string&)> success() {
    // The block keeps a pointer to this Outcome, so it must not be copied or moved once a block
    // has been handed out: the block would go on filling the old object.
    return [this](const std::string& t) { set(true, 0, t); };
  }
  MERQFailureBlock failure() {
    return [this](long c, const std::string& m) { set(false, c, m); };
  }
  void set(bool isOk, long c, const std::string& t) {
    done = true;
    ok = isOk;
    code = c;
    text = t;
  }
};

// Returns the raw 32 bytes, not hex or Base64; callers encode them as each interface needs.
Bytes sha256(const std::string& text) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::string nameOf(X509_NAME* name) {
  if (!name) return "";
  OpenSslPtr<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  // Clearing ESC_MSB keeps non-ASCII characters as readable UTF-8 instead of backslash escapes.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO and has no terminating zero, so it is copied by length before
  // the BIO is freed.
  return std::string(data, static_cast<size_t>(n));
}

// OpenSSL's verdict on the detached PKCS#7 over `content`, chained to the CA in caFile; the
// signer's subject when it holds.
std::optional<std::string> opensslVerifies(const std::string& p7Base64, const Bytes& content,
                                           const std::string& caFile) {
  // Text that is not Base64 becomes empty bytes, which d2i_PKCS7 rejects, so bad input ends as
  // nullopt like a failed verification.
  const Bytes der = platform::base64Decode(p7Base64).value_or(Bytes());
  const unsigned char* p = der.data();
  OpenSslPtr<PKCS7, PKCS7_free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  OpenSslPtr<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  OpenSslPtr<BIO, BIO_free_all> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!p7 || !store || !in || X509_STORE_load_file(store.get(), caFile.c_str()) != 1) return std::nullopt;
  // No certificates are passed in, so the signer's must come with the message and chain to the
  // store. The content is given separately because the signature is detached, and PKCS7_BINARY
  // keeps its bytes from being treated as text.
  if (PKCS7_verify(p7.get(), nullptr, store.get(), in.get(), nullptr, PKCS7_BINARY) != 1) return std::nullopt;
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
  X509* signer = signers && sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
  std::string subject = signer ? nameOf(X509_get_subject_name(signer)) : std::string();
  // Frees only the list: the certificates in it still belong to p7, which is also why the subject
  // is copied out first.
  sk_X509_free(signers);
  return subject;
}

// The caller owns the result, and gets null for text that is not Base64 or does not hold a
// certificate.
X509* certOf(const std::string& base64) {
  const Bytes der = platform::base64Decode(base64).value_or(Bytes());
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Null stands both for a file that cannot be opened and for one without a PEM certificate;
// otherwise the caller owns the result.
X509* readPem(const std::string& file) {
  OpenSslPtr<BIO, BIO_free_all> in(BIO_new_file(file.c_str(), "r"));
  return in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr;
}

// OpenSSL's reading of SM2 signed data (GM/T content types, which it does not know, put back to
// the PKCS#7 ones first): it carries `content`, and its signature verifies over it under the
// certificate's key.
bool sm2SignedDataVerifies(const std::string& p7Base64, const Bytes& content, X509* signCert) {
  const Bytes der = platform::base64Decode(p7Base64).value_or(Bytes());
  Bytes pkcs7(der.size());
  uint64_t len = 0;
  if (der.empty() ||
      MERQ_CM_ReplaceSM2Pkcs7SignedOID(MERQ_CM_OID_PKCS7, der.data(), der.size(), pkcs7.data(), pkcs7.size(), &len))
    return false;
  const unsigned char* p = pkcs7.data();
  OpenSslPtr<PKCS7, PKCS7_free> parsed(d2i_PKCS7(nullptr, &p, static_cast<long>(len)));
  // The type tests come before the members of the two unions are read, since each member is valid
  // only for its own content type.
  if (!parsed || !PKCS7_type_is_signed(parsed.get()) || !PKCS7_type_is_data(parsed->d.sign->contents)) return false;
  const ASN1_OCTET_STRING* carried = parsed->d.sign->contents->d.data;
  // Here the content must travel inside the signed data: a detached signature has no octet string
  // and is refused, unlike in opensslVerifies.
  if (!carried || Bytes(carried->data, carried->data + carried->length) != content) return false;
  // Only the first signer is looked at; an empty list gives null.
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(parsed.get()), 0);
  if (!si) return false;
  // The message holds the signature as DER, while sm2Verify takes r and s as one 64-byte run. The
  // length is tested before the pointer is handed over, so a conversion of any other size counts
  // as a failed signature.
  const Bytes rs = test::derToRs(Bytes(si->enc_digest->data, si->enc_digest->data + si->enc_digest->length));
  return rs.size() == 64 && test::sm2Verify(X509_get0_pubkey(signCert), content, rs.data());
}

class Walk {
 public:
  // app_ is declared before sdk_, so the environments are filled in before SignManager::shared()
  // is asked for.
  explicit Walk(const HostWalkOptions& o) : options_(o), app_(o), sdk_(SignManager::shared()) {}
  // This body runs before the strings are freed. OPENSSL_cleanse is used because a plain overwrite
  // just before destruction could be optimised away.
  ~Walk() {
    OPENSSL_cleanse(pin_.data(), pin_.size());
    OPENSSL_cleanse(sm2Pin_.data(), sm2Pin_.size());
  }

  // The order is fixed: voucher() sets the identifier that the later calls pass, the application
  // needs pin_, certificate() fills rsaCert_, and qrLogin() verifies with that certificate.
  void run() {
    start();
    voucher();
    pin_ = randomPin();
    applyThroughScreens(1, "RSA certificate application (createCert)", pin_);
    certificate();
    signDocument();
    qrLogin();
    if (!options_.sm2CaFile.empty()) sm2();
  }

 private:
  // Waits for the facade's block and prints it; a failure ends the walk.
  void expect(const std::string& what, Outcome& outcome) {
    app_.waitFor(what, [&] { return outcome.done; });
    if (!report(what, outcome.ok, outcome.describe())) throw Stop{what};
  }

  void start() {
    section("A host application: RSA certificate application and signing over HTTPS");
    say("service " + options_.serviceUrl + " (TLS checked against " + options_.caFile + ")");
    // The settings go in before checkLogin, which starts the library with them.
    sdk_.setApp_id(options_.appId);
    sdk_.setApp_secret(options_.appSecret);
    sdk_.setSelfSite(options_.serviceUrl);
    sdk_.isPin(true);
    say("host settings: app id " + quoted(options_.appId) + ", app secret (not shown), PIN entry on");
    bool ok = false;
    std::string why;
    sdk_.checkLogin([&] { ok = true; }, [&](const std::string& m) { why = m; });
    app_.waitFor("checkLogin", [&] { return ok || !why.empty(); });
    if (!report("start the library (checkLogin)", ok, why)) throw Stop{"checkLogin"};
  }

  void voucher() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Adding 100000000 and dropping the leading 1 pads the remainder to eight digits: a remainder
    // of 12345 becomes 100012345, then "00012345". With "139" that makes eleven digits, and the
    // number repeats only after 100,000 seconds, about 28 hours.
    phone_ = "139" + std::to_string(ms % 100000000 + 100000000).substr(1);
    say("the user's mobile: " + phone_);
    Outcome out;
    sdk_.getVoucherIdWithPhoneNo(phone_, out.success(), out.failure());
    expect("voucher identifier (getVoucherIdWithPhoneNo)", out);
    voucherId_ = out.text;
  }

  // An application through the SMS-code and set-PIN screens, to the host's one outcome.
  void applyThroughScreens(long certType, const std::string& what, const std::string& pin) {
    Outcome out;
    say("host calls createCert(voucher, " + std::to_string(certType) + (certType == 1 ? " = RSA)" : " = SM2)"));
    sdk_.createCert(voucherId_, certType, true, out.success(), out.failure());
    const std::string prefix = certType == 1 ? "" : "sm2-";

    // Three things must hold before typing makes sense: the screen is on top, its code identifier
    // has arrived, and a field has the focus. An early outcome also ends the wait, so a refusal is
    // reported at once and not as a timeout.
    app_.waitFor("the SMS-code screen with its code sent", [&] {
      auto* c = app_.topAs<MERQCodeViewController>();
      return out.done || (c && !c->vCode().empty() && app_.host().firstResponder());
    });
    if (out.done) throw Stop{"createCert ended before its screens: " + out.describe()};
    app_.settle();
    say("screen " + quoted(MERQCodeViewController::kTitle) + " (MERQCodeViewController): the code was sent as it opened");
    app_.picture(prefix + "sms-code");

    std::string code;
    // The list can hold codes for other vouchers; the last entry for this one wins.
    for (const json& m : app_.control("GET", "/control/sms")) {
      if (m.value("voucherId", "") == voucherId_) code = m.value("code", "");
    }
    if (!report("SMS read through the control listener", !code.empty(), code.empty() ? "" : "code " + code))
      throw Stop{"no SMS"};
    app_.driver().type(code);
    app_.picture(prefix + "sms-code-typed");
    app_.driver().tapText(MERQCodeViewController::kDoneTitle);
    say("action: typed the code, tapped " + quoted(MERQCodeViewController::kDoneTitle));

    // Both entries use the same controller class, so isFirstPin is what tells the first prompt
    // from the confirmation. Without that test the second pass could tap into the first screen.
    for (bool first : {true, false}) {
      app_.waitFor("the set-PIN screen", [&] {
        auto* p = app_.topAs<MERQPinViewController>();
        return out.done || (p && p->isFirstPin == first);
      });
      // Does not throw here: expect() below prints the outcome, whichever way it went.
      if (out.done) break;
      app_.settle();
      say(std::string("screen ") + quoted(MERQPinViewController::kTitle) + " (MERQPinViewController): " +
          (first ? MERQPinViewController::kFirstPrompt : MERQPinViewController::kConfirmPrompt));
      app_.picture(prefix + (first ? "set-pin" : "confirm-pin"));
      for (size_t i = 0; i < pin.size(); ++i) {
        // Each key is found by its label at the moment of the tap, because the keypad is shuffled
        // and positions cannot be assumed.
        app_.driver().tapText(std::string(1, pin[i]));
        if (first && i == 2) app_.picture(prefix + "set-pin-three-digits");
      }
      say("action: tapped the six digits on the shuffled keypad (PIN not shown)");
    }
    app_.picture(prefix + "confirm-pin-typed");
    expect(what, out);
    // The outcome may come before the screens have gone; the next step needs the host's own
    // controller back on top.
    app_.waitFor("the flow to close", [&] { return app_.top() && app_.top()->id == "host"; });
    app_.settle();
    app_.picture(prefix + "host-after-application");
  }

  // The certificate the service now holds for the voucher.
  Certfile certInfo(long certType) {
    std::optional<Certfile> cert;
    Outcome out;
    sdk_.getCertInfo(
        voucherId_, certType, false,
        [&](const Certfile& c) {
          cert = c;
          out.set(true, 0, c.certType);
        },
        out.failure());
    expect("certificate of the voucher (getCertInfo, type " + std::to_string(certType) + ")", out);
    // expect() throws unless the success block ran, and that block fills cert before it marks the
    // outcome done, so there is a value here.
    return *cert;
  }

  // Types the PIN into the signing pop-up and waits for the signature.
  std::string signThroughPopUp(const std::string& prefix, const std::string& pin, Outcome& out,
                               const std::string& what = "signature (signHash)") {
    // The pop-up is looked for by view id among the visible views, not as a top controller.
    app_.waitFor("the PIN pop-up", [&] { return out.done || app_.shows("MERQPasswordView"); });
    if (out.done) throw Stop{what + " ended before its pop-up: " + out.describe()};
    app_.settle();
    say("pop-up MERQPasswordView asks for the signing PIN");
    app_.picture(prefix + "signing-pin");
    app_.driver().type(pin);
    app_.picture(prefix + "signing-pin-typed");
    // The button is tapped only if it is on screen, so a pop-up that needs no confirmation also
    // passes.
    if (app_.driver().findText("确认")) app_.driver().tapText("确认");
    say("action: typed the PIN (not shown) and confirmed");
    app_.waitFor(what, [&] { return out.done; });
    // Kept before out.text is replaced by a short size note, so the printed line stays readable
    // while the caller still gets the whole signature. For the QR login the text is just "logged
    // in", which is left alone.
    const std::string p7 = out.text;
    if (out.ok && prefix != "qr-login-")
      out.text = std::to_string(platform::base64Decode(p7).value_or(Bytes()).size()) + "-byte signed data";
    expect(what, out);
    app_.settle();
    app_.picture(prefix + "host-after-signing");
    return p7;
  }

  void certificate() {
    const std::optional<Certfile> cert = certInfo(1);
    say("record " + cert->uuid + ", key file " + cert->certID);

    rsaCert_.reset(certOf(cert->signCert));
    X509* const x509 = rsaCert_.get();
    if (!report("OpenSSL reads the certificate", x509 != nullptr)) throw Stop{"certificate"};
    say("subject " + nameOf(X509_get_subject_name(x509)));
    say("issuer  " + nameOf(X509_get_issuer_name(x509)));
    OpenSslPtr<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
    // No intermediate certificates are supplied, so the chain has to be complete with what the CA
    // file holds.
    const bool chains = store && ctx && X509_STORE_load_file(store.get(), options_.caFile.c_str()) == 1 &&
                        X509_STORE_CTX_init(ctx.get(), store.get(), x509, nullptr) == 1 &&
                        X509_verify_cert(ctx.get()) == 1;
    report("OpenSSL: the certificate chains to the CA", chains);

    // The key the device made under the PIN is the one the certificate names.
    const Bytes pub = MERQSdk::publicKeyOfRSAKeyWithPassword(pin_, cert->certID).value_or(Bytes());
    const unsigned char* q = pub.data();
    // If the key file does not yield a key under this PIN, pub is empty, fileKey is null and the
    // step below is reported as failed without a key size.
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> fileKey(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &q, static_cast<long>(pub.size())));
    report("OpenSSL: it holds the key file's public key",
           fileKey && EVP_PKEY_eq(fileKey.get(), X509_get0_pubkey(x509)) == 1,
           fileKey ? std::to_string(EVP_PKEY_get_bits(fileKey.get())) + "-bit RSA" : "");
  }

  void signDocument() {
    const std::string document = "Demo contract no. 2026-1215: the parties agree on delivery by 31 March.";
    const Bytes digest = sha256(document);
    say("document " + quoted(document));
    say("SHA-256 " + hex(digest));
    Outcome out;
    say("host calls signHash(voucher, Base64 of the digest, 1 = RSA)");
    sdk_.signHash(voucherId_, platform::base64Encode(digest), 1, true, false, out.success(), out.failure());
    const std::string p7 = signThroughPopUp("", pin_, out);

    // The signed content is the 32 raw digest bytes, although signHash was given them in Base64.
    auto signer = opensslVerifies(p7, digest, options_.caFile);
    report("OpenSSL: PKCS#7 over the digest, chain to the CA", signer.has_value(), signer ? "signer " + *signer : "");
    // One added space changes the digest, so this shows that the check above can also say no.
    Bytes other = sha256(document + " ");
    report("OpenSSL refuses it for another document", !opensslVerifies(p7, other, options_.caFile));
  }

  void qrLogin() {
    section("QR-code login with the RSA certificate");
    const json task = app_.control("POST", "/control/loginTask", {{"kind", "rsa"}});
    const std::string qrText = task.value("qrText", ""), taskId = task.value("id", "");
    say("a web page shows a login QR code (login task " + taskId + ")");
    // The page's code as a camera would see it: drawn by libqrencode, read back by zxing.
    const platform::Image frame = test::qrImage({{qrText}});
    if (!options_.screensDir.empty()) app_.savePicture("qr-login-code", frame.pngData());
    const auto codes = platform::makeQrReader()->read(frame);
    // Anything but exactly one code counts as unread, so the walk never guesses which of several
    // to use.
    const std::string read = codes.size() == 1 ? codes[0].text : "";
    if (!report("the QR reader reads the code", !read.empty() && read == qrText, read)) throw Stop{"QR code"};

    Outcome out;
    std::string signHash;
    say("host calls caLogin(voucher, the code's text, confirm dialog on)");
    sdk_.caLogin(
        voucherId_, read, true, false,
        [&](const CaloginModel& m) {
          // Kept for the end of the step, where the signature is verified over this hash.
          signHash = m.signHash;
          out.set(true, 0, "logged in");
        },
        out.failure());
    ui::AlertController* alert = nullptr;
    // The condition also stores the controller, so alert is set once the wait ends without an
    // outcome. It is a borrowed pointer, used only before the tap that answers the alert.
    app_.waitFor("the login alert", [&] { return out.done || (alert = app_.topAs<ui::AlertController>()); });
    if (out.done) throw Stop{"caLogin ended before its alert: " + out.describe()};
    app_.settle();
    say("alert " + quoted(alert->alertTitle()) + ": " + quoted(alert->message()));
    app_.picture("qr-login-alert");
    app_.driver().tapAlertAction("确定");
    say("action: tapped \"确定\"");
    signThroughPopUp("qr-login-", pin_, out, "QR-code login (caLogin)");

    const json state = app_.control("POST", "/control/taskState", {{"id", taskId}});
    report("the service's login task", state.value("state", "") == "signed", "state " + state.value("state", ""));
    std::string signature;
    // The signature is taken from the service's log and not from the library; the last entry with
    // result 1 wins.
    for (const json& r : app_.control("GET", "/control/log")) {
      if (r.value("path", "") == "/api/v1/caSdkLogin/signRmCheck" && r["data"].value("result", 0) == 1)
        signature = r["data"].value("signValueBase64", "");
    }
    const Bytes sig = platform::base64Decode(signature).value_or(Bytes());
    const Bytes hash = platform::base64Decode(signHash).value_or(Bytes());
    OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    // The decoded hash is the message here: EVP_DigestVerify applies SHA-256 to it once more. A
    // missing signature or hash fails the step before OpenSSL is asked.
    const bool verified =
        !sig.empty() && !hash.empty() &&
        EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(rsaCert_.get())) == 1 &&
        EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), hash.data(), hash.size()) == 1;
    report("OpenSSL: the login signature under the certificate", verified, "RSA with SHA-256 over the task's hash");
  }

  void sm2() {
    section("SM2: a two-party pair applied for through the screens, a document signed two-party");
    // The SM2 pair has a PIN of its own, so its signing pop-up must get sm2Pin_ and not pin_.
    sm2Pin_ = randomPin();
    say("the user chose another six-digit PIN for the SM2 pair (not shown)");
    applyThroughScreens(2, "SM2 certificate application (createCert)", sm2Pin_);
    const Certfile cert = certInfo(2);
    say("record " + cert.uuid + ", key identifier " + cert.certID + " (the device holds one share of the key)");

    const OpenSslPtr<X509, X509_free> ca(readPem(options_.sm2CaFile));
    const OpenSslPtr<X509, X509_free> signCert(certOf(cert.signCert)), encryptCert(certOf(cert.encryptCert));
    if (!report("OpenSSL reads both certificates", ca && signCert && encryptCert)) throw Stop{"SM2 certificates"};
    say("subject " + nameOf(X509_get_subject_name(signCert.get())));
    say("issuer  " + nameOf(X509_get_issuer_name(signCert.get())));
    // Borrowed from ca, so it must not be freed and is valid only as long as ca is.
    EVP_PKEY* caKey = X509_get0_pubkey(ca.get());
    report("OpenSSL: both are signed by the SM2 CA",
           test::opensslVerifiesCert(signCert.get(), caKey) && test::opensslVerifiesCert(encryptCert.get(), caKey),
           "signing and encryption certificates");

    const std::string document = "Demo purchase order no. 77: 12 crates of tea, paid on delivery.";
    const std::string originHash = platform::base64Encode(sha256(document));
    say("document " + quoted(document));
    say("Base64 of its SHA-256 " + originHash);
    Outcome out;
    say("host calls signHash(voucher, Base64 of the digest, 2 = SM2): the service and the device each add their part");
    sdk_.signHash(voucherId_, originHash, 2, true, false, out.success(), out.failure());
    const std::string p7 = signThroughPopUp("sm2-", sm2Pin_, out);

    // For SM2 the signed content is the Base64 text itself, 44 characters for a 32-byte digest,
    // where the RSA path signs the decoded bytes.
    const Bytes text(originHash.begin(), originHash.end());
    report("OpenSSL: SM2 signature (SM3) under the signing certificate", sm2SignedDataVerifies(p7, text, signCert.get()),
           "over the digest text the host sent");
    const std::string other = platform::base64Encode(sha256(document + " "));
    report("OpenSSL refuses it for another document",
           !sm2SignedDataVerifies(p7, Bytes(other.begin(), other.end()), signCert.get()));
  }

  const HostWalkOptions& options_;
  DemoHost app_;
  SignManager& sdk_;
  std::string phone_, voucherId_, pin_, sm2Pin_;
  OpenSslPtr<X509, X509_free> rsaCert_;
};

}  // namespace

// By the time a handler runs, the Walk has been destroyed, so the PINs are wiped and the shared
// environments reset even after a failure. The failure is reported rather than passed on, which
// lets main go on to the crypto walk; other exception types are not caught here.
void hostWalk(const HostWalkOptions& options) {
  try {
    Walk walk(options);
    walk.run();
  } catch (const Stop& s) {
    report("the host walk stopped", false, s.what);
  } catch (const ui::UiDriverError& e) {
    report("the host walk stopped: a tap or key missed", false, e.what());
  }
}

}  // namespace mvs::demo

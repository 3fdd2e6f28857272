// A scripted stand-in for the operations: a test sets the handler of each operation it expects,
// and every other operation called is a test failure. Results reach the core through the main
// loop, as the real operations deliver them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/MERQOperationsPort.h"
#include "platform/main_loop.h"

namespace mvs::test {

// Lets a test script two operations, encryption and decryption, and turns a call to another one
// into a test failure. A scripted call is noted in calls, its flags are checked, and the test's
// handler runs at once; only the outcome is posted to the main loop, so the caller hears nothing
// until that loop runs. The remaining overrides report the failure and invoke neither callback.
class ScriptedOperations : public MERQOperationsPort {
 public:
  explicit ScriptedOperations(platform::MainLoop& loop) : loop_(loop) {}

  // Each handler returns the outcome: a text for success, or an Error.
  struct Outcome {
    // Decides which half deliver reads: text when true, error when false.
    bool ok = true;
    std::string text;
    Error error;
    static Outcome success(std::string t) { return {true, std::move(t), {}}; }
    static Outcome failure(long code, std::string message) { return {false, {}, {code, std::move(message)}}; }
  };
  // Left unset, a handler makes its operation count as unexpected. Set it before the code under
  // test runs.
  std::function<Outcome(const Certfile& cert, const std::string& data)> onSM2Encrypt;
  std::function<Outcome(const Certfile& cert, const std::string& data, const std::string& pin)> onSM2DoubleCertDecrypt;
  // Names in call order. Only the two scripted operations add to it.
  std::vector<std::string> calls;

  void SM2Encrypt(const Certfile& cert, const std::string& data, bool isProgressbar, TextBlock success,
                  MERQFailureBlock failure) override {
    // Noted before the handler is looked up, so a call without a handler is listed too.
    calls.push_back("SM2Encrypt");
    EXPECT_TRUE(isProgressbar);
    // Without a handler the caller still gets a callback, with code -999, so code waiting for an
    // answer is not left hanging after the test failure is recorded.
    deliver(onSM2Encrypt ? onSM2Encrypt(cert, data) : unexpected("SM2Encrypt"), success, failure);
  }
  void SM2DoubleCertDecrypt(const Certfile& cert, const std::string& data, const std::string& certPin,
                            bool isProgressbar, bool autoFinish, TextBlock success, MERQFailureBlock failure) override {
    calls.push_back("SM2DoubleCertDecrypt");
    // Decryption must ask for no progress bar and for autoFinish, whereas encryption must ask for
    // the bar. These checks do not stop the call, so the outcome is still delivered.
    EXPECT_FALSE(isProgressbar);
    EXPECT_TRUE(autoFinish);
    deliver(onSM2DoubleCertDecrypt ? onSM2DoubleCertDecrypt(cert, data, certPin) : unexpected("SM2DoubleCertDecrypt"),
            success, failure);
  }

  // Here and in the overrides below, the outcome that unexpected returns is dropped, so a caller
  // waiting for a callback gets none.
  void getCertDetailWithCertType(long, std::function<void(const Certfile&)>, MERQFailureBlock) override {
    unexpected("getCertDetailWithCertType");
  }
  void applyCertOperation(const std::string&, const std::string&, bool, TextBlock, MERQFailureBlock) override {
    unexpected("applyCertOperation");
  }
  void signOperationWithPin(const MERQCallState&, const std::string&, bool, TextBlock, MERQFailureBlock) override {
    unexpected("signOperationWithPin");
  }
  void SignMutipleOperationWithPin(const MERQCallState&, const std::string&, bool,
                                   std::function<void(const std::vector<std::map<std::string, std::string>>&)>,
                                   MERQFailureBlock) override {
    unexpected("SignMutipleOperationWithPin");
  }
  void SM2SignOperationWithoriginHash(const std::string&, const Certfile&, bool, bool, TextBlock,
                                      MERQFailureBlock) override {
    unexpected("SM2SignOperationWithoriginHash");
  }
  void applySM2DoubleCertOperation(const std::string&, bool, TextBlock, MERQFailureBlock) override {
    unexpected("applySM2DoubleCertOperation");
  }
  void applySM2OrgDoubleCertOperation(const std::string&, bool, TextBlock, MERQFailureBlock) override {
    unexpected("applySM2OrgDoubleCertOperation");
  }
  void SM2Decrypt(const Certfile&, const std::string&, bool, bool, TextBlock, MERQFailureBlock) override {
    unexpected("SM2Decrypt");
  }
  void signOperation(bool, bool, VoidBlock, MERQFailureBlock) override { unexpected("signOperation"); }
  void cashePinSignOperationWithIsProgressbar(bool, VoidBlock, MERQFailureBlock) override {
    unexpected("cashePinSignOperationWithIsProgressbar");
  }
  void signMutipleOperation(bool, bool, std::function<void(const ManyFilesSignature&)>, MERQFailureBlock) override {
    unexpected("signMutipleOperation");
  }
  void chechAuthStatusSuccess(TextBlock, MERQFailureBlock) override { unexpected("chechAuthStatusSuccess"); }
  void caLoginMissionWithLoginInfo(const nlohmann::json&, std::function<void(const CaloginModel&)>,
                                   MERQFailureBlock) override {
    unexpected("caLoginMissionWithLoginInfo");
  }
  void modifyCertPinSuccess(TextBlock, MERQFailureBlock) override { unexpected("modifyCertPinSuccess"); }
  void reSetCertPinSuccess(TextBlock, MERQFailureBlock) override { unexpected("reSetCertPinSuccess"); }
  void OCR(const std::string&, std::function<void(const MERQUserInfo&)>, MERQFailureBlock) override {
    unexpected("OCR");
  }

 private:
  // ADD_FAILURE marks the test as failed but lets it run on, which is why a usable outcome must
  // still be returned.
  Outcome unexpected(const std::string& name) {
    ADD_FAILURE() << "unexpected operation: " << name;
    return Outcome::failure(-999, "unexpected");
  }
  void deliver(Outcome o, TextBlock success, MERQFailureBlock failure) {
    // The task holds its own copies of the outcome and both callbacks, because the operation has
    // already returned when the loop runs it.
    loop_.post([o = std::move(o), success, failure] {
      if (o.ok) {
        success(o.text);
      } else {
        failure(o.error.code, o.error.message);
      }
    });
  }

  // Held by reference and not owned: the loop must outlive this object.
  platform::MainLoop& loop_;
};

}  // namespace mvs::test

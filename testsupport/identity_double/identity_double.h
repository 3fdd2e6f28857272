// A scripted IdentityScreensPort: each entry presents a placeholder screen through the UiHost
// (so the event log shows its presentation and dismissal) and records the call; the test answers
// it, at once or later. An answer dismisses the placeholder and calls the handler after the
// dismissal, as the real screens do; a call is answered at most once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "operations/IdentityScreensPort.h"

namespace mvs::ui {
class UiHost;
class ViewController;
}  // namespace mvs::ui

namespace mvs::test {

class ScriptedIdentityScreens : public IdentityScreensPort {
 public:
  enum class Kind { Scanner, Face, Auth, OCR };
  // The placeholders' ids in the event log.
  static const char* screenId(Kind kind);

  class Call {
   public:
    Kind kind = Kind::Scanner;
    // The placeholder, and what is presented (its navigation controller, or itself).
    std::shared_ptr<ui::ViewController> screen;
    std::shared_ptr<ui::ViewController> presented;
    std::shared_ptr<ui::ViewController> current;  // the face check's caller screen
    std::string voucherId;                        // the run's, for all but the scanner

    // Scanner: a code read, or back.
    void code(const std::string& text) { answer([this, text] { if (onCode) onCode(text); }); }
    void cancel() { answer([this] { if (onCancel) onCancel(""); }); }
    // Face check: passed. Verification: its message. OCR: its record.
    void succeed() { answer([this] { if (done) done(); }); }
    void succeed(const std::string& message) { answer([this, message] { if (text) text(message); }); }
    void succeed(const MERQUserInfo& info) { answer([this, info] { if (userInfo) userInfo(info); }); }
    void fail(long code, const std::string& message) {
      answer([this, code, message] { if (failure) failure(code, message); });
    }

    bool answered() const { return answered_; }
    bool shown() const { return shown_; }
    // True once the handler has run.
    bool finished() const { return finished_; }

   private:
    friend class ScriptedIdentityScreens;
    void answer(std::function<void()> report);
    void appeared();

    TextHandler onCode, onCancel, text;
    VoidHandler done;
    UserInfoHandler userInfo;
    MERQFailureBlock failure;
    std::function<void()> pending_;
    bool answered_ = false;
    bool shown_ = false;
    bool finished_ = false;
  };

  // The host the placeholders are presented in; the core's when null.
  explicit ScriptedIdentityScreens(ui::UiHost* host = nullptr) : host_(host) {}

  std::vector<std::shared_ptr<Call>> calls;
  // Runs once the call's placeholder has appeared; answer through the call.
  std::map<Kind, std::function<void(Call&)>> script;

  // The calls of one kind, in order; the last of them (null when none).
  std::vector<std::shared_ptr<Call>> of(Kind kind) const;
  std::shared_ptr<Call> last(Kind kind) const;

  void presentQRScanner(TextHandler onCode, TextHandler onCancel) override;
  void faceLivingCheck(std::shared_ptr<ui::ViewController> current, const std::string& voucherId,
                       VoidHandler success, MERQFailureBlock failure) override;
  void presentAuthViewController(const std::string& voucherId, TextHandler success,
                                 MERQFailureBlock failure) override;
  void presentOCRViewController(const std::string& voucherId, UserInfoHandler success,
                                MERQFailureBlock failure) override;

 private:
  std::shared_ptr<Call> open(Kind kind, bool inNavigation, ui::UiHost* host);
  ui::UiHost* host_;
};

}  // namespace mvs::test

// The remember-PIN cache: the PIN each voucher identifier chose to remember, held in memory only
// and only until its own expiry; the remember time of the pop-up; the two lists of remember-time
// options; and one expiry timer on the main loop. A remembered PIN is checked against the clock
// on every read, the timer forgets every expired PIN when it fires, and a forgotten PIN's memory
// is wiped. Every call, like the timer, runs on the main loop's thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreEnvironment.h"
#include "platform/loop_timer.h"

namespace mvs {

class MERQSignManager;

class MERQCashePinManager {
 public:
  // A remember-time option: the label under kMERQItemKey, the minutes under kMERQTimeKey.
  using TimeOption = std::map<std::string, std::string>;
  static constexpr const char* kMERQItemKey = "kMERQItemKey";
  static constexpr const char* kMERQTimeKey = "kMERQTimeKey";
  static const std::vector<TimeOption>& productionTimeDatas();
  static const std::vector<TimeOption>& testTimeDatas();

  // A cache bound to a settings manager, whose voucherId is the current voucher identifier and
  // whose isPublicSite, read now, picks the option list. Runs on that manager's environment.
  explicit MERQCashePinManager(MERQSignManager& signManager);
  // Stops the timer and wipes every remembered PIN.
  ~MERQCashePinManager();
  MERQCashePinManager(const MERQCashePinManager&) = delete;
  MERQCashePinManager& operator=(const MERQCashePinManager&) = delete;

  // The cache of MERQSignManager::shareInstance().
  static MERQCashePinManager& shared();

  MERQSignManager& signManager() const { return signManager_; }
  // The settings manager's environment, as it is now.
  const CoreEnvironment& environment() const;

  // ---- Expiry timer ----
  // Arms the timer for the earliest expiry (with nothing remembered, casheTime minutes from
  // now) unless it is armed.
  void startTimer();
  // Stops the timer. While PINs are still remembered a fresh one is armed at once, so that no
  // remembered PIN outlives its expiry.
  void endTimer();
  bool hasCount() const { return hasCount_; }

  // Empties cashePin (wiped), casheTime and casheTimeString.
  void removeCashePin();

  // ---- Properties ----
  // The PIN offered to the pop-up; empty once the PIN it came from has expired.
  std::string cashePin();
  void setCashePin(const std::string& pin);
  const std::string& casheTime() const { return casheTime_; }
  void setCasheTime(const std::string& minutes) { casheTime_ = minutes; }
  const std::string& casheTimeString() const { return casheTimeString_; }
  void setCasheTimeString(const std::string& label) { casheTimeString_ = label; }
  const std::vector<TimeOption>& timeDatas() const { return timeDatas_; }
  void setTimeDatas(const std::vector<TimeOption>& options) { timeDatas_ = options; }
  bool rememberPin() const { return rememberPin_; }
  void setRememberPin(bool value) { rememberPin_ = value; }

  // ---- The remembered PINs by voucher identifier (voucherIdsCasheDic) ----
  // Remembers pin for the voucher until expiresAtMillis (wall clock), replacing and wiping
  // any earlier one.
  void storeVoucherPin(const std::string& voucherId, const std::string& pin, int64_t expiresAtMillis);
  // The voucher's PIN while it has not expired; an expired one is forgotten on the spot.
  std::optional<std::string> pinForVoucher(const std::string& voucherId);
  // Forgets (and wipes) the voucher's PIN.
  void forgetVoucherPin(const std::string& voucherId);
  bool containsVoucher(const std::string& voucherId) const { return voucherIdsCasheDic_.count(voucherId) != 0; }
  size_t voucherCount() const { return voucherIdsCasheDic_.size(); }
  // Sets cashePin from the voucher's remembered PIN (empty when there is none).
  void loadCashePinForVoucher(const std::string& voucherId);

  // The remember time in minutes: the integer value of casheTime, 0 when not positive.
  int64_t casheMinutes() const;

 private:
  struct CashedPin {
    std::string pin;
    int64_t expiresAtMillis = 0;
  };

  int64_t now() const;
  void onTimer();
  void forgetExpired();

  MERQSignManager& signManager_;
  bool hasCount_ = false;
  platform::LoopTimer timer_;
  std::string cashePin_;
  // The voucher whose PIN cashePin_ holds: the expiry timer clears cashePin_ once that voucher's
  // PIN is forgotten, whichever voucher is current by then.
  std::string cashePinVoucher_;
  std::optional<int64_t> cashePinExpiresAt_;
  std::string casheTime_;
  std::string casheTimeString_;
  std::vector<TimeOption> timeDatas_;
  std::map<std::string, CashedPin> voucherIdsCasheDic_;
  bool rememberPin_ = false;
};

}  // namespace mvs

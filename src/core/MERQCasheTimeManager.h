// The remember choice of each voucher identifier, kept in the user defaults under
// "<voucherId>_<key name>": the remember-until date, the label and the minutes of the remember
// time; never the PIN. Moves values between the user defaults and the remember-PIN cache. Each
// call has a form on the shared cache, one on a given cache, and one for a given voucher
// identifier. The first two act for the current voucher identifier (voucherId of the cache's
// settings manager); a flow always uses the last, with its own call's voucher, since another
// call may have made another voucher the current one meanwhile.
#pragma once

#include <string>

namespace mvs {

class MERQCashePinManager;

class MERQCasheTimeManager {
 public:
  MERQCasheTimeManager() = delete;

  static constexpr const char* kCasheRememberPasswordDateKey = "kCasheRememberPasswordDateKey";
  static constexpr const char* kMERQCashRememberSelectTimeStrKey = "kMERQCashRememberSelectTimeStrKey";
  static constexpr const char* kMERQCashRememberSelectTimeLongKey = "kMERQCashRememberSelectTimeLongKey";

  // The user-defaults key of one record of a voucher identifier.
  static std::string recordKey(const std::string& voucherId, const char* keyName);

  // After a signing with the remember-PIN pop-up: writes the remember records, remembers the
  // PIN for casheTime minutes and restarts the timer; with rememberPin NO forgets it all.
  static void casheTimeWithPin(const std::string& pin);
  static void casheTimeWithPin(MERQCashePinManager& cache, const std::string& pin);
  static void casheTimeWithPin(MERQCashePinManager& cache, const std::string& voucherId, const std::string& pin);
  // Forgets the current voucher identifier's PIN and records, and stops its timer.
  static void deleteTimeCashe();
  static void deleteTimeCashe(MERQCashePinManager& cache);
  static void deleteTimeCashe(MERQCashePinManager& cache, const std::string& voucherId);
  // Loads the current voucher identifier's remember time and label, and writes its
  // remember-until date anew.
  static void setupCasheTime();
  static void setupCasheTime(MERQCashePinManager& cache);
  static void setupCasheTime(MERQCashePinManager& cache, const std::string& voucherId);
  // Whether the current voucher identifier has a remember-until date.
  static bool checkTimeCashe();
  static bool checkTimeCashe(MERQCashePinManager& cache);
  static bool checkTimeCashe(MERQCashePinManager& cache, const std::string& voucherId);
  // Loads the current voucher identifier's remembered PIN (empty once expired), then
  // setupCasheTime.
  static void setupCasheMessageWithCurrentVoucherId();
  static void setupCasheMessageWithCurrentVoucherId(MERQCashePinManager& cache);
  static void setupCasheMessageWithCurrentVoucherId(MERQCashePinManager& cache, const std::string& voucherId);
  // Forgets the current voucher identifier's remembered PIN; the records stay.
  static void removeCurrentVoucherIDCashe();
  static void removeCurrentVoucherIDCashe(MERQCashePinManager& cache);
  static void removeCurrentVoucherIDCashe(MERQCashePinManager& cache, const std::string& voucherId);
};

}  // namespace mvs

#include "core/MERQCasheTimeManager.h"

#include <optional>

#include "core/MERQCashePinManager.h"
#include "core/MERQCommonFunction.h"
#include "core/MERQRecordMapper.h"
#include "core/MERQSignManager.h"

namespace mvs {

namespace {

platform::UserDefaults& defaultsOf(MERQCashePinManager& cache) { return cache.environment().resolvedUserDefaults(); }

std::string currentVoucher(MERQCashePinManager& cache) { return cache.signManager().voucherId(); }

// An empty value removes the key, as storing nothing does.
void storeText(platform::UserDefaults& defaults, const std::string& key, const std::string& value) {
  defaults.setString(key, value.empty() ? std::nullopt : std::optional<std::string>(value));
}

void writeRememberUntil(MERQCashePinManager& cache, const std::string& voucher, int64_t minutes) {
  const std::string date = MERQCommonFunction::dayeStringAfterLocalDateForYear(
      cache.environment().resolvedClock(), 0, 0, 0, 0, static_cast<int>(minutes), 0);
  defaultsOf(cache).setString(
      MERQCasheTimeManager::recordKey(voucher, MERQCasheTimeManager::kCasheRememberPasswordDateKey), date);
}

}  // namespace

std::string MERQCasheTimeManager::recordKey(const std::string& voucherId, const char* keyName) {
  return voucherId + "_" + keyName;
}

void MERQCasheTimeManager::casheTimeWithPin(const std::string& pin) {
  casheTimeWithPin(MERQCashePinManager::shared(), pin);
}

void MERQCasheTimeManager::casheTimeWithPin(MERQCashePinManager& cache, const std::string& pin) {
  casheTimeWithPin(cache, currentVoucher(cache), pin);
}

void MERQCasheTimeManager::casheTimeWithPin(MERQCashePinManager& cache, const std::string& voucher,
                                            const std::string& pin) {
  platform::UserDefaults& defaults = defaultsOf(cache);
  const int64_t minutes = cache.casheMinutes();
  writeRememberUntil(cache, voucher, minutes);
  storeText(defaults, recordKey(voucher, kMERQCashRememberSelectTimeStrKey), cache.casheTimeString());
  storeText(defaults, recordKey(voucher, kMERQCashRememberSelectTimeLongKey), cache.casheTime());
  defaults.synchronize();
  cache.storeVoucherPin(voucher, pin, cache.environment().resolvedClock().nowMillis() + minutes * 60'000);
  if (cache.rememberPin()) {
    cache.loadCashePinForVoucher(voucher);
    cache.endTimer();
    cache.startTimer();
  } else {
    deleteTimeCashe(cache, voucher);
  }
}

void MERQCasheTimeManager::deleteTimeCashe() { deleteTimeCashe(MERQCashePinManager::shared()); }

void MERQCasheTimeManager::deleteTimeCashe(MERQCashePinManager& cache) { deleteTimeCashe(cache, currentVoucher(cache)); }

void MERQCasheTimeManager::deleteTimeCashe(MERQCashePinManager& cache, const std::string& voucher) {
  cache.removeCashePin();
  cache.forgetVoucherPin(voucher);
  // Stopping after the voucher is forgotten leaves a timer only for other vouchers' PINs.
  cache.endTimer();
  platform::UserDefaults& defaults = defaultsOf(cache);
  defaults.removeObjectForKey(recordKey(voucher, kCasheRememberPasswordDateKey));
  defaults.removeObjectForKey(recordKey(voucher, kMERQCashRememberSelectTimeStrKey));
  defaults.removeObjectForKey(recordKey(voucher, kMERQCashRememberSelectTimeLongKey));
  defaults.synchronize();
}

void MERQCasheTimeManager::setupCasheTime() { setupCasheTime(MERQCashePinManager::shared()); }

void MERQCasheTimeManager::setupCasheTime(MERQCashePinManager& cache) { setupCasheTime(cache, currentVoucher(cache)); }

void MERQCasheTimeManager::setupCasheTime(MERQCashePinManager& cache, const std::string& voucher) {
  platform::UserDefaults& defaults = defaultsOf(cache);
  const std::string minutes =
      defaults.stringForKey(recordKey(voucher, kMERQCashRememberSelectTimeLongKey)).value_or("");
  cache.setCasheTime(minutes);
  cache.setCasheTimeString(defaults.stringForKey(recordKey(voucher, kMERQCashRememberSelectTimeStrKey)).value_or(""));
  writeRememberUntil(cache, voucher, cache.casheMinutes());
}

bool MERQCasheTimeManager::checkTimeCashe() { return checkTimeCashe(MERQCashePinManager::shared()); }

bool MERQCasheTimeManager::checkTimeCashe(MERQCashePinManager& cache) {
  return checkTimeCashe(cache, currentVoucher(cache));
}

bool MERQCasheTimeManager::checkTimeCashe(MERQCashePinManager& cache, const std::string& voucher) {
  auto date = defaultsOf(cache).stringForKey(recordKey(voucher, kCasheRememberPasswordDateKey));
  return date && !date->empty();
}

void MERQCasheTimeManager::setupCasheMessageWithCurrentVoucherId() {
  setupCasheMessageWithCurrentVoucherId(MERQCashePinManager::shared());
}

void MERQCasheTimeManager::setupCasheMessageWithCurrentVoucherId(MERQCashePinManager& cache) {
  setupCasheMessageWithCurrentVoucherId(cache, currentVoucher(cache));
}

void MERQCasheTimeManager::setupCasheMessageWithCurrentVoucherId(MERQCashePinManager& cache,
                                                                  const std::string& voucher) {
  cache.loadCashePinForVoucher(voucher);
  setupCasheTime(cache, voucher);
}

void MERQCasheTimeManager::removeCurrentVoucherIDCashe() { removeCurrentVoucherIDCashe(MERQCashePinManager::shared()); }

void MERQCasheTimeManager::removeCurrentVoucherIDCashe(MERQCashePinManager& cache) {
  removeCurrentVoucherIDCashe(cache, currentVoucher(cache));
}

void MERQCasheTimeManager::removeCurrentVoucherIDCashe(MERQCashePinManager& cache, const std::string& voucher) {
  cache.forgetVoucherPin(voucher);
}

}  // namespace mvs

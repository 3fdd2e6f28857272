#include "core/MERQCasheTimeManager.h"

#include <optional>
#include <vector>

#include "core/MERQCashePinManager.h"
#include "core/MERQCommonFunction.h"
#include "core/MERQRecordMapper.h"
#include "core/MERQSignManager.h"

namespace mvs {

namespace {

platform::UserDefaults& defaultsOf(MERQCashePinManager& cache) { return cache.environment().resolvedUserDefaults(); }

std::string currentVoucher(MERQCashePinManager& cache) { return cache.signManager().voucherId(); }

// An empty value removes the key, as storing nothing does.
std::optional<std::string> textOrNone(const std::string& value) {
  return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

std::string rememberUntil(MERQCashePinManager& cache, int64_t minutes) {
  return MERQCommonFunction::dayeStringAfterLocalDateForYear(cache.environment().resolvedClock(), 0, 0, 0, 0,
                                                            static_cast<int>(minutes), 0);
}

std::string dateKey(const std::string& voucher) {
  return MERQCasheTimeManager::recordKey(voucher, MERQCasheTimeManager::kCasheRememberPasswordDateKey);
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
  const int64_t minutes = cache.casheMinutes();
  // The voucher's records in one write, which the store puts on disk at once (its
  // synchronisation): another program holding the file holds this call up once, not per record.
  // Records of a PIN not remembered are removed below, so they are not written first.
  if (cache.rememberPin()) {
    defaultsOf(cache).setValues([date = rememberUntil(cache, minutes), dateKey = dateKey(voucher),
                                 labelKey = recordKey(voucher, kMERQCashRememberSelectTimeStrKey),
                                 label = textOrNone(cache.casheTimeString()),
                                 minutesKey = recordKey(voucher, kMERQCashRememberSelectTimeLongKey),
                                 time = textOrNone(cache.casheTime())](platform::UserDefaults::Transaction& t) {
      t.setString(dateKey, date);
      t.setString(labelKey, label);
      t.setString(minutesKey, time);
    });
  }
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
  // One write, as the records were written.
  defaultsOf(cache).setValues([keys = std::vector<std::string>{dateKey(voucher),
                                                               recordKey(voucher, kMERQCashRememberSelectTimeStrKey),
                                                               recordKey(voucher, kMERQCashRememberSelectTimeLongKey)}](
                                  platform::UserDefaults::Transaction& t) {
    for (const std::string& key : keys) t.removeObjectForKey(key);
  });
}

void MERQCasheTimeManager::setupCasheTime() { setupCasheTime(MERQCashePinManager::shared()); }

void MERQCasheTimeManager::setupCasheTime(MERQCashePinManager& cache) { setupCasheTime(cache, currentVoucher(cache)); }

void MERQCasheTimeManager::setupCasheTime(MERQCashePinManager& cache, const std::string& voucher) {
  platform::UserDefaults& defaults = defaultsOf(cache);
  const std::string minutes =
      defaults.stringForKey(recordKey(voucher, kMERQCashRememberSelectTimeLongKey)).value_or("");
  cache.setCasheTime(minutes);
  cache.setCasheTimeString(defaults.stringForKey(recordKey(voucher, kMERQCashRememberSelectTimeStrKey)).value_or(""));
  defaults.setString(dateKey(voucher), rememberUntil(cache, cache.casheMinutes()));
}

bool MERQCasheTimeManager::checkTimeCashe() { return checkTimeCashe(MERQCashePinManager::shared()); }

bool MERQCasheTimeManager::checkTimeCashe(MERQCashePinManager& cache) {
  return checkTimeCashe(cache, currentVoucher(cache));
}

bool MERQCasheTimeManager::checkTimeCashe(MERQCashePinManager& cache, const std::string& voucher) {
  auto date = defaultsOf(cache).stringForKey(dateKey(voucher));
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

#include "core/MERQCashePinManager.h"

#include <algorithm>
#include <chrono>

#include "core/MERQRecordMapper.h"
#include "core/MERQSignManager.h"
#include "core/secret_text_internal.h"

namespace mvs {

namespace {

// A century: far beyond any offered option, and short enough that the expiry timer's delay
// still fits a loop clock counting nanoseconds (a longer one wraps into the past and the timer
// would fire, and re-arm, without end).
constexpr int64_t kMaxMinutes = 100LL * 366 * 24 * 60;

std::vector<MERQCashePinManager::TimeOption> makeList(std::initializer_list<std::pair<const char*, const char*>> rows) {
  std::vector<MERQCashePinManager::TimeOption> out;
  for (const auto& [minutes, label] : rows) {
    out.push_back({{MERQCashePinManager::kMERQItemKey, label}, {MERQCashePinManager::kMERQTimeKey, minutes}});
  }
  return out;
}

}  // namespace

const std::vector<MERQCashePinManager::TimeOption>& MERQCashePinManager::productionTimeDatas() {
  static const auto list = makeList({{"30", "0.5小时"},
                                     {"60", "1小时"},
                                     {"90", "1.5小时"},
                                     {"120", "2小时"},
                                     {"150", "2.5小时"},
                                     {"180", "3小时"},
                                     {"210", "3.5小时"},
                                     {"240", "4小时"},
                                     {"270", "4.5小时"},
                                     {"300", "5小时"},
                                     {"360", "6小时"},
                                     {"420", "7小时"},
                                     {"480", "8小时"},
                                     {"540", "9小时"},
                                     {"600", "10小时"},
                                     {"660", "11小时"},
                                     {"720", "12小时"}});
  return list;
}

const std::vector<MERQCashePinManager::TimeOption>& MERQCashePinManager::testTimeDatas() {
  static const auto list = makeList({{"1", "1分钟"},
                                     {"2", "2分钟"},
                                     {"3", "3分钟"},
                                     {"4", "4分钟"},
                                     {"5", "5分钟"},
                                     {"6", "6分钟"},
                                     {"10", "10分钟"},
                                     {"15", "15分钟"},
                                     {"30", "30分钟"},
                                     {"60", "60分钟"},
                                     {"360", "6小时"},
                                     {"420", "7小时"},
                                     {"480", "8小时"},
                                     {"540", "9小时"},
                                     {"600", "10小时"},
                                     {"660", "11小时"},
                                     {"720", "12小时"}});
  return list;
}

MERQCashePinManager::MERQCashePinManager(MERQSignManager& signManager) : signManager_(signManager) {
  timeDatas_ = signManager.isPublicSite() ? productionTimeDatas() : testTimeDatas();
}

MERQCashePinManager::~MERQCashePinManager() {
  timer_.cancel();
  for (auto& [voucher, entry] : voucherIdsCasheDic_) core_internal::wipe(entry.pin);
  core_internal::wipe(cashePin_);
}

MERQCashePinManager& MERQCashePinManager::shared() {
  // Lives for the process and is never destroyed, so no exit-time teardown touches a main loop
  // the host may already have ended.
  static auto* instance = new MERQCashePinManager(MERQSignManager::shareInstance());
  return *instance;
}

const CoreEnvironment& MERQCashePinManager::environment() const { return signManager_.environment(); }

int64_t MERQCashePinManager::now() const { return environment().resolvedClock().nowMillis(); }

int64_t MERQCashePinManager::casheMinutes() const {
  return std::clamp<int64_t>(MERQRecordMapper::integerValueOfText(casheTime_), 0, kMaxMinutes);
}

void MERQCashePinManager::startTimer() {
  const platform::LoopRef loop = environment().resolvedMainLoop();
  // A timer set on a loop that has gone (or been replaced) went with it.
  if (hasCount_ && timer_.pendingOn(*loop)) return;
  timer_.cancel();
  hasCount_ = true;
  const int64_t t = now();
  int64_t deadline = t + casheMinutes() * 60'000;
  if (!voucherIdsCasheDic_.empty()) {
    deadline =
        std::min_element(voucherIdsCasheDic_.begin(), voucherIdsCasheDic_.end(), [](const auto& a, const auto& b) {
          return a.second.expiresAtMillis < b.second.expiresAtMillis;
        })->second.expiresAtMillis;
  }
  timer_.set(*loop, std::chrono::milliseconds(std::max<int64_t>(0, deadline - t)), [this] { onTimer(); });
}

void MERQCashePinManager::endTimer() {
  timer_.cancel();
  hasCount_ = false;
  if (!voucherIdsCasheDic_.empty()) startTimer();
}

void MERQCashePinManager::onTimer() {
  timer_.fired();
  hasCount_ = false;
  forgetExpired();
  const bool currentExpired = cashePinExpiresAt_ && now() >= *cashePinExpiresAt_;
  if (currentExpired || !containsVoucher(cashePinVoucher_)) removeCashePin();
  // PINs that have not expired yet keep a timer for the earliest of them.
  if (!voucherIdsCasheDic_.empty()) startTimer();
}

void MERQCashePinManager::forgetExpired() {
  const int64_t t = now();
  for (auto it = voucherIdsCasheDic_.begin(); it != voucherIdsCasheDic_.end();) {
    if (t >= it->second.expiresAtMillis) {
      core_internal::wipe(it->second.pin);
      it = voucherIdsCasheDic_.erase(it);
    } else {
      ++it;
    }
  }
}

void MERQCashePinManager::removeCashePin() {
  core_internal::wipe(cashePin_);
  cashePinExpiresAt_.reset();
  casheTime_.clear();
  casheTimeString_.clear();
}

std::string MERQCashePinManager::cashePin() {
  if (cashePinExpiresAt_ && now() >= *cashePinExpiresAt_) {
    core_internal::wipe(cashePin_);
    cashePinExpiresAt_.reset();
  }
  return cashePin_;
}

void MERQCashePinManager::setCashePin(const std::string& pin) {
  core_internal::wipe(cashePin_);
  cashePin_ = pin;
  cashePinVoucher_ = signManager_.voucherId();
  cashePinExpiresAt_.reset();
}

void MERQCashePinManager::storeVoucherPin(const std::string& voucherId, const std::string& pin,
                                          int64_t expiresAtMillis) {
  CashedPin& entry = voucherIdsCasheDic_[voucherId];
  core_internal::wipe(entry.pin);
  entry.pin = pin;
  entry.expiresAtMillis = expiresAtMillis;
}

std::optional<std::string> MERQCashePinManager::pinForVoucher(const std::string& voucherId) {
  auto it = voucherIdsCasheDic_.find(voucherId);
  if (it == voucherIdsCasheDic_.end()) return std::nullopt;
  if (now() >= it->second.expiresAtMillis) {
    core_internal::wipe(it->second.pin);
    voucherIdsCasheDic_.erase(it);
    return std::nullopt;
  }
  return it->second.pin;
}

void MERQCashePinManager::forgetVoucherPin(const std::string& voucherId) {
  auto it = voucherIdsCasheDic_.find(voucherId);
  if (it == voucherIdsCasheDic_.end()) return;
  core_internal::wipe(it->second.pin);
  voucherIdsCasheDic_.erase(it);
}

void MERQCashePinManager::loadCashePinForVoucher(const std::string& voucherId) {
  core_internal::wipe(cashePin_);
  cashePinExpiresAt_.reset();
  cashePinVoucher_ = voucherId;
  std::optional<std::string> pin = pinForVoucher(voucherId);
  if (!pin) return;
  cashePin_ = *pin;
  cashePinExpiresAt_ = voucherIdsCasheDic_.at(voucherId).expiresAtMillis;
  core_internal::wipe(*pin);
}

}  // namespace mvs

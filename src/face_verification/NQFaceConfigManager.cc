/*
 * Picks the face service's base URL once and keeps it in process-wide state guarded by one mutex.
 * A baseUrl call with nothing stored chooses between the origins given to setServiceOrigins; that
 * choice, or a value from setBaseUrl, then stays until replaced or cleared, so origins passed
 * later do not change it.
 */
#include "face_verification/NQFaceConfigManager.h"

#include <mutex>

#include "platform/host_info_list.h"
#include "platform/log.h"

namespace mvs {
namespace {

constexpr const char* kFaceConfigLogTag = "NQFaceConfig";

struct NQFaceConfigDataSet {
  std::mutex mutex;
  std::string baseUrl;
  std::string production;
  std::string test;
};

NQFaceConfigDataSet& dataSet() {
  static NQFaceConfigDataSet set;
  return set;
}

bool isHttps(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

}  // namespace

std::string NQFaceConfigManager::baseUrl() {
  auto& set = dataSet();
  std::lock_guard lock(set.mutex);
  if (!set.baseUrl.empty()) return set.baseUrl;
  set.baseUrl = platform::HostInfoList::shared().contains("NQFaceTestBaseUrl") ? set.test : set.production;
  // An empty test origin falls back to production. If both are empty nothing is cached, and the
  // next call chooses again.
  if (set.baseUrl.empty()) set.baseUrl = set.production;
  return set.baseUrl;
}

void NQFaceConfigManager::setBaseUrl(const std::string& url) {
  if (!isHttps(url)) {
    logWarn(kFaceConfigLogTag, "refused a face service URL that is not HTTPS");
    return;
  }
  std::string value = url.back() == '/' ? url : url + "/";
  auto& set = dataSet();
  std::lock_guard lock(set.mutex);
  if (value != set.baseUrl) set.baseUrl = std::move(value);
}

bool NQFaceConfigManager::setServiceOrigins(const std::string& production, const std::string& test) {
  if (!isHttps(production) || !isHttps(test)) {
    logWarn(kFaceConfigLogTag, "refused face service origins that are not HTTPS");
    return false;
  }
  auto& set = dataSet();
  std::lock_guard lock(set.mutex);
  set.production = production;
  set.test = test;
  return true;
}

void NQFaceConfigManager::resetStoredBaseUrl() {
  auto& set = dataSet();
  std::lock_guard lock(set.mutex);
  set.baseUrl.clear();
}

}  // namespace mvs

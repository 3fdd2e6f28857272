// The device information string and the choice of the service's base URL.

#include <gtest/gtest.h>

#include "face_verification/NQFaceConfigManager.h"
#include "face_verification/NQFaceDeviceInfoManager.h"
#include "face_verification/NQFaceEnvironment.h"
#include "platform/fixed_device_info.h"
#include "platform/fixed_reachability.h"
#include "platform/host_info_list.h"
#include "platform/log.h"

namespace mvs {
namespace {

using platform::NetworkKind;
using platform::RadioTechnology;

// Cellular with an unknown radio counts as no network, and a radio outside the listed ones falls
// to "3g". The whole string is compared, so the order of the fields and the empty "gp" are fixed
// too.
TEST(NQFaceDeviceInfoManager, StringCarriesEveryFieldInOrder) {
  platform::FixedDeviceInfo info;
  info.identifier = "6A1F0000-0000-4000-8000-00000000ABCD";
  info.version = "16.4";
  info.machineName = "iPhone14,2";
  struct Case {
    platform::NetworkStatus status;
    const char* st;
  } cases[] = {
      {{NetworkKind::NotReachable, RadioTechnology::Unknown}, "No wifi or cellular"},
      {{NetworkKind::Cellular, RadioTechnology::Unknown}, "No wifi or cellular"},
      {{NetworkKind::Cellular, RadioTechnology::Edge}, "2g"},
      {{NetworkKind::Cellular, RadioTechnology::Gprs}, "2g"},
      {{NetworkKind::Cellular, RadioTechnology::Other}, "3g"},
      {{NetworkKind::Cellular, RadioTechnology::Lte}, "4g"},
      {{NetworkKind::WiFi, RadioTechnology::Unknown}, "wifi"},
  };
  for (const auto& c : cases) {
    platform::FixedReachability reach(c.status);
    // The environment holds plain pointers to these locals, and the reachability object lives for
    // one round only, so it is set again each time and cleared after the loop.
    NQFaceEnvironment::shared() = {nullptr, nullptr, &info, &reach};
    EXPECT_EQ(NQFaceDeviceInfoManager::deviceInfoString(),
              std::string("di=6A1F0000-0000-4000-8000-00000000ABCD;dt=iOS;dv=16.4;dm=iPhone14,2;gp=;st=") + c.st +
                  ";wv=2.2.5");
  }
  NQFaceEnvironment::shared() = {};
}

TEST(NQFaceDeviceInfoManager, CurrentAddressFollowsPreferenceOrder) {
  platform::FixedDeviceInfo info;
  platform::FixedReachability reach;
  NQFaceEnvironment::shared() = {nullptr, nullptr, &info, &reach};
  EXPECT_EQ(NQFaceDeviceInfoManager::getIPAddresses(), std::nullopt);
  EXPECT_EQ(NQFaceDeviceInfoManager::deviceCurrentIP(true), "0.0.0.0");
  info.addresses = platform::InterfaceAddresses{
      {"en0/ipv4", "192.168.1.2"}, {"en0/ipv6", "fe80::1"}, {"pdp_ip0/ipv4", "10.0.0.1"}, {"lo/ipv4", "127.0.0.1"}};
  EXPECT_EQ(NQFaceDeviceInfoManager::deviceCurrentIP(true), "192.168.1.2");
  EXPECT_EQ(NQFaceDeviceInfoManager::deviceCurrentIP(false), "fe80::1");
  info.addresses = platform::InterfaceAddresses{{"lo/ipv4", "127.0.0.1"}};
  EXPECT_EQ(NQFaceDeviceInfoManager::deviceCurrentIP(false), "0.0.0.0");
  EXPECT_EQ(NQFaceDeviceInfoManager::deviceIDFA(), info.identifier);
  NQFaceEnvironment::shared() = {};
}

// The host's key list and the stored base URL are process-wide, so both are cleared before and
// after each test.
class NQFaceConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::HostInfoList::shared().clear();
    NQFaceConfigManager::resetStoredBaseUrl();
    ASSERT_TRUE(NQFaceConfigManager::setServiceOrigins("https://face.example.org", "https://face-test.example.org"));
  }
  void TearDown() override {
    platform::HostInfoList::shared().clear();
    NQFaceConfigManager::resetStoredBaseUrl();
  }
};

TEST_F(NQFaceConfig, HostKeyChoosesTheTestOriginWhateverItsValue) {
  EXPECT_EQ(NQFaceConfigManager::baseUrl(), "https://face.example.org");
  // The call above has already stored the normal origin, so without this reset the key set next
  // would have no effect.
  NQFaceConfigManager::resetStoredBaseUrl();
  // Only the presence of the key counts: even "NO" selects the test origin.
  platform::HostInfoList::shared().set("NQFaceTestBaseUrl", "NO");
  EXPECT_EQ(NQFaceConfigManager::baseUrl(), "https://face-test.example.org");
  // Chosen once: the key going away later changes nothing.
  platform::HostInfoList::shared().clear();
  EXPECT_EQ(NQFaceConfigManager::baseUrl(), "https://face-test.example.org");
}

// An accepted URL gains a trailing slash. Plain HTTP, another scheme, a bare scheme without a host
// and an empty string are each refused, and the previous URL stays in force.
TEST_F(NQFaceConfig, SetBaseUrlAppendsSlashAndRefusesPlainHttp) {
  NQFaceConfigManager::setBaseUrl("https://127.0.0.1:8443");
  EXPECT_EQ(NQFaceConfigManager::baseUrl(), "https://127.0.0.1:8443/");
  LogCapture log;
  for (const char* bad : {"http://127.0.0.1:8080", "ftp://x", "https://", ""}) {
    NQFaceConfigManager::setBaseUrl(bad);
    EXPECT_EQ(NQFaceConfigManager::baseUrl(), "https://127.0.0.1:8443/") << bad;
  }
  EXPECT_TRUE(log.contains("not HTTPS"));
  // One plain HTTP origin is enough to refuse the pair. The origins from SetUp remain, as the
  // lookup after the reset shows.
  EXPECT_FALSE(NQFaceConfigManager::setServiceOrigins("http://a", "https://b"));
  NQFaceConfigManager::resetStoredBaseUrl();
  EXPECT_EQ(NQFaceConfigManager::baseUrl(), "https://face.example.org");
}

}  // namespace
}  // namespace mvs

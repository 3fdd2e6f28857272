// Screen metrics computed once from the host, and the font names by system version.
#include <gtest/gtest.h>

#include "liveness/MERQ_FaceUtils.h"

namespace mvs {
namespace {

using FU = MERQ_FaceUtils;

struct Host {
  platform::ScreenMetrics screen;
  std::string version = "11.0";
  std::optional<double> inset;  // nullopt: no window yet

  FaceUtilsHost bind() {
    return {[this] { return screen; }, [this] { return version; }, [this] { return inset; }};
  }
};

class FaceUtils : public ::testing::Test {
 protected:
  void SetUp() override { FU::resetForTesting(); }
  void TearDown() override { FU::resetForTesting(); }
  Host host_;
};

TEST_F(FaceUtils, MetricsOfAScreenWithAHomeIndicator) {
  struct Case {
    const char* what;
    double w, h;
    std::string version;
    std::optional<double> inset;
    double topSafe, bottomSafe;
  };
  for (const Case& c : {Case{"portrait 375x812", 375, 812, "11.0", 34, 22, 34},
                        Case{"landscape at first use", 812, 375, "12.4.1", 21, 22, 34},
                        Case{"no inset", 375, 667, "11.0", 0, 0, 0},
                        Case{"older system", 375, 812, "10.3.3", 34, 0, 0}}) {
    SCOPED_TRACE(c.what);
    FU::resetForTesting();
    host_ = {{c.w, c.h}, c.version, c.inset};
    FU::setHost(host_.bind());
    EXPECT_EQ(FU::kScreenWidth(), 375);
    EXPECT_EQ(FU::kScreenHeight(), c.w == 375 ? c.h : c.w);
    EXPECT_EQ(FU::topSafeHeight(), c.topSafe);
    EXPECT_EQ(FU::bottomSafeHeight(), c.bottomSafe);
    EXPECT_EQ(FU::topBarHeight(), c.topSafe + 64);
    EXPECT_EQ(FU::isIphoneX(), c.bottomSafe > 0);
  }
}

TEST_F(FaceUtils, ValuesAreKeptFromTheirFirstUse) {
  host_ = {{375, 812}, "11.0", std::nullopt};  // no window yet
  FU::setHost(host_.bind());
  EXPECT_EQ(FU::bottomSafeHeight(), 0);
  EXPECT_EQ(FU::kScreenHeight(), 812);
  host_.inset = 34;  // the window arrives
  host_.screen = {812, 375};
  EXPECT_EQ(FU::bottomSafeHeight(), 0);  // for good
  EXPECT_EQ(FU::topSafeHeight(), 22);    // its own first use comes now
  EXPECT_TRUE(FU::isIphoneX());          // asked afresh
  EXPECT_EQ(FU::kScreenSize().width, 375);
}

TEST_F(FaceUtils, FontsByVersion) {
  FU::setHost(host_.bind());
  EXPECT_EQ(FU::mediumFont(17), (FaceUtilsFont{"PingFang-SC-Medium", 17}));
  EXPECT_EQ(FU::lightFont(12), (FaceUtilsFont{"PingFang-SC-Light", 12}));
  host_.version = "8.4";
  EXPECT_EQ(FU::mediumFont(17), (FaceUtilsFont{"HelveticaNeue-Medium", 17}));
  EXPECT_EQ(FU::lightFont(12), (FaceUtilsFont{"HelveticaNeue-Thin", 12}));
}

}  // namespace
}  // namespace mvs

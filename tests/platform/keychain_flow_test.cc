// Which flow a keychain call belongs to: a host's call starts one (also from inside another
// flow's callback), an entry it forwards to stays in it, a carried flow comes back where it is
// carried, and each flow has one prompt.

#include "platform/keychain_flow.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace mvs::platform {
namespace {

TEST(KeychainFlow, AHostCallIsAFlowOfItsOwnAndWhatItForwardsToStaysInIt) {
  EXPECT_EQ(KeychainFlow::current(), nullptr);
  std::shared_ptr<KeychainFlow> call;
  {
    const auto host = KeychainFlow::hostCall();
    call = KeychainFlow::current();
    ASSERT_NE(call, nullptr);
    {
      const auto forwarded = KeychainFlow::hostCall();
      EXPECT_EQ(KeychainFlow::current(), call);
    }
    EXPECT_EQ(KeychainFlow::currentOrNew(), call);
  }
  EXPECT_EQ(KeychainFlow::current(), nullptr);
  // A callback of that flow, in which the host makes another call.
  {
    const KeychainFlow::Scope carried(call);
    EXPECT_EQ(KeychainFlow::current(), call);
    {
      const auto host = KeychainFlow::hostCall();
      EXPECT_NE(KeychainFlow::current(), call);
    }
    EXPECT_EQ(KeychainFlow::current(), call);
  }
  EXPECT_NE(KeychainFlow::currentOrNew(), KeychainFlow::currentOrNew());
}

TEST(KeychainFlow, EachFlowHasOnePromptAndAThreadOnlyItsOwnCurrentFlow) {
  auto flow = std::make_shared<KeychainFlow>();
  const KeychainFlow::Scope scope(flow);
  EXPECT_FALSE(flow->prompted());
  EXPECT_TRUE(flow->takePrompt());
  EXPECT_FALSE(flow->takePrompt());
  EXPECT_TRUE(flow->prompted());
  std::shared_ptr<KeychainFlow> elsewhere = flow;
  std::thread([&] { elsewhere = KeychainFlow::current(); }).join();
  EXPECT_EQ(elsewhere, nullptr);
}

}  // namespace
}  // namespace mvs::platform

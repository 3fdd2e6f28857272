// Which flow a keychain call belongs to: a host's call starts one (also from inside another
// flow's callback), an entry it forwards to stays in it, a carried flow comes back where it is
// carried, and each flow has one prompt.

#include "platform/keychain_flow.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/manual_loop.h"
#include "platform/thread_loop.h"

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

// What a flow leaves for later on a loop is still that flow's: a task posted or a timer set inside
// it runs in it, on every kind of loop, and one posted outside every flow runs outside.
TEST(KeychainFlow, ALoopRunsEachTaskInTheFlowItWasPostedIn) {
  struct Row {
    std::string name;
    // Runs `post` on a loop of the row's kind, then runs that loop until `done`.
    std::function<void(const std::function<void(MainLoop&)>& post, const std::function<bool()>& done)> on;
  };
  const std::vector<Row> rows = {
      {"manual loop",
       [](auto& post, auto& done) {
         ManualLoop loop;
         post(loop);
         loop.advance(Duration(10));
         EXPECT_TRUE(done());
       }},
      {"thread loop",
       [](auto& post, auto& done) {
         ThreadLoop loop;
         post(loop);
         EXPECT_TRUE(loop.runUntil(done, std::chrono::seconds(10)));
       }},
      {"a loop reached through another's link",
       [](auto& post, auto& done) {
         ManualLoop loop;
         LinkedLoop linked(loop.link());
         post(linked);
         loop.advance(Duration(10));
         EXPECT_TRUE(done());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto flow = std::make_shared<KeychainFlow>();
    std::vector<std::shared_ptr<KeychainFlow>> posted, timed, outside;
    std::mutex mutex;
    auto seen = [&](std::vector<std::shared_ptr<KeychainFlow>>& into) {
      return [&] {
        std::lock_guard lock(mutex);
        into.push_back(KeychainFlow::current());
      };
    };
    row.on(
        [&](MainLoop& loop) {
          {
            const KeychainFlow::Scope scope(flow);
            loop.post(seen(posted));
            loop.postAfter(Duration(5), seen(timed));
          }
          loop.post(seen(outside));
        },
        [&] {
          std::lock_guard lock(mutex);
          return posted.size() == 1 && timed.size() == 1 && outside.size() == 1;
        });
    std::lock_guard lock(mutex);
    EXPECT_EQ(posted, std::vector<std::shared_ptr<KeychainFlow>>{flow});
    EXPECT_EQ(timed, std::vector<std::shared_ptr<KeychainFlow>>{flow});
    EXPECT_EQ(outside, std::vector<std::shared_ptr<KeychainFlow>>{nullptr});
  }
}

}  // namespace
}  // namespace mvs::platform

/*
 * Checks that copies of a Responder deliver one outcome between them: the first answer given, or a
 * rejection with kCommandDroppedText when the last copy goes unanswered.
 */
#include "shell/shell.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessaline {
namespace {

struct Delivered {
  std::vector<Result<Json>> outcomes;
};

// The callback holds d by reference, so d must outlive each copy of the responder; the tests
// declare it outside the block that holds them.
Responder recording(Delivered& d) {
  return Responder([&d](Result<Json> r) { d.outcomes.push_back(std::move(r)); });
}

TEST(ResponderTest, FirstAnswerWinsAcrossCopies) {
  Delivered d;
  {
    Responder a = recording(d);
    Responder b = a;
    b.resolve(Json{{"ok", true}});
    a.reject("late");
    b.resolve(3);
    EXPECT_TRUE(a.answered());
  }
  // The answered responder must not add a "dropped" rejection when it goes.
  ASSERT_EQ(d.outcomes.size(), 1u);
  ASSERT_TRUE(d.outcomes[0].ok());
  EXPECT_EQ(d.outcomes[0].value(), (Json{{"ok", true}}));
}

TEST(ResponderTest, LastCopyGoneWithoutAnswerRejects) {
  Delivered d;
  {
    Responder a = recording(d);
    { Responder kept = a; }
    EXPECT_TRUE(d.outcomes.empty()) << "a copy is still alive";
  }
  ASSERT_EQ(d.outcomes.size(), 1u);
  ASSERT_FALSE(d.outcomes[0].ok());
  EXPECT_EQ(d.outcomes[0].error(), kCommandDroppedText);
}

TEST(ResponderTest, RacingAnswersDeliverExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> count{0};
    {
      Responder r([&](Result<Json>) { ++count; });
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; ++i) {
        // Each thread gets its own copy of r. With i from 0 to 3, threads 1 and 3 resolve while 0
        // and 2 reject, so both kinds of answer compete.
        threads.emplace_back([r, i] {
          if (i % 2) r.resolve(i); else r.reject("no");
        });
      }
      for (auto& t : threads) t.join();
    }
    ASSERT_EQ(count.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace tessaline

// The pacing of volatile results by audio time.
#include <gtest/gtest.h>

#include "caption_engine/logic/volatile_throttle.h"

namespace quorvel {
namespace {

TEST(VolatileThrottle, SlowModeSpacesByAudioTimeAndResetsOnFinal) {
  VolatileThrottle slow(false, 4000);
  EXPECT_TRUE(slow.admit(1600));
  EXPECT_FALSE(slow.admit(3200));
  EXPECT_FALSE(slow.admit(5599));
  EXPECT_TRUE(slow.admit(5600));
  slow.noteFinal();
  EXPECT_TRUE(slow.admit(5700));

  VolatileThrottle fast(true, 4000);
  EXPECT_TRUE(fast.admit(1600));
  EXPECT_TRUE(fast.admit(1700));
}

}  // namespace
}  // namespace quorvel

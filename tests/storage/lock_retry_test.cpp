// The bounded lock retry over a scripted single-try primitive, in virtual
// time: how many tries it makes, how often it sleeps, and when it gives up.
#include <gtest/gtest.h>

#include <climits>

#include "storage/storage.h"
#include "test_support/fault_ops.h"

namespace {

// The scripted primitive: fails until try number `succeedOn` (never when 0);
// the first try may take virtual time of its own.
struct Script {
  int32_t succeedOn = 0;
  uint32_t firstTryMs = 0;
  int32_t tries = 0;
};
Script script;

int32_t ScriptedTry(FileHandle, uint32_t, uint32_t) {
  ++script.tries;
  if (script.tries == 1) AdvanceVirtualClock(script.firstTryMs);
  return script.succeedOn != 0 && script.tries >= script.succeedOn ? kOpsSuccess : kOpsFailure;
}

struct RetryCase {
  const char* what;
  int32_t attempts;
  int32_t delayMs;
  int32_t limitMs;
  int32_t succeedOn;     // 0: never
  uint32_t clockStart;   // virtual clock before the call
  uint32_t firstTryMs;   // virtual time the first try takes
  int32_t result;
  int32_t tries;
  int32_t sleeps;
};

class LockRetryTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(LockRetryTest, TriesSleepsAndGivesUpAsBounded) {
  const RetryCase& c = GetParam();
  FaultOpsGuard faults;
  UseVirtualTime();
  AdvanceVirtualClock(c.clockStart);
  script = Script();
  script.succeedOn = c.succeedOn;
  script.firstTryMs = c.firstTryMs;
  lastPlatformError = 777;
  EXPECT_EQ(LockWithRetry(ScriptedTry, 3, 0, 1, c.attempts, c.delayMs, c.limitMs), c.result);
  EXPECT_EQ(script.tries, c.tries);
  EXPECT_EQ(CallCount(OpsSlot::sleep), c.sleeps);
  EXPECT_EQ(VirtualSleptMs(), int64_t{c.sleeps} * (c.delayMs > 0 ? c.delayMs : 0));
  EXPECT_EQ(lastPlatformError, 777);  // giving up records nothing
}

const RetryCase kRetryCases[] = {
    // what, attempts, delay, limit, succeedOn, clockStart, firstTry, result, tries, sleeps
    {"first_try_wins", 25, 50, 10000, 1, 0, 0, 1, 1, 0},
    {"one_attempt_never_sleeps", 1, 50, 10000, 0, 0, 0, -1, 1, 0},
    {"zero_attempts_still_try_once", 0, 50, 10000, 0, 0, 0, -1, 1, 0},
    {"negative_attempts_try_once", -3, 50, 10000, 0, 0, 0, -1, 1, 0},
    {"most_negative_attempts_try_once", INT_MIN, 50, 10000, 0, 0, 0, -1, 1, 0},
    {"engine_values_give_up_after_25_tries", 25, 50, 10000, 0, 0, 0, -1, 25, 24},
    {"freed_on_the_third_try", 25, 50, 10000, 3, 0, 0, 1, 3, 2},
    {"freed_on_the_last_try", 25, 50, 10000, 25, 0, 0, 1, 25, 24},
    {"two_attempts", 2, 50, 10000, 0, 0, 0, -1, 2, 1},
    // 100 ms per retry: after the third retry 300 > 250, so it stops there.
    {"time_limit_stops_early", 25, 100, 250, 0, 0, 0, -1, 4, 3},
    // An elapsed time equal to the limit goes on (strict comparison).
    {"elapsed_equal_to_limit_goes_on", 25, 100, 300, 0, 0, 0, -1, 5, 4},
    // The limit is tested only after a failed retry: a retry that succeeds
    // past the limit still takes the lock.
    {"success_after_the_limit_counts", 25, 100, 250, 4, 0, 0, 1, 4, 3},
    // The clock starts after the first try, so a slow first try costs nothing.
    {"slow_first_try_not_counted", 25, 100, 250, 0, 0, 5000, -1, 4, 3},
    // A clock wrapping round 2^32 during the retries.
    {"clock_wraps", 25, 100, 250, 0, 0xFFFFFF00u, 0, -1, 4, 3},
    {"negative_limit_stops_after_one_retry", 25, 50, -1, 0, 0, 0, -1, 2, 1},
    // Zero delay: the clock never moves on, so every attempt is used.
    {"zero_delay_uses_every_attempt", 10, 0, 0, 0, 0, 0, -1, 10, 9},
};

INSTANTIATE_TEST_SUITE_P(Cases, LockRetryTest, ::testing::ValuesIn(kRetryCases),
                         [](const ::testing::TestParamInfo<RetryCase>& info) {
                           return std::string(info.param.what);
                         });

}  // namespace

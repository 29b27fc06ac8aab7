#include "platform/Check.h"

#include <gtest/gtest.h>

#include <string>

namespace zindle {
namespace {

TEST(CheckTest, AFailedCheckSaysWhatAndStops) {
    EXPECT_DEATH(FailCheck("pool map", "a unit names another pool"),
                 "^Zindle check failed: pool map: a unit names another pool\n");
    // A message longer than the check's own buffer is cut short, not overrun.
    const std::string longProblem(4000, 'x');
    EXPECT_DEATH(FailCheck("heap", longProblem.c_str()), "^Zindle check failed: heap: x+");
}

TEST(CheckTest, TheConditionIsEvaluatedOnlyWhereChecksAreOn) {
    int evaluated = 0;
    ZINDLE_DCHECK(++evaluated > 0, "test", "never fails");
    EXPECT_EQ(evaluated, kDebugChecks ? 1 : 0);
    if constexpr (kDebugChecks) {
        EXPECT_DEATH(ZINDLE_DCHECK(evaluated == 0, "test", "fails"), "test: fails");
    }
}

}  // namespace
}  // namespace zindle

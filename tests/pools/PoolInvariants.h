// Checks of each pool kind's bookkeeping against itself, for the pool tests.
#pragma once

#include <gtest/gtest.h>

#include "pools/PoolChecks.h"

namespace zindle::testing {

// The library's own checks, as assertions.
inline ::testing::AssertionResult Sound(const char* problem) {
    if (problem != nullptr)
        return ::testing::AssertionFailure() << problem;
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult FixedPoolIsSound(const FixedSizePool& pool) {
    return Sound(FixedPoolProblem(pool));
}

inline ::testing::AssertionResult VariablePoolIsSound(const VariableSizePool& pool) {
    return Sound(VariablePoolProblem(pool));
}

}  // namespace zindle::testing

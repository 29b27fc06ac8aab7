#include "methods/MethodTable.h"

#include <gtest/gtest.h>

namespace zindle {
namespace {

// The launcher writes a method's environment value from its option, and the preload reads the
// method back from that value: each name must lead back to its own row, and only the exact name.
TEST(MethodTableTest, EveryNameLeadsBackToItsRowAndNearMissesToNone) {
    for (const MethodRow& row : kMethodTable) {
        EXPECT_EQ(FindMethodByName(&MethodRow::optionName, row.optionName), &row);
        EXPECT_EQ(FindMethodByName(&MethodRow::environmentName, row.environmentName), &row);
        EXPECT_EQ(FindMethod(row.number), &row);
        EXPECT_EQ(MethodFromSetting(row.number), row.number);
    }
    for (const char* name : {"", "cus", "customs", "Custom", "CRT", "private "})
        EXPECT_EQ(FindMethodByName(&MethodRow::optionName, name), nullptr) << '"' << name << '"';
    EXPECT_EQ(FindMethod(static_cast<AllocationMethod>(kMethodCount)), nullptr);
    EXPECT_EQ(FindMethod(-1), nullptr);
}

}  // namespace
}  // namespace zindle

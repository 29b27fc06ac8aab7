// The allocation methods, one row each: the number that the AllocationMode setting and the
// statistics carry, whether the method serves from pools (its log lines carry the pool field
// and the report shows the pools' figures), whether it keeps records of its live blocks (so
// that it can tell whose an address is), and the names the method goes by in the report, on
// zindle-run's command line and in the environment that the launcher hands the preload. Everything
// that turns a method's number into a name, or a name into a number, reads this table; the core
// builds each method's allocator from the same rows. Header only, so that the launcher reads it
// without linking the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "zindle/zindle.h"

namespace zindle {

using AllocationMethod = std::int32_t;

// X(number, identifier, allocator class, pooled, tells its blocks, cut at steps, report name,
// launcher option, environment value). Rows in the order of their numbers, from 0. Cut at
// steps: the method's blocks are whole steps of its alignment with nothing of the method's
// own after them (the private heap's small classes), so a request rounded up to a step
// costs nothing more.
#define ZINDLE_ALLOCATION_METHODS(X)                                                      \
    X(0, CrtHeap, CrtHeapAllocator, false, false, false, "CRT Heap", "crt", "crt")        \
    X(1, PrivateHeap, PrivateHeapAllocator, false, true, true, "Private Heap", "private", \
      "private")                                                                          \
    X(2, Custom, PoolAllocator, true, true, false, "Custom", "custom", "custom")

#define ZINDLE_METHOD_CONSTANT(number, identifier, ...) \
    inline constexpr AllocationMethod kMethod##identifier = number;
ZINDLE_ALLOCATION_METHODS(ZINDLE_METHOD_CONSTANT)
#undef ZINDLE_METHOD_CONSTANT

struct MethodRow {
    AllocationMethod number;
    bool pooled;
    bool tellsItsBlocks;
    bool cutAtSteps;
    const char* reportName;       // the report's "Global Memory Method" line
    const char* optionName;       // zindle-run --method
    const char* environmentName;  // the value of ZINDLE_METHOD
};

#define ZINDLE_METHOD_ROW(number, identifier, allocator, pooled, tellsItsBlocks, spareBytes, \
                          report, option, environment)                                       \
    MethodRow{number, pooled, tellsItsBlocks, spareBytes, report, option, environment},
inline constexpr MethodRow kMethodTable[] = {ZINDLE_ALLOCATION_METHODS(ZINDLE_METHOD_ROW)};
#undef ZINDLE_METHOD_ROW

inline constexpr std::size_t kMethodCount = std::size(kMethodTable);
// The method of every AllocationMode value that names none, negative ones included.
inline constexpr AllocationMethod kDefaultMethod = kMethodCustom;

constexpr bool RowsFollowTheirNumbers() {
    for (std::size_t i = 0; i < kMethodCount; ++i) {
        if (kMethodTable[i].number != static_cast<AllocationMethod>(i))
            return false;
    }
    return true;
}
static_assert(RowsFollowTheirNumbers(), "each method's row sits at its number");
static_assert(kMethodCrtHeap == ZINDLE_METHOD_CRT_HEAP &&
                  kMethodPrivateHeap == ZINDLE_METHOD_PRIVATE_HEAP &&
                  kMethodCustom == ZINDLE_METHOD_CUSTOM,
              "the public header's method numbers are the table's");

// The row of `method`, or null when no method has that number.
constexpr const MethodRow* FindMethod(AllocationMethod method) {
    return method >= 0 && static_cast<std::size_t>(method) < kMethodCount ? &kMethodTable[method]
                                                                          : nullptr;
}

// The method that an AllocationMode setting selects.
constexpr AllocationMethod MethodFromSetting(std::int32_t mode) {
    return FindMethod(mode) != nullptr ? mode : kDefaultMethod;
}

// The row whose name in `column` is `name` (compared exactly), or null.
constexpr const MethodRow* FindMethodByName(const char* MethodRow::*column, const char* name) {
    for (const MethodRow& row : kMethodTable) {
        const char* known = row.*column;
        std::size_t i = 0;
        while (known[i] != '\0' && known[i] == name[i])
            ++i;
        if (known[i] == name[i])
            return &row;
    }
    return nullptr;
}

}  // namespace zindle

// The helpers' host: a program linked against the library that runs one scenario through the
// inline C helpers and the C++ header, printing what it found for HelpersTest to check.
#pragma once

#include <cstdint>

namespace zindle::helpers {

// Prints "FAIL <what>" when `ok` is false; the host then exits with status 1.
void Expect(bool ok, const char* what, long long detail = 0);

// The allocation method the library was loaded with (the interface object's setting).
std::int32_t LoadedMethod();

// Scenarios, each printing its own lines.
void RunHelperCases();
void RunDamagedBlocks();
void RunContainerWorkload();
// Names contexts 70 and 72 through zindle_name_context, allocates in 70 to 72, shows the report.
void RunContextNames();
// The position a plain `new` of a C++20 translation unit logs; prints "new-position LINE".
void RunNewPosition();

}  // namespace zindle::helpers

extern "C" {
// The C helpers driven from C (CHelpers.c): 0 when every check held, else the failed check.
int ZindleCHelperRoundTrip(void);
}

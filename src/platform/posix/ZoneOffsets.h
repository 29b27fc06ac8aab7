// The local time zone's offsets from UTC, taken from the C library ahead of time.
//
// The C library converts to local time under its time-zone lock, and tzset holds that lock
// while it allocates; under the preload that allocation writes a log line, so a log line that
// asked the C library for the local time would wait for ever. The offsets in force now and at
// every change over the coming year are taken once, where no caller can hold that lock (the
// preload's and the library's start-up, or the first local time asked for); from then on the
// local time is the clock plus the offset the table gives for that moment, looked up without a
// call into the C library. A change of the zone itself while the program runs (TZ set anew) is
// not followed.
#pragma once

#include <cstdint>

namespace zindle::platform::posix {

// Takes the table if it has not been taken yet; any thread, any number of times.
void TakeZoneOffsets();
// The offset in seconds east of UTC in force at `seconds` since 1970 (the table is taken
// first if need be).
std::int32_t ZoneOffsetAt(std::int64_t seconds);
// Takes the table again, for tests that change TZ. Not safe with other threads asking.
void RetakeZoneOffsetsForTesting();

}  // namespace zindle::platform::posix

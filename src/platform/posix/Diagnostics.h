// Where the messages for the debugger and the reports that fall back to standard error are
// written on POSIX.
//
// A library linked into its host writes them to descriptor 2 as it finds it. A preload sits
// under a program that may close descriptor 2 (coreutils do so at exit) or start with it
// closed and open a file of its own there; it keeps a copy of descriptor 2 taken at start,
// high above the standard ones and close-on-exec, and writes only into that copy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zindle::platform::posix {

// Takes the copy of descriptor 2, if descriptor 2 is open now; with it closed, messages are
// dropped from then on rather than written into whatever file later gets that number.
// Called once, before any thread or message; again in a new program image.
void KeepOwnStandardError();

// The lowest number for a descriptor of the library's own (the copy of descriptor 2, the log):
// high, out of the way of the numbers a program expects its own files to get.
int HighDescriptorFloor();

// Writes all of `text` to the diagnostics descriptor; false when there is none or it failed.
bool WriteDiagnostics(const char* text, std::size_t length);

// The descriptor a child process should get as its standard error, or -1 for none.
int DiagnosticsDescriptor();

// How many debugger messages were sent: every one tells of a fault the library found.
std::uint64_t DebugMessagesSent();

}  // namespace zindle::platform::posix

// Where the messages for the debugger and the reports that fall back to standard error are
// written on POSIX.
//
// A library linked into its host writes them to descriptor 2 as it finds it. A preload sits
// under a program that may close descriptor 2 (coreutils do so at exit) or start with it
// closed and open a file of its own there. It notes which file descriptor 2 is at start and
// writes only into that file: into descriptor 2 while it is still that file, and into a copy
// of it taken at the moment the program lets descriptor 2 go. Holding no copy until then
// keeps the program's descriptors exactly what they would be without the preload (programs
// and their tests list them).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zindle::platform::posix {

// Notes the file on descriptor 2, if descriptor 2 is open now; with it closed, messages are
// dropped from then on rather than written into whatever file later gets that number.
// Called once, before any thread or message; again in a new program image.
void WatchStandardError();

// Called just before the program closes or replaces descriptor 2: takes the copy (high
// above the standard descriptors, close-on-exec) if descriptor 2 is still the noted file.
void KeepStandardErrorCopy();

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

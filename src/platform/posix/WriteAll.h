// Writing a whole buffer to a descriptor on POSIX, for the log, the messages and the reports.
#pragma once

#include <cstddef>

namespace zindle::platform::posix {

// Writes `data` to `fd` until all of it is written, through interrupted calls and, on a
// non-blocking descriptor inherited from the host, by waiting until it drains. Answers how
// many bytes were written: `length` unless a write failed or the reader went away.
std::size_t WriteAll(int fd, const void* data, std::size_t length);

}  // namespace zindle::platform::posix

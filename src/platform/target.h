// What differs between the systems, as data: each system fills in its record once, in its own
// folder (win32/System.h, linux/System.h), and this header picks the record of the system the
// build is for. The logic reads these constants; nothing else tests which system it runs on.
#pragma once

#if defined(_WIN32)
#include "platform/win32/System.h"
#elif defined(__linux__)
#include "platform/linux/System.h"
#else
#error "the platform seam is written for Windows and Linux"
#endif

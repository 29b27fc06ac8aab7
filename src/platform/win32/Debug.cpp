// Debugger output goes to the debugger, one message per call.
#include "platform/native.h"
#include "platform/win32/Win32.h"

namespace zindle::platform::native {

void DebugOutput(const char* text) {
    if (text != nullptr)
        OutputDebugStringA(text);
}

}  // namespace zindle::platform::native

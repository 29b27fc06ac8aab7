// Saving the report from its window: the save dialog, then the file, with a message when the
// file cannot be created.
#pragma once

#include <string>

#include "platform/win32/Win32.h"

namespace zindle::platform::native {

// Asks for a path (the common save dialog, owned by `owner`) and writes `text` there whole.
// Cancelling the dialog does nothing; a file that cannot be created or written is reported
// in a message box, and the caller's window stays open either way.
void SaveReportInteractively(HWND owner, const std::string& text);

enum class SaveResult { Saved, NotCreated, NotWritten };

// Creates (or replaces) the file at `path` and writes `text` whole, byte for byte.
SaveResult WriteReportFile(const char* path, const std::string& text);

}  // namespace zindle::platform::native

// The growable text behind MemoryLog::LineText.
//
// LineText must stay one plain pointer (it is part of the interface object), so the buffer's
// capacity is kept in a small header just in front of the characters, as string classes of
// this kind do. A buffer always holds a NUL-terminated text; a new one holds "".
#pragma once

#include <cstdarg>
#include <cstddef>

namespace zindle::line_buffer {

// A new buffer holding "", or null when no memory could be had.
char* Create();
// Frees a buffer from Create (null is fine).
void Destroy(char* text);
// Formats into the buffer, growing it as needed (the buffer may move). Answers the length of
// the text without the NUL, or -1 when it could not be formatted; the buffer then holds "".
long long FormatV(char*& text, const char* format, std::va_list arguments);

}  // namespace zindle::line_buffer

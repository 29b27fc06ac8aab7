// Builds one log line in the log's fixed line buffer and writes it to the file, handing the
// buffer to the file whenever it fills: a line of any length is written without taking memory.
//
// The formats are the library's own texts and are written as they are; the texts that reach
// a line through "%s" (callers' file names and log texts, the context names) are written with
// their control characters escaped ("\r", "\n", "\t", "\x01"), so that no caller's text can
// end a line or start one of its own. A text without control characters is written exactly as
// the same conversion of printf writes it.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "platform/platform.h"
#include "support/Text.h"

namespace zindle {

class LineWriter {
  public:
    // `capacity` counts the NUL that Finish puts after the line's last part.
    LineWriter(char* buffer, std::size_t capacity, platform::FileHandle file)
        : buffer_(buffer), capacity_(capacity - 1), file_(file) {}
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void Format(const char* format, ...) ZINDLE_PRINTF(2, 3);
    void FormatV(const char* format, std::va_list arguments);
    // Writes what is still in the buffer; false when any write of the line failed.
    bool Finish();

    // The width of a length modifier in a conversion of the library's formats.
    enum class Width { Int, Long, LongLong, Pointer };

  private:
    void Put(char c);
    void PutRaw(const char* text, std::size_t length);
    // One "%s" conversion: at most `precision` characters of `text` (all when negative),
    // escaped, padded with blanks to `width` on the side the flags say.
    void PutText(const char* text, int width, int precision, bool leftJustified);
    void PutNumber(const char* spec, std::size_t length, char conversion, Width size,
                   std::va_list& args);
    void Drain();

    char* buffer_;
    std::size_t capacity_;
    platform::FileHandle file_;
    std::size_t used_ = 0;
    bool failed_ = false;
};

}  // namespace zindle

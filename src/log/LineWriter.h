// Builds one log line in the log's fixed line buffer and writes it to the file, handing the
// buffer to the file whenever it fills: a line of any length is written without taking memory.
// The buffer may be a batch that already holds earlier lines: they go out with this line's
// first part when the buffer fills, and Keep leaves the finished line in the batch unwritten.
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
    // `capacity` counts the NUL that Finish puts after the line's last part; the first `held`
    // bytes of the buffer are earlier lines, written before this one.
    LineWriter(char* buffer, std::size_t capacity, platform::FileHandle file, std::size_t held = 0)
        : buffer_(buffer), capacity_(capacity - 1), file_(file), used_(held) {}
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void Format(const char* format, ...) ZINDLE_PRINTF(2, 3);
    void FormatV(const char* format, std::va_list arguments);
    // Writes what is still in the buffer; false when any write of the line failed.
    bool Finish();
    // Ends the line without writing it; answers the bytes the buffer holds now, earlier lines
    // included (fewer when the buffer filled and went to the file on the way).
    std::size_t Keep() const { return used_; }

    // The width of a length modifier in a conversion of the library's formats.
    enum class Width { Int, Long, LongLong, Pointer };

  private:
    void Put(char c);
    void PutRaw(const char* text, std::size_t length);
    // One "%s" conversion: at most `precision` characters of `text` (all when negative),
    // escaped, padded with blanks to `width` on the side the flags say.
    void PutText(const char* text, int width, int precision, bool leftJustified);
    bool PutInteger(char conversion, Width size, int width, bool leftJustified, bool zeroPadded,
                    std::va_list& args);
    void PutNumber(const char* spec, std::size_t length, char conversion, Width size,
                   std::va_list& args);
    void Drain();

    char* buffer_;
    std::size_t capacity_;
    platform::FileHandle file_;
    std::size_t used_;
    bool failed_ = false;
};

}  // namespace zindle

/*
 * Cuts a byte stream into lines. A line that lies whole within a block is handed out as a view
 * into that block, without a copy; one that crosses a block's end is gathered in carry_ first.
 * Either way the handler must use or copy the view before it returns, because the next read or
 * line reuses the storage.
 */
#include "LogReader.h"

#include <cerrno>
#include <cstring>

#include "LogInput.h"

namespace zindle::logtool {

// With a block of 0 bytes fread would return 0 at once and every file would look empty, so small
// sizes are raised to 64.
LogReader::LogReader(size_t blockSize) : block_(blockSize < 64 ? 64 : blockSize) {}

bool LogReader::Read(const std::string& path, const LineHandler& handler, std::string& error) {
    bytesRead_ = 0;
    carry_.clear();
    LogInput input(path, error);
    if (input.Stream() == nullptr)
        return false;
    const bool complete = ReadStream(input.Stream(), handler);
    if (!complete)
        error = input.ReadFailure(errno);
    return complete;
}

bool LogReader::ReadStream(std::FILE* stream, const LineHandler& handler) {
    uint64_t lineNumber = 0;
    for (;;) {
        const size_t count = std::fread(block_.data(), 1, block_.size(), stream);
        if (count == 0)
            break;
        bytesRead_ += count;
        const char* cursor = block_.data();
        const char* const end = cursor + count;
        while (cursor < end) {
            const char* newline = static_cast<const char*>(
                std::memchr(cursor, '\n', static_cast<size_t>(end - cursor)));
            if (newline == nullptr) {
                carry_.append(cursor, end);
                break;
            }
            if (carry_.empty()) {
                handler(std::string_view(cursor, static_cast<size_t>(newline - cursor)),
                        ++lineNumber, true);
            } else {
                carry_.append(cursor, newline);
                handler(carry_, ++lineNumber, true);
                carry_.clear();
            }
            cursor = newline + 1;
        }
    }
    const bool failed = std::ferror(stream) != 0;
    // Whatever is left had no LF, either at the end of the input or where a read failed, and is
    // still delivered.
    if (!carry_.empty()) {
        handler(carry_, ++lineNumber, false);
        carry_.clear();
    }
    return !failed;
}

}  // namespace zindle::logtool

/*
 * Turns a path into a stdio stream, which the caller must test for null before reading, and words
 * the messages for failed opens and reads.
 */
#include "LogInput.h"

#include <cerrno>
#include <cstring>

namespace zindle::logtool {

LogInput::LogInput(const std::string& path, std::string& error)
    : path_(path), standardInput_(path == "-") {
    stream_ = standardInput_ ? stdin : std::fopen(path.c_str(), "rb");
    if (stream_ == nullptr) {
        error = path + ": " + std::strerror(errno);
        return;
    }
    std::setvbuf(stream_, nullptr, _IONBF, 0);
}

LogInput::~LogInput() {
    // Standard input belongs to the process, so it is left open.
    if (stream_ != nullptr && !standardInput_)
        std::fclose(stream_);
}

std::string LogInput::ReadFailure(int errorNumber) const {
    return path_ + ": read failed: " + std::strerror(errorNumber);
}

}  // namespace zindle::logtool

// The log a reader reads: the file at a path, or standard input for "-", opened unbuffered
// (the readers read in large blocks of their own, which a stream buffer would only copy again)
// and closed when the input goes out of scope.
#pragma once

#include <cstdio>
#include <string>

namespace zindle::logtool {

class LogInput {
  public:
    // Opens `path`; when it cannot, Stream() is null and `error` says why.
    LogInput(const std::string& path, std::string& error);
    ~LogInput();
    LogInput(const LogInput&) = delete;
    LogInput& operator=(const LogInput&) = delete;

    std::FILE* Stream() const { return stream_; }
    // The message of a read that failed with `errorNumber`.
    std::string ReadFailure(int errorNumber) const;

  private:
    const std::string& path_;
    std::FILE* stream_ = nullptr;
    bool standardInput_ = false;
};

}  // namespace zindle::logtool

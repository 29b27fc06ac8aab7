/*
 * Gives tests their temporary folders, whole-file reading and writing in binary mode, so that line
 * ends such as CR LF come through unchanged, and the way to the built binaries.
 */
#include "support/TestSupport.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace zindle::testing {

TemporaryFolder::TemporaryFolder() {
    std::random_device random;
    for (;;) {
        // create_directory returns false when the name is taken, which leads to another draw;
        // other errors throw and so end the loop.
        path_ = std::filesystem::temp_directory_path() /
                ("zindle-test-" + std::to_string(random()) + std::to_string(random()));
        if (std::filesystem::create_directory(path_))
            break;
    }
}

TemporaryFolder::~TemporaryFolder() {
    // A destructor must not throw, so a failed removal is ignored.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteWholeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::size_t CopyExecutablePath(const std::string& path, char* buffer, std::size_t capacity) {
    // Five characters need a capacity of 6. With 5 the answer is 5 and the buffer stays untouched;
    // a path that fits always answers less than the capacity.
    if (path.size() >= capacity)
        return capacity;
    path.copy(buffer, path.size());
    buffer[path.size()] = '\0';
    return path.size();
}

std::filesystem::path BinaryFolder() {
    const char* folder = std::getenv("ZINDLE_BIN_DIR");
    if (folder != nullptr)
        return folder;
    // Test binaries are built into the same folder as the library.
    std::error_code error;
    // Where this link cannot be read, the current folder is the last resort.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::current_path() : self.parent_path();
}

}  // namespace zindle::testing

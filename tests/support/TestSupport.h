// Small helpers shared by the test suites.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace zindle::testing {

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class TemporaryFolder {
  public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadWholeFile(const std::filesystem::path& path);
void WriteWholeFile(const std::filesystem::path& path, const std::string& content);

// Copies `path` into `buffer` as the host-executable query answers: its length, or
// `capacity` when it does not fit with its NUL.
std::size_t CopyExecutablePath(const std::string& path, char* buffer, std::size_t capacity);

// The folder that holds the built library, the viewer and the hosts.
std::filesystem::path BinaryFolder();

}  // namespace zindle::testing

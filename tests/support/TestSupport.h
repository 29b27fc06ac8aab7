// Small helpers shared by the test suites.
#pragma once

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

// The folder that holds the built library, the viewer and the hosts.
std::filesystem::path BinaryFolder();

}  // namespace zindle::testing

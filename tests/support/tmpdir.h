// A temporary folder for a test's fixture files, removed with everything in it
// when the object goes away.
#pragma once

#include <string>

namespace testsup {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // Path of `rel` inside the folder.
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }
    // Writes a file (creating parent folders) and returns its path.
    std::string write(const std::string &rel, const std::string &bytes) const;
    std::string mkdir(const std::string &rel) const;

  private:
    std::string path_;
};

} // namespace testsup

// Temporary fixture folders.
#include "tmpdir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <stdlib.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace testsup {

TempDir::TempDir() {
    char tmpl[] = "/tmp/pw-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // Readable by all, so that a server started as another user can publish it.
    chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
    // Give back permissions that a test took away, so that everything can be removed.
    std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
        // Removal below does what it can.
    }
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &rel, const std::string &bytes) const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << bytes;
    return p.string();
}

std::string TempDir::mkdir(const std::string &rel) const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p);
    return p.string();
}

} // namespace testsup

// File services. Paths here are native POSIX paths; `dos_files` (dos_path.h) maps the DOS-style
// names that the program handles onto them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kova::platform {

class file_system {
  public:
    virtual ~file_system() = default;

    // The whole file as raw bytes, or nothing when it cannot be opened or read.
    virtual std::optional<std::string> read_file(const std::string& path) const = 0;
    virtual bool exists(const std::string& path) const = 0;
    // The names in a directory ("." and ".." left out); empty when it cannot be listed.
    virtual std::vector<std::string> list_directory(const std::string& path) const = 0;
};

}  // namespace kova::platform

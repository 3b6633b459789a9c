#pragma once

#include "platform/file_system.h"

namespace kova::platform {

class posix_file_system final : public file_system {
  public:
    std::optional<std::string> read_file(const std::string& path) const override;
    bool exists(const std::string& path) const override;
    std::vector<std::string> list_directory(const std::string& path) const override;
};

}  // namespace kova::platform

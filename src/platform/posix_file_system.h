#pragma once

#include <sys/types.h>

#include "platform/file_system.h"

namespace kova::platform {

class posix_file_system final : public file_system {
public:
    posix_file_system();

    std::optional<std::string> read_file(const std::string& path) const override;
    bool exists(const std::string& path) const override;
    std::vector<std::string> list_directory(const std::string& path) const override;
    bool is_read_only(const std::string& path) const override;
    write_status replace_file(const std::string& path, std::string_view bytes) override;
    bool remove_file(const std::string& path) override;

private:
    mode_t new_file_mode_;  // what a newly created file gets: 0666 less the umask
};

}  // namespace kova::platform

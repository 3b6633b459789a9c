// String files for tests, in either layout.
#pragma once

#include <string>
#include <vector>

namespace kova::testing {

// 161-byte records from offset 0, each text padded with NULs (or cut).
inline std::string headerless_string_file(const std::vector<std::string>& texts) {
    std::string bytes;
    for (auto record : texts) {
        record.resize(161, '\0');
        bytes += record;
    }
    return bytes;
}

// The FF FF header with the record length, then the records.
inline std::string string_file_with_header(unsigned char length,
                                           const std::vector<std::string>& texts) {
    std::string bytes = "\xff\xff";
    bytes += static_cast<char>(length);
    for (auto record : texts) {
        record.resize(length, '\0');
        bytes += record;
    }
    return bytes;
}

}  // namespace kova::testing

/*
 * Derives permission bits, file size and a content comparison from the virtual status and
 * read_bytes, answering nullopt or false when the path cannot be had. It also classifies failed
 * writes and puts the program's own error values into words.
 */
#include <cerrno>

#include "platform/file_system.h"
#include "platform/system.h"

namespace kova::platform {

bool write_result::for_want_of_room() const {
    if (status != write_status::write_failed) {
        return false;
    }
#ifdef EDQUOT
    if (error == EDQUOT) {
        return true;
    }
#endif
    return error == ENOSPC || error == EMFILE || error == ENFILE;
}

const char* own_error_text(int error) {
    switch (error) {
        case not_a_regular_file:
            return "Not a regular file";
        case changed_by_another_program:
            return "changed by another program";
        // Null tells the caller that the value is not one of the program's own.
        default:
            return nullptr;
    }
}

}  // namespace kova::platform

namespace kova::platform {

std::optional<unsigned> file_system::permission_bits(const std::string& path) const {
    const auto found = status(path, true);
    if (!found) {
        return std::nullopt;
    }
    return found->permission_bits;
}

std::optional<std::uint64_t> file_system::file_size(const std::string& path) const {
    const auto found = status(path, true);
    // Links are followed, so a link to a regular file gives that file's size; a directory gives
    // nothing.
    if (!found || found->type != directory_entry::kind::regular) {
        return std::nullopt;
    }
    return found->identity.size;
}

// With 4 expected bytes the limit is 5, so a 9-byte file comes back as 5 bytes and compares
// unequal.
bool file_system::holds_bytes(const std::string& path, std::string_view bytes) const {
    // One byte more than the bytes tells a longer file, without reading all of it.
    const auto read = read_bytes(path, bytes.size() + 1);
    return read.bytes && *read.bytes == bytes;
}

}  // namespace kova::platform

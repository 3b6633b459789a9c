// DOS file names on a POSIX file system. In a DOS name both '\' and '/' separate directories,
// and a component that does not exist in its exact case is matched case-blind against its
// directory's entries (the exact case wins). A component with no match is kept as written, so a
// new file is created under the name as typed. A drive prefix such as "C:" is an ordinary name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace kova::platform {

inline bool is_dos_separator(char c) {
    return c == '\\' || c == '/';
}

// The part of a name after its last separator (the whole name when it has none).
std::string_view after_last_separator(std::string_view name);

// The name with the letters A to Z in lower case, for comparing names case-blind.
std::string folded(std::string_view name);

// The native path that a DOS name stands for. Where a whole listing of the directory of its
// last name was read before and lacks that name, it is not looked for again: the path is the
// one the look would give.
std::string resolve_dos_path(const file_system& files, std::string_view dos_name);
// The same; `exists` tells whether the resolution found the resolved path there as it is
// spelled (true), or its last name neither there nor listed case-blind (false); nothing where
// it did not look.
std::string resolve_dos_path(const file_system& files, std::string_view dos_name,
                             std::optional<bool>& exists);

}  // namespace kova::platform

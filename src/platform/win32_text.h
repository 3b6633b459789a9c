// Names and errors between the program's bytes and Windows' wide calls.
#pragma once

#include <string>

namespace kova::platform {

// Error values at and above this are Windows system error codes without an errno value.
inline constexpr int windows_error_base = 1 << 20;

// A Windows error code as the platform reports it: its errno value where it has one.
int error_value(unsigned long windows_error);
int last_error_value();

// A name's bytes read in the ANSI code page, as DOS programs had them. Bytes that the code page
// cannot map give no name (ERROR_NO_UNICODE_TRANSLATION).
bool to_wide(const std::string& name, std::wstring& wide);

}  // namespace kova::platform

// File URIs as the protocol names documents: file:///home/me/main.c, file:///C:/proj/main.c,
// with bytes other than letters, digits and -._~/ percent-encoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kova::lsp {

// The path a file URI names, or nothing for another scheme or a malformed escape.
std::optional<std::string> path_of_uri(std::string_view uri);
// The file URI of an absolute path ('\' taken for '/').
std::string uri_of_path(std::string_view path);
// `path` joined to `directory` unless it is absolute already; "./" steps are dropped.
std::string absolute_path(std::string_view directory, std::string_view path);
// Whether two file URIs name the same file: equal, or equal but for the case of their letters
// (the names of a DOS tree are found case-blind).
bool same_file_uri(std::string_view a, std::string_view b);

}  // namespace kova::lsp

/*
 * Translates between file URIs and file paths purely as text, byte by byte, without looking at the
 * disk or keeping state. Decoding checks the scheme, splits off a host, undoes the percent escapes
 * and then drops the slash before a drive letter; encoding adds that slash back. Both directions
 * rely on the same drive test, so they agree on which paths get it.
 */
#include "lsp/uri.h"

#include "common/text.h"

namespace kova::lsp {

namespace {
// Returns -1 for anything but a hex digit, so callers must test the result before combining
// digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_drive(std::string_view path) {
    return path.size() >= 2 &&
           ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
           path[1] == ':';
}
}  // namespace

std::optional<std::string> path_of_uri(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (uri.size() < scheme.size() || ascii_upper(uri.substr(0, scheme.size())) != "FILE://") {
        return std::nullopt;
    }
    uri.remove_prefix(scheme.size());
    // An authority (a host) before the path: kept as a UNC name's server.
    std::string path;
    const std::size_t slash = uri.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    if (slash > 0 && uri.substr(0, slash) != "localhost") {
        path = "//" + std::string(uri.substr(0, slash));
    }
    uri.remove_prefix(slash);
    for (std::size_t at = 0; at < uri.size(); ++at) {
        if (uri[at] == '%') {
            // Both digits must lie inside the URI: a trailing "%4" rejects the whole URI.
            if (at + 2 >= uri.size() || hex_value(uri[at + 1]) < 0 || hex_value(uri[at + 2]) < 0) {
                return std::nullopt;
            }
            // "%3A" gives 3 * 16 + 10 = 58, a colon. Decoded bytes are not looked at again, so
            // "%23" stays a '#' in the path and does not end it.
            path += static_cast<char>(hex_value(uri[at + 1]) * 16 + hex_value(uri[at + 2]));
            at += 2;
        } else if (uri[at] == '?' || uri[at] == '#') {
            break;
        } else {
            path += uri[at];
        }
    }
    // file:///C:/x names C:/x.
    if (path.size() >= 3 && path[0] == '/' && is_drive(std::string_view(path).substr(1))) {
        // This has to follow the decoding, so that "/c%3A/x" is recognised too.
        path.erase(0, 1);
    }
    return path;
}

std::string uri_of_path(std::string_view path) {
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    std::string uri = "file://";
    if (is_drive(path)) {
        uri += '/';
    }
    for (const char c : path) {
        // Unsigned, so that bytes from 0x80 up give table indexes 0 to 15 below.
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            uri += c;
        } else if (c == '\\') {
            uri += '/';
        } else if (c == ':' && uri.size() == 9 && is_drive(path)) {
            uri += ':';
        } else {
            uri += '%';
            uri += hex_digits[byte >> 4];
            uri += hex_digits[byte & 15];
        }
    }
    return uri;
}

std::string absolute_path(std::string_view directory, std::string_view path) {
    // Repeated steps go too: "././a" becomes "a", while "../a" is kept.
    while (path.starts_with("./") || path.starts_with(".\\")) {
        path.remove_prefix(2);
    }
    if (path.starts_with('/') || path.starts_with('\\') || is_drive(path) || directory.empty()) {
        return std::string(path);
    }
    std::string joined(directory);
    if (joined.back() != '/' && joined.back() != '\\') {
        joined += '/';
    }
    joined += path;
    return joined;
}

bool same_file_uri(std::string_view a, std::string_view b) {
    return equal_case_blind(a, b);
}

}  // namespace kova::lsp

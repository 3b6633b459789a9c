#include "platform/dos_path.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace kova::platform {

namespace {
char fold_case(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return fold_case(x) == fold_case(y);
           });
}

// Runs of separators give no empty components: `a\\b/` yields a and b. The views point into the
// characters behind `name`, which must outlive them.
std::vector<std::string_view> split_components(std::string_view name) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    // Runs one step past the end, so that the last component is closed without a separator after
    // it.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || is_dos_separator(name[i])) {
            if (i > start) {
                components.push_back(name.substr(start, i - start));
            }
            start = i + 1;
        }
    }
    return components;
}

}  // namespace

std::string folded(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        c = fold_case(c);
    }
    return lower;
}

std::optional<std::string> file_system::case_blind_entry(const std::string& directory,
                                                         std::string_view name) const {
    std::optional<std::string> best;
    for (auto& entry : list_directory(directory.empty() ? "." : directory)) {
        // Byte order decides between several matches: for "readme", README wins over ReadMe
        // because 'E' sorts before 'e'.
        if (same_ignoring_case(entry, name) && (!best || entry < *best)) {
            best = std::move(entry);
        }
    }
    return best;
}

std::string_view after_last_separator(std::string_view name) {
    const auto last = name.find_last_of("\\/");
    return last == std::string_view::npos ? name : name.substr(last + 1);
}

namespace {
// With `listing_tells`, a last name that a whole listing of its directory lacks gets no look of
// its own: the path is the same whatever the look would find (only a name listed, as spelled or
// case-blind, is mapped), and only whether it is there could differ, for a file another
// program made since the listing. A look that finds nothing misses the system's name cache.
std::string resolved_dos_path(const file_system& files, std::string_view dos_name,
                              std::optional<bool>& exists, bool listing_tells) {
    if (dos_name.empty()) {
        return {};
    }
    // A UNC name (\\server\share\...) keeps both of its leading separators: with one it
    // would name a directory of the current drive.
    const bool unc = dos_name.size() > 2 && is_dos_separator(dos_name[0]) &&
                     is_dos_separator(dos_name[1]) && !is_dos_separator(dos_name[2]);
    std::string resolved = unc ? "//" : is_dos_separator(dos_name.front()) ? "/" : "";
    const auto components = split_components(dos_name);
    bool matching = true;  // once a component is missing, nothing below it can exist
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string_view component = components[i];
        std::string chosen(component);
        const bool last = i + 1 == components.size();
        if (matching && component != "." && component != "..") {
            if (files.listed_as_spelled(resolved, component) ||
                (!(listing_tells && last && files.listed_as_absent(resolved, component)) &&
                 files.exists(resolved + chosen))) {
                if (last) {
                    exists = true;
                }
            } else if (auto match = files.case_blind_entry(resolved, component)) {
                chosen = std::move(*match);
            } else {
                matching = false;
                if (last) {
                    exists = false;
                }
            }
        }
        resolved += chosen;
        if (i + 1 < components.size()) {
            resolved += '/';
        }
    }
    if (is_dos_separator(dos_name.back()) && !resolved.empty() && resolved.back() != '/') {
        resolved += '/';
    }
    return resolved;
}
}  // namespace

std::string resolve_dos_path(const file_system& files, std::string_view dos_name) {
    std::optional<bool> exists;
    return resolved_dos_path(files, dos_name, exists, true);
}

std::string resolve_dos_path(const file_system& files, std::string_view dos_name,
                             std::optional<bool>& exists) {
    return resolved_dos_path(files, dos_name, exists, false);
}

}  // namespace kova::platform

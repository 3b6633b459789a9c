#include "platform/memory_file_system.h"

#include <cerrno>

namespace kova::platform {

namespace {
// "a/b/" and "a/b" name the same directory; "" is the current directory.
std::string directory_prefix(const std::string& path) {
    if (path.empty() || path == ".") {
        return {};
    }
    return path.back() == '/' ? path : path + "/";
}

void add_child(std::set<std::string>& names, const std::string& path, const std::string& prefix) {
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
        return;
    }
    const std::string rest = path.substr(prefix.size());
    names.insert(rest.substr(0, rest.find('/')));
}
}  // namespace

read_result memory_file_system::read_bytes(const std::string& path) const {
    const auto found = files.find(path);
    if (found == files.end()) {
        return {std::nullopt, ENOENT};
    }
    if (unreadable.count(path) != 0) {
        return {std::nullopt, EIO};
    }
    return {found->second, 0};
}

bool memory_file_system::exists(const std::string& path) const {
    if (files.count(path) != 0) {
        return true;
    }
    const std::string prefix = directory_prefix(path);
    if (prefix.empty()) {
        return true;
    }
    for (const auto& [name, bytes] : files) {
        if (name.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    for (const auto& name : directories) {
        if (directory_prefix(name).compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> memory_file_system::list_directory(const std::string& path) const {
    const std::string prefix = directory_prefix(path);
    std::set<std::string> names;
    for (const auto& [name, bytes] : files) {
        add_child(names, name, prefix);
    }
    for (const auto& name : directories) {
        add_child(names, directory_prefix(name), prefix);
    }
    // Staged files are listed as if they were in place, as the real file system's index does.
    for (const auto& change : staged) {
        add_child(names, change.path, prefix);
    }
    return {names.begin(), names.end()};
}

bool memory_file_system::is_read_only(const std::string& path) const {
    return files.count(path) != 0 && read_only.count(path) != 0;
}

std::optional<unsigned> memory_file_system::permission_bits(const std::string& path) const {
    if (files.count(path) == 0) {
        return std::nullopt;
    }
    return is_read_only(path) ? 0444u : 0644u;
}

write_result memory_file_system::check_writable(const std::string& path) const {
    if (is_read_only(path)) {
        return {write_status::cannot_create, EACCES};
    }
    if (failing_writes.count(path) != 0) {
        return {write_status::write_failed, ENOSPC};
    }
    return {};
}

void memory_file_system::take_mode(const std::string& path, const std::string& mode_of) {
    if (mode_of.empty()) {
        return;
    }
    if (read_only.count(mode_of) != 0) {
        read_only.insert(path);
    } else {
        read_only.erase(path);
    }
}

write_result memory_file_system::replace_file(const std::string& path, std::string_view bytes,
                                              const std::string& mode_of) {
    if (const auto checked = check_writable(path); !checked.ok()) {
        return checked;
    }
    files[path] = std::string(bytes);
    take_mode(path, mode_of);
    writes.push_back(path);
    return {};
}

write_result memory_file_system::stage_replacement(const std::string& path, std::string_view bytes,
                                                   const std::string& mode_of) {
    if (const auto checked = check_writable(path); !checked.ok()) {
        return checked;
    }
    staged.push_back({path, std::string(bytes), mode_of});
    return {};
}

namespace {
class memory_stream final : public content_stream {
public:
    explicit memory_stream(std::string path, bool failing)
        : path_(std::move(path)), failing_(failing) {}
    write_result write(std::string_view bytes) override {
        if (failing_) {
            return {write_status::write_failed, ENOSPC};
        }
        bytes_ += bytes;
        return {};
    }
    std::string path_, bytes_;
    bool failing_;
};
}  // namespace

std::unique_ptr<content_stream> memory_file_system::open_replacement(const std::string& path,
                                                                     write_result& opened) {
    opened =
        is_read_only(path) ? write_result{write_status::cannot_create, EACCES} : write_result{};
    if (!opened.ok()) {
        return nullptr;
    }
    return std::make_unique<memory_stream>(path, failing_writes.count(path) != 0);
}

write_result memory_file_system::stage_stream(std::unique_ptr<content_stream> stream) {
    auto* written = static_cast<memory_stream*>(stream.get());
    staged.push_back({written->path_, std::move(written->bytes_), {}});
    return {};
}

write_result memory_file_system::commit_staged(std::size_t& in_place) {
    in_place = 0;
    for (auto& change : staged) {
        if (failing_commits.count(change.path) != 0) {
            staged.clear();
            return {write_status::cannot_create, EIO};
        }
        files[change.path] = std::move(change.bytes);
        take_mode(change.path, change.mode_of);
        writes.push_back(change.path);
        ++in_place;
    }
    staged.clear();
    return {};
}

write_result memory_file_system::link_file(const std::string& existing, const std::string& path) {
    const auto content = read_bytes(existing);
    if (!content.bytes) {
        return {write_status::cannot_create, content.error};
    }
    return replace_file(path, *content.bytes, existing);
}

write_result memory_file_system::stage_link(const std::string& existing, const std::string& path) {
    const auto content = read_bytes(existing);
    if (!content.bytes) {
        return {write_status::cannot_create, content.error};
    }
    return stage_replacement(path, *content.bytes, existing);
}

bool memory_file_system::remove_file(const std::string& path) {
    return files.erase(path) != 0;
}

}  // namespace kova::platform

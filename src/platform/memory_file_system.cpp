#include "platform/memory_file_system.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>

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

file_identity memory_file_system::identity_of(const std::string& bytes) {
    file_identity identity;
    identity.file = std::hash<std::string>{}(bytes);
    identity.size = bytes.size();
    identity.known = true;
    return identity;
}

read_result memory_file_system::read_bytes(const std::string& path, std::uint64_t limit) const {
    const std::lock_guard lock(mutex_);
    if (other_entries.count(path) != 0) {
        return {std::nullopt, not_a_regular_file, {}};
    }
    const auto found = files.find(path);
    if (found == files.end()) {
        return {std::nullopt, ENOENT, {}};
    }
    if (unreadable.count(path) != 0) {
        return {std::nullopt, EIO, {}};
    }
    return {found->second.substr(
                0, static_cast<std::size_t>(std::min<std::uint64_t>(limit, found->second.size()))),
            0, identity_of(found->second)};
}

std::optional<std::uint64_t> memory_file_system::file_size(const std::string& path) const {
    const std::lock_guard lock(mutex_);
    const auto found = files.find(path);
    if (found == files.end()) {
        return std::nullopt;
    }
    return found->second.size();
}

std::optional<directory_entry> memory_file_system::entry_at(const std::string& path) const {
    const std::lock_guard lock(mutex_);
    if (links.count(path) != 0) {
        return directory_entry{directory_entry::kind::link, 0777};
    }
    if (other_entries.count(path) != 0) {
        return directory_entry{directory_entry::kind::other, 0644};
    }
    if (const auto bits = permission_bits(path)) {
        return directory_entry{directory_entry::kind::regular, *bits};
    }
    return std::nullopt;
}

std::unique_ptr<directory_lock> memory_file_system::lock_current_directory(bool shared, bool wait,
                                                                           int& error) {
    error = 0;
    if (locked_elsewhere && !wait) {
        return nullptr;
    }
    locks_taken.push_back(shared ? "shared" : "exclusive");
    return std::make_unique<directory_lock>();
}

bool memory_file_system::exists(const std::string& path) const {
    const std::lock_guard lock(mutex_);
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
    const std::lock_guard lock(mutex_);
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
    const std::lock_guard lock(mutex_);
    if (files.count(path) == 0) {
        return std::nullopt;
    }
    return is_read_only(path) ? 0444u : 0644u;
}

write_result memory_file_system::check_writable(const std::string& path, std::size_t size) const {
    if (is_read_only(path) || other_entries.count(path) != 0) {
        return {write_status::cannot_create, EACCES};
    }
    if (failing_writes.count(path) != 0) {
        return {write_status::write_failed, ENOSPC};
    }
    if (staging_room) {
        std::size_t used = size;
        for (const auto& change : staged) {
            used += change.bytes.size();
        }
        if (used > *staging_room) {
            return {write_status::write_failed, ENOSPC};
        }
    }
    if (staged.size() >= capacity) {
        return {write_status::write_failed, EMFILE};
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
    const std::lock_guard lock(mutex_);
    if (const auto checked = check_writable(path, 0); !checked.ok()) {
        return checked;
    }
    files[path] = std::string(bytes);
    links.erase(path);
    take_mode(path, mode_of);
    writes.push_back(path);
    return {};
}

write_result memory_file_system::stage_replacement(const std::string& path, std::string_view bytes,
                                                   const std::string& mode_of,
                                                   const replacement_guard& guard) {
    const std::lock_guard lock(mutex_);
    if (const auto checked = check_writable(path, bytes.size()); !checked.ok()) {
        return checked;
    }
    staged.push_back({path, std::string(bytes), mode_of, guard});
    return {};
}

namespace {
class memory_stream final : public content_stream {
public:
    memory_stream(std::string path, bool failing, replacement_guard guard)
        : path_(std::move(path)), failing_(failing), guard_(std::move(guard)) {}
    write_result write(std::string_view bytes) override {
        if (failing_) {
            return {write_status::write_failed, ENOSPC};
        }
        bytes_ += bytes;
        return {};
    }
    std::string path_, bytes_;
    bool failing_;
    replacement_guard guard_;
};
}  // namespace

std::unique_ptr<content_stream> memory_file_system::open_replacement(const std::string& path,
                                                                     const replacement_guard& guard,
                                                                     write_result& opened) {
    const std::lock_guard lock(mutex_);
    opened = check_writable(path, 0);
    if (opened.status == write_status::write_failed && failing_writes.count(path) != 0) {
        opened = {};  // the write itself fails
    }
    if (!opened.ok()) {
        return nullptr;
    }
    return std::make_unique<memory_stream>(path, failing_writes.count(path) != 0, guard);
}

write_result memory_file_system::stage_stream(std::unique_ptr<content_stream> stream) {
    const std::lock_guard lock(mutex_);
    auto* written = static_cast<memory_stream*>(stream.get());
    staged.push_back({written->path_, std::move(written->bytes_), {}, written->guard_});
    return {};
}

commit_result memory_file_system::commit_staged() {
    if (before_commit) {
        before_commit(*this);
    }
    const std::lock_guard lock(mutex_);
    commit_result result;
    for (auto& change : staged) {
        if (failing_commits.count(change.path) != 0) {
            staged.clear();
            result.written = {write_status::cannot_create, EIO};
            result.failed_path = change.path;
            return result;
        }
        ++result.in_place;
        const auto& guard = change.guard;
        if (!guard.path.empty()) {
            const auto now = files.find(guard.path);
            const bool left_out =
                std::find(result.changed_meanwhile.begin(), result.changed_meanwhile.end(),
                          guard.path) != result.changed_meanwhile.end();
            if (left_out || now == files.end() || identity_of(now->second) != guard.identity) {
                if (!left_out) {
                    result.changed_meanwhile.push_back(guard.path);
                }
                continue;
            }
        }
        files[change.path] = std::move(change.bytes);
        links.erase(change.path);
        take_mode(change.path, change.mode_of);
        writes.push_back(change.path);
    }
    staged.clear();
    return result;
}

write_result memory_file_system::link_file(const std::string& existing, const std::string& path) {
    const std::lock_guard lock(mutex_);
    const auto content = read_bytes(existing);
    if (!content.bytes) {
        return {write_status::cannot_create, content.error};
    }
    return replace_file(path, *content.bytes, existing);
}

write_result memory_file_system::stage_link(const std::string& existing, const std::string& path,
                                            replacement_guard& guard) {
    const std::lock_guard lock(mutex_);
    const auto content = read_bytes(existing);
    if (!content.bytes) {
        return {write_status::cannot_create, content.error};
    }
    return stage_replacement(path, *content.bytes, existing, guard);
}

bool memory_file_system::remove_file(const std::string& path) {
    const std::lock_guard lock(mutex_);
    return files.erase(path) != 0;
}

}  // namespace kova::platform

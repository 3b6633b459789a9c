#include "platform/recording_file_system.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>

#include "platform/dos_path.h"

namespace kova::platform {

namespace {
// A file the walk made is known by an identity no real file has.
constexpr std::uint64_t recorded_device = std::numeric_limits<std::uint64_t>::max();

std::pair<std::string, std::string> split_name(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    std::string directory = slash == 0 ? "/" : path.substr(0, slash);
    return {directory.empty() ? "." : directory, path.substr(slash + 1)};
}

std::string directory_key(const std::string& directory) {
    std::string key = directory;
    while (key.size() > 1 && key.back() == '/') {
        key.pop_back();
    }
    return key.empty() ? "." : key;
}
}  // namespace

recording_file_system::~recording_file_system() {
    if (scratch_ != nullptr) {
        std::fclose(scratch_);
    }
}

namespace {
constexpr std::size_t kept_in_memory = 64 << 10;
}  // namespace

// Moves a large content to the scratch file; kept in memory where there is none.
void recording_file_system::keep(entry& made) {
    made.size = made.bytes.size();
    if (made.bytes.size() <= kept_in_memory) {
        return;
    }
    const std::lock_guard lock(scratch_mutex_);
    if (scratch_ == nullptr) {
        scratch_ = std::tmpfile();
    }
    if (scratch_ == nullptr || std::fseek(scratch_, 0, SEEK_END) != 0 ||
        std::fwrite(made.bytes.data(), 1, made.bytes.size(), scratch_) != made.bytes.size()) {
        return;
    }
    made.spilled_at = scratch_end_;
    scratch_end_ += static_cast<std::int64_t>(made.bytes.size());
    std::string().swap(made.bytes);
}

std::optional<std::string> recording_file_system::content_of(const entry& made,
                                                             std::uint64_t limit) const {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(limit, made.size));
    if (made.spilled_at < 0) {
        return made.bytes.substr(0, size);
    }
    const std::lock_guard lock(scratch_mutex_);
    std::string bytes(size, '\0');
    std::fflush(scratch_);
    if (std::fseek(scratch_, static_cast<long>(made.spilled_at), SEEK_SET) != 0 ||
        std::fread(bytes.data(), 1, size, scratch_) != size) {
        return std::nullopt;
    }
    return bytes;
}

// A source is recorded at the file its link leads to, as a run replaces it; a backup's name is
// recorded as a name. A path is looked up under both.
std::string recording_file_system::key_of(const std::string& path) const {
    return real_.resolved_target(path);
}

const recording_file_system::entry* recording_file_system::recorded_entry(
    const std::string& path) const {
    if (const auto found = entries_.find(path); found != entries_.end()) {
        return &found->second;
    }
    if (const auto found = entries_.find(key_of(path)); found != entries_.end()) {
        return &found->second;
    }
    return nullptr;
}

read_result recording_file_system::read_bytes(const std::string& path, std::uint64_t limit) const {
    {
        const std::shared_lock lock(mutex_);
        if (const entry* made = recorded_entry(path)) {
            if (made->removed) {
                return {std::nullopt, ENOENT, {}};
            }
            auto bytes = content_of(*made, limit);
            const int error = bytes ? 0 : EIO;
            return {std::move(bytes), error, made->identity};
        }
    }
    return real_.read_bytes(path, limit);
}

bool recording_file_system::exists(const std::string& path) const {
    {
        const std::shared_lock lock(mutex_);
        if (const entry* made = recorded_entry(path)) {
            return !made->removed;
        }
    }
    return real_.exists(path);
}

std::vector<std::string> recording_file_system::list_directory(const std::string& path) const {
    std::vector<std::string> names;
    const std::string directory = directory_key(path);
    const std::shared_lock lock(mutex_);
    for (auto& name : real_.list_directory(path)) {
        const std::string full = directory == "." ? name : directory + "/" + name;
        const entry* made = recorded_entry(full);
        if (made == nullptr || !made->removed) {
            names.push_back(std::move(name));
        }
    }
    const auto add = [&](const std::string& key) {
        const auto [in, name] = split_name(key);
        if (directory_key(in) == directory &&
            std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    };
    for (const auto& [key, made] : entries_) {
        if (!made.removed) {
            add(key);
        }
    }
    for (const auto& change : staged_) {
        add(change.target);
    }
    return names;
}

std::optional<std::string> recording_file_system::case_blind_entry(const std::string& directory,
                                                                   std::string_view name) const {
    const std::string in = directory_key(directory);
    const auto path_of = [&](const std::string& entry_name) {
        return in == "." ? entry_name : in + "/" + entry_name;
    };
    std::optional<std::string> best = real_.case_blind_entry(directory, name);
    const std::shared_lock lock(mutex_);
    if (best) {
        if (const entry* made = recorded_entry(path_of(*best)); made != nullptr && made->removed) {
            best.reset();
        }
    }
    const std::string wanted = folded(name);
    const auto consider = [&](const std::string& key) {
        const auto [where, entry_name] = split_name(key);
        if (directory_key(where) == in && folded(entry_name) == wanted &&
            (!best || entry_name < *best)) {
            best = entry_name;
        }
    };
    for (const auto& [key, made] : entries_) {
        if (!made.removed) {
            consider(key);
        }
    }
    // Later names are resolved as if the batch were in place already, as a run resolves them.
    for (const auto& change : staged_) {
        consider(change.target);
    }
    return best;
}

std::optional<directory_entry> recording_file_system::entry_unlocked(
    const std::string& path) const {
    if (const auto found = entries_.find(path); found != entries_.end()) {
        if (found->second.removed) {
            return std::nullopt;
        }
        return directory_entry{directory_entry::kind::regular, found->second.permission_bits};
    }
    const auto there = real_.entry_at(path);
    if (there && there->type == directory_entry::kind::link) {
        return there;  // a link stands at the name itself, unless the walk replaced it
    }
    if (const entry* made = recorded_entry(path)) {
        if (made->removed) {
            return std::nullopt;
        }
        return directory_entry{directory_entry::kind::regular, made->permission_bits};
    }
    return there;
}

std::optional<directory_entry> recording_file_system::entry_at(const std::string& path) const {
    const std::shared_lock lock(mutex_);
    return entry_unlocked(path);
}

std::optional<unsigned> recording_file_system::permission_bits(const std::string& path) const {
    {
        const std::shared_lock lock(mutex_);
        if (const entry* made = recorded_entry(path)) {
            if (made->removed) {
                return std::nullopt;
            }
            return made->permission_bits;
        }
    }
    return real_.permission_bits(path);
}

std::optional<std::uint64_t> recording_file_system::file_size(const std::string& path) const {
    {
        const std::shared_lock lock(mutex_);
        if (const entry* made = recorded_entry(path)) {
            if (made->removed) {
                return std::nullopt;
            }
            return made->size;
        }
    }
    return real_.file_size(path);
}

std::string recording_file_system::resolved_target(const std::string& path) const {
    return real_.resolved_target(path);
}

file_identity recording_file_system::identity_unlocked(const std::string& path) const {
    if (const entry* made = recorded_entry(path)) {
        return made->removed ? file_identity{} : made->identity;
    }
    return real_.read_bytes(path, 0).identity;
}

// Whether a file may be put at `target`: what a run would refuse is refused here too.
write_result recording_file_system::check_place(const std::string& target) const {
    const auto there = entry_unlocked(target);
    if (!there || there->type == directory_entry::kind::link) {
        return {};
    }
    if (there->type == directory_entry::kind::other) {
        return {write_status::cannot_create, not_a_regular_file};
    }
    if ((there->permission_bits & 0222) == 0) {
        return {write_status::cannot_create, EACCES};
    }
    return {};
}

recording_file_system::entry recording_file_system::made_from(std::string_view bytes,
                                                              const std::string& mode_of) const {
    entry made;
    made.bytes = std::string(bytes);
    if (!mode_of.empty()) {
        const entry* model = recorded_entry(mode_of);
        const auto bits = model != nullptr ? std::optional<unsigned>(model->permission_bits)
                                           : real_.permission_bits(mode_of);
        made.permission_bits = bits.value_or(0644);
    }
    return made;
}

write_result recording_file_system::stage_replacement(const std::string& path,
                                                      std::string_view bytes,
                                                      const std::string& mode_of,
                                                      const replacement_guard& guard) {
    const std::unique_lock lock(mutex_);
    // A source is replaced at its link's target and keeps its bits; a backup's name is
    // replaced as a name and gets its source's.
    const std::string target = mode_of.empty() ? key_of(path) : path;
    if (const auto refused = check_place(mode_of.empty() ? path : target); !refused.ok()) {
        return refused;
    }
    entry made = made_from(bytes, mode_of);
    if (mode_of.empty()) {
        const entry* old = recorded_entry(path);
        const auto bits = old != nullptr ? std::optional<unsigned>(old->permission_bits)
                                         : real_.permission_bits(path);
        made.permission_bits = bits.value_or(0644);
    }
    staged_.push_back({target, std::move(made), guard});
    return {};
}

namespace {
class recorded_stream final : public content_stream {
public:
    write_result write(std::string_view bytes) override {
        content += bytes;
        return {};
    }
    std::string path;
    std::string content;
    replacement_guard guard;
};
}  // namespace

std::unique_ptr<content_stream> recording_file_system::open_replacement(
    const std::string& path, const replacement_guard& guard, write_result& opened) {
    {
        const std::shared_lock lock(mutex_);
        opened = check_place(path);
    }
    if (!opened.ok()) {
        return nullptr;
    }
    auto stream = std::make_unique<recorded_stream>();
    stream->path = path;
    stream->guard = guard;
    return stream;
}

write_result recording_file_system::stage_stream(std::unique_ptr<content_stream> stream) {
    auto* recorded = static_cast<recorded_stream*>(stream.get());
    return stage_replacement(recorded->path, recorded->content, {}, recorded->guard);
}

commit_result recording_file_system::commit_staged() {
    const std::unique_lock lock(mutex_);
    commit_result result;
    for (auto& change : staged_) {
        ++result.in_place;
        const std::string& guarded = change.guard.path;
        if (!guarded.empty() && change.guard.identity.known) {
            const bool left_out =
                std::find(result.changed_meanwhile.begin(), result.changed_meanwhile.end(),
                          guarded) != result.changed_meanwhile.end();
            if (left_out || identity_unlocked(guarded) != change.guard.identity) {
                if (!left_out) {
                    result.changed_meanwhile.push_back(guarded);
                }
                continue;
            }
        }
        if (!change.made.identity.known) {
            change.made.identity.device = recorded_device;
            change.made.identity.file = next_file_++;
            change.made.identity.size = change.made.bytes.size();
            change.made.identity.known = true;
        }
        keep(change.made);
        recorded_.push_back(change.target);
        entries_[change.target] = std::move(change.made);
    }
    staged_.clear();
    return result;
}

write_result recording_file_system::replace_file(const std::string& path, std::string_view bytes,
                                                 const std::string& mode_of) {
    if (const auto staged = stage_replacement(path, bytes, mode_of, {}); !staged.ok()) {
        return staged;
    }
    // Only this change: whatever was staged before stays staged.
    staged_change change = std::move(staged_.back());
    staged_.pop_back();
    auto earlier = std::move(staged_);
    staged_.clear();
    staged_.push_back(std::move(change));
    const auto committed = commit_staged();
    staged_ = std::move(earlier);
    return committed.written;
}

bool recording_file_system::remove_file(const std::string& path) {
    if (!exists(path)) {
        return false;
    }
    const std::unique_lock lock(mutex_);
    entries_[path] = entry{true, {}, 0, {}};
    recorded_.push_back(path);
    return true;
}

std::unique_ptr<directory_lock> recording_file_system::lock_current_directory(bool, bool,
                                                                              int& error) {
    // The walk over this file system writes nothing: the caller holds the real lock.
    error = 0;
    return std::make_unique<directory_lock>();
}

write_result recording_file_system::link_file(const std::string& existing,
                                              const std::string& path) {
    const auto content = read_bytes(existing);
    if (!content.bytes) {
        return {write_status::cannot_create, content.error};
    }
    return replace_file(path, *content.bytes, existing);
}

write_result recording_file_system::stage_link(const std::string& existing, const std::string& path,
                                               replacement_guard& guard) {
    const auto content = read_bytes(existing);
    if (!content.bytes) {
        return {write_status::cannot_create, content.error};
    }
    if (guard.identity.known && content.identity != guard.identity) {
        return {write_status::cannot_create, changed_by_another_program};
    }
    const std::unique_lock lock(mutex_);
    if (const auto refused = check_place(path); !refused.ok()) {
        return refused;
    }
    // The old file itself becomes the backup: its bytes, bits and identity.
    entry made = made_from(*content.bytes, existing);
    made.identity = content.identity;
    staged_.push_back({path, std::move(made), guard});
    return {};
}

}  // namespace kova::platform

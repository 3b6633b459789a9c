#include "walk/batch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

#include "platform/break_handler.h"
#include "platform/dos_path.h"
#include "walk/threads.h"

namespace kova {

namespace {
using platform::directory_entry;
using platform::write_result;
using platform::write_status;

// The file is as expected but for its status time, which this run changed itself (a link, a
// rename): the expectation takes the new time. Anything else changed stays a change.
void follow_status_time(platform::file_identity& expected, const platform::file_identity& now) {
    auto moved = expected;
    moved.changed_ns = now.changed_ns;
    if (moved == now) {
        expected = moved;
    }
}

std::string directory_of(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// Makes every content durable, a few at a time (a device takes several flushes at once): the
// index of the first that failed and why, or (size, 0).
std::pair<std::size_t, int> finish_all(const std::vector<platform::temporary_file*>& files,
                                       helper_threads* helpers) {
    // Many flushes at once: a device takes them together, and each thread mostly waits.
    constexpr std::size_t most_threads = 16;
    std::atomic<std::size_t> first_failed{files.size()};
    std::atomic<int> first_error{0};
    run_on_threads(helpers, files.size(), most_threads, [&](std::size_t i) {
        if (const int error = files[i]->finish(); error != 0) {
            int none = 0;
            if (first_error.compare_exchange_strong(none, error)) {
                first_failed = i;
            }
        }
    });
    return {first_failed.load(), first_error.load()};
}
// Drops the holds on the files the renames replaced, which frees them: many at once, since
// freeing a file may wait for the device (a discard), and each thread mostly waits.
void release_all(std::vector<std::unique_ptr<platform::file_hold>>& replaced,
                 helper_threads* helpers) {
    constexpr std::size_t most_threads = 16;
    constexpr std::size_t worth_threads = 8;
    if (replaced.size() >= worth_threads) {
        run_on_threads(helpers, replaced.size(), most_threads,
                       [&](std::size_t i) { replaced[i].reset(); });
    }
    replaced.clear();
}

// Whether one sync of the whole file system costs less than syncing each content: where the
// system holds little else to write (a sync of the file system waits for all of it), and there
// is more than one file to sync. Other programs' data is what is unwritten beyond ours.
bool whole_sync_is_cheaper(std::size_t contents, std::uint64_t staged_bytes,
                           std::optional<std::uint64_t> unwritten) {
    if (contents < 2 || !unwritten) {
        return false;
    }
    const std::uint64_t others = *unwritten > staged_bytes ? *unwritten - staged_bytes : 0;
    return others <= std::max<std::uint64_t>(8 << 20, staged_bytes / 8);
}
}  // namespace

content_stream::~content_stream() {
    if (unstaged_ != nullptr) {
        *unstaged_ -= written_;
    }
}

write_result content_stream::write(std::string_view bytes) {
    written_ += bytes.size();
    if (unstaged_ != nullptr) {
        *unstaged_ += bytes.size();
    }
    return file_->write(bytes);
}

std::size_t replacement_batch::capacity() const {
    const std::size_t limit = files_.open_file_limit();
    return limit <= reserved_descriptors + 1 ? 1 : limit - reserved_descriptors;
}

// Whether a file may be put at `target`: nothing there, a regular file that is not read-only,
// or, where the name is replaced as a name, a symbolic link. `exists` tells whether a file is
// there to replace.
write_result replacement_batch::place_for(const std::string& target, bool as_name,
                                          bool& exists) const {
    const auto there = files_.status(target, !as_name);
    exists = there.has_value();
    if (!there || (as_name && there->type == directory_entry::kind::link)) {
        return {};
    }
    if (there->type == directory_entry::kind::directory) {
        return {write_status::cannot_create, EISDIR};
    }
    if (there->type != directory_entry::kind::regular) {
        return {write_status::cannot_create, platform::not_a_regular_file};
    }
    if ((there->permission_bits & 0222) == 0) {
        return {write_status::cannot_create, EACCES};
    }
    return {};
}

void replacement_batch::clear_leftovers_beside(const std::string& path) {
    prepare_directory(path);
}

// The first write in a directory clears what killed runs left there.
void replacement_batch::prepare_directory(const std::string& target) {
    const std::string directory = directory_of(target);
    const std::lock_guard lock(directories_mutex_);
    if (!prepared_.insert(directory).second) {
        return;
    }
    files_.remove_leftover_temporaries(directory);
    // The file system's sync is made before the directory's first write: it then reports every
    // write error since.
    // Directories whose device is not told share one.
    const auto there = files_.status(directory, true);
    auto& sync = syncs_[there && there->identity.known ? there->identity.device : 0];
    if (!sync) {
        sync = files_.watch_file_system(directory);
    }
    if (sync) {
        sync_of_directory_[directory] = sync.get();
    }
}

write_result replacement_batch::open_temporary(const std::string& path, const std::string& mode_of,
                                               staged_change& change) {
    // A source is replaced at the file its symbolic link leads to; a backup's name is replaced
    // as a name, so that a link put there never leads the write to another file.
    const bool backup = !mode_of.empty();
    change.requested = path;
    change.target = backup ? path : files_.resolved_target(path);
    bool exists = false;
    if (const auto refused = place_for(change.target, backup, exists); !refused.ok()) {
        return refused;
    }
    prepare_directory(change.target);
    // A source keeps its own metadata; a backup takes its source's.
    const std::string model = backup ? mode_of : (exists ? change.target : "");
    write_result made;
    change.file = files_.create_temporary(change.target, model, !backup, made);
    return made;
}

write_result replacement_batch::stage_replacement(const std::string& path, std::string_view bytes,
                                                  const std::string& mode_of,
                                                  const replacement_guard& guard) {
    return stage_bytes(path, bytes, mode_of, guard, written_as::new_bytes);
}

write_result replacement_batch::stage_copy(const std::string& path, std::string_view bytes,
                                           const replacement_guard& guard) {
    return stage_bytes(path, bytes, guard.path, guard, written_as::copy);
}

write_result replacement_batch::stage_copy_by_name(const std::string& path,
                                                   const replacement_guard& guard) {
    return stage_bytes(path, {}, guard.path, guard, written_as::copy_by_name);
}

write_result replacement_batch::stage_bytes(const std::string& path, std::string_view bytes,
                                            const std::string& mode_of,
                                            const replacement_guard& guard, written_as how) {
    staged_change change;
    change.guard = guard;
    if (const auto opened = open_temporary(path, mode_of, change); !opened.ok()) {
        return opened;  // the temporary file, if any, goes with `change`
    }
    platform::temporary_file& file = *change.file;
    const auto written = how == written_as::new_bytes ? file.write(bytes)
                         : how == written_as::copy
                             ? file.write_copy(bytes, guard.path, guard.identity)
                             : file.write_copy_by_name(guard.path, guard.identity);
    if (!written.ok()) {
        return written;
    }
    staged_bytes_ += how == written_as::copy_by_name ? guard.identity.size : bytes.size();
    staged_.push_back(std::move(change));
    return {};
}

std::unique_ptr<content_stream> replacement_batch::open_replacement(const std::string& path,
                                                                    const replacement_guard& guard,
                                                                    write_result& opened) {
    staged_change change;
    opened = open_temporary(path, {}, change);
    if (!opened.ok()) {
        return nullptr;
    }
    auto stream = std::make_unique<content_stream>();
    stream->file_ = std::move(change.file);
    stream->requested_ = std::move(change.requested);
    stream->target_ = std::move(change.target);
    stream->guard_ = guard;
    stream->unstaged_ = &unstaged_bytes_;
    return stream;
}

write_result replacement_batch::stage_stream(std::unique_ptr<content_stream> stream) {
    staged_change change;
    change.requested = std::move(stream->requested_);
    change.target = std::move(stream->target_);
    change.file = std::move(stream->file_);
    change.guard = stream->guard_;
    staged_bytes_ += stream->written_;
    if (std::exchange(stream->unstaged_, nullptr) != nullptr) {
        unstaged_bytes_ -= stream->written_;  // ours, staged now
    }
    staged_.push_back(std::move(change));
    return {};
}

write_result replacement_batch::stage_link(const std::string& existing, const std::string& path,
                                           replacement_guard& guard) {
    const auto old = files_.status(existing, true);
    if (!old) {
        return {write_status::cannot_create, ENOENT};
    }
    if (old->links != 1) {
        return {write_status::cannot_create, EMLINK};  // the old file is shared: copy it
    }
    if (guard.identity.known && old->identity != guard.identity) {
        return {write_status::cannot_create, platform::changed_by_another_program};
    }
    bool exists = false;
    if (const auto refused = place_for(path, true, exists); !refused.ok()) {
        return refused;
    }
    prepare_directory(path);
    staged_change change;
    int error = 0;
    change.file = files_.link_temporary(existing, path, error);
    if (!change.file) {
        return {write_status::cannot_create, error};
    }
    change.requested = path;
    change.target = path;
    change.has_content = false;
    // The link is this run's own change of the file's status time.
    if (guard.identity.known) {
        if (const auto linked = files_.status(existing, true)) {
            follow_status_time(guard.identity, linked->identity);
        }
    }
    change.guard = guard;
    staged_.push_back(std::move(change));
    return {};
}

// The old file went to its backup name, which changed its status time: the later changes under
// the same guard must not take that for another program's work.
void replacement_batch::follow_own_change(std::size_t from, const std::string& guarded) {
    const auto now = files_.status(guarded, true);
    if (!now) {
        return;
    }
    for (std::size_t later = from; later < staged_.size(); ++later) {
        auto& expected = staged_[later].guard;
        if (expected.path == guarded && expected.identity.known) {
            follow_status_time(expected.identity, now->identity);
        }
    }
}

// Every staged content durable, then every directory's names: the index of what failed and
// why, or nothing.
std::optional<std::pair<std::string, int>> replacement_batch::make_durable(
    const std::vector<std::string>& directories) {
    std::vector<platform::temporary_file*> contents;
    std::vector<std::size_t> content_of;
    for (std::size_t i = 0; i < staged_.size(); ++i) {
        if (staged_[i].has_content) {
            contents.push_back(staged_[i].file.get());
            content_of.push_back(i);
        }
    }
    std::vector<std::string> content_directories;
    for (const auto i : content_of) {
        content_directories.push_back(directory_of(staged_[i].target));
    }
    // Streams written ahead for a later batch are this run's data too, not other programs'.
    const std::uint64_t staged_bytes = std::exchange(staged_bytes_, 0) + unstaged_bytes_.load();
    last_durability_ = durability::per_file;
    if (whole_sync_is_cheaper(contents.size(), staged_bytes, files_.unwritten_bytes()) &&
        sync_whole_file_systems(directories)) {
        // Every content and every name made at staging is durable: the file systems said so.
        last_durability_ = durability::whole_file_system;
        for (std::size_t i = 0; i < contents.size(); ++i) {
            if (const int error = contents[i]->release(); error != 0) {
                return std::pair{staged_[content_of[i]].requested, error};
            }
        }
        return std::nullopt;
    }
    if (const auto [failed, error] = finish_all(contents, helpers_); error != 0) {
        return std::pair{staged_[content_of[failed]].requested, error};
    }
    // The names made at staging (the links that become backups) are durable before any source
    // is replaced.
    for (const auto& directory : directories) {
        if (const int error = files_.sync_directory(directory); error != 0) {
            return std::pair{directory, error};
        }
    }
    return std::nullopt;
}

// Syncs the file system of every directory staged in, each once: true when all of them are
// durable. Where one cannot be synced (or has no such sync), the caller syncs file by file,
// which also tells which file failed.
bool replacement_batch::sync_whole_file_systems(const std::vector<std::string>& directories) {
    std::vector<platform::file_system_sync*> syncs;
    {
        // Looked up under the lock, synced outside it: writers ahead go on meanwhile.
        const std::lock_guard lock(directories_mutex_);
        for (const auto& directory : directories) {
            const auto found = sync_of_directory_.find(directory);
            if (found == sync_of_directory_.end()) {
                return false;
            }
            if (std::find(syncs.begin(), syncs.end(), found->second) == syncs.end()) {
                syncs.push_back(found->second);
            }
        }
    }
    return std::all_of(syncs.begin(), syncs.end(),
                       [](platform::file_system_sync* sync) { return sync->sync() == 0; });
}

// Puts the change at `index` in place, or leaves it out where its guard no longer holds: 0 or
// why its rename failed.
int replacement_batch::move_into_place(
    std::size_t index, commit_result& result,
    std::vector<std::unique_ptr<platform::file_hold>>& replaced) {
    auto& change = staged_[index];
    const std::string& guarded = change.guard.path;
    const bool left_out = !guarded.empty() && std::find(result.changed_meanwhile.begin(),
                                                        result.changed_meanwhile.end(),
                                                        guarded) != result.changed_meanwhile.end();
    const bool compared = !guarded.empty() && change.guard.identity.known;
    const auto guarded_now = compared && !left_out ? files_.status(guarded, true) : std::nullopt;
    if (left_out ||
        (compared && !(guarded_now && guarded_now->identity == change.guard.identity))) {
        if (!left_out) {
            result.changed_meanwhile.push_back(guarded);
        }
        change.file.reset();  // dropped: its name is removed
        return 0;
    }
    // What a backup's name holds: a link onto another name of the same file would do nothing
    // and leave its name, so the name is removed instead, which leaves the same files. (A new
    // temporary file is no other file's name.)
    bool worth_holding = true;
    if (!change.has_content && change.file->name() != change.target) {
        const auto there = files_.status(change.target, false);
        const auto temporary = there ? files_.status(change.file->name(), false) : std::nullopt;
        if (temporary && temporary->identity.known &&
            temporary->identity.device == there->identity.device &&
            temporary->identity.file == there->identity.file) {
            change.file.reset();
            return 0;
        }
        worth_holding = there.has_value();
    } else if (change.has_content && guarded_now && guarded_now->links != 1) {
        worth_holding = false;  // the source's old file keeps another name (its backup)
    }
    // The file replaced is held, so that freeing it waits until every rename is made.
    auto held = worth_holding ? files_.hold(change.target) : nullptr;
    if (const int error = files_.rename(change.file->name(), change.target); error != 0) {
        return error;
    }
    if (held) {
        replaced.push_back(std::move(held));
    }
    change.file->renamed();
    if (!change.has_content && !guarded.empty()) {
        follow_own_change(index + 1, guarded);
    }
    return 0;
}

commit_result replacement_batch::commit() {
    commit_result result;
    const auto fail = [&](write_status status, int error, std::string path) {
        staged_.clear();  // every temporary name that is left is removed with its file
        result.written = {status, error};
        result.failed_path = std::move(path);
        return result;
    };
    std::vector<std::string> directories;
    for (const auto& change : staged_) {
        const std::string directory = directory_of(change.target);
        if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
            directories.push_back(directory);
        }
    }
    if (const auto failed = make_durable(directories)) {
        return fail(write_status::write_failed, failed->second, failed->first);
    }
    std::vector<std::unique_ptr<platform::file_hold>> replaced;
    for (std::size_t i = 0; i < staged_.size(); ++i) {
        if (const int error = move_into_place(i, result, replaced); error != 0) {
            return fail(write_status::cannot_create, error, staged_[i].requested);
        }
        ++result.in_place;
    }
    staged_.clear();
    release_all(replaced, helpers_);
    for (const auto& directory : directories) {
        if (const int error = files_.sync_directory(directory); error != 0) {
            result.written = {write_status::write_failed, error};
            result.failed_path = directory;
            return result;
        }
    }
    return result;
}

write_result replacement_batch::replace_now(const std::string& path, std::string_view bytes,
                                            const std::string& mode_of) {
    replacement_batch alone(files_);
    if (const auto staged = alone.stage_replacement(path, bytes, mode_of, {}); !staged.ok()) {
        return staged;
    }
    return alone.commit().written;
}

}  // namespace kova

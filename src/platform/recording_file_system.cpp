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

// Splits at the last slash, with "." for a bare name: "a.txt" gives "." and "a.txt", "/a.txt"
// gives "/" and "a.txt".
std::pair<std::string, std::string> split_name(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    std::string directory = slash == 0 ? "/" : path.substr(0, slash);
    return {directory.empty() ? "." : directory, path.substr(slash + 1)};
}

// One spelling for a directory, so that keys can be compared as strings: "src//" becomes "src" and
// an empty name becomes ".", while "/" keeps its only slash.
std::string directory_key(const std::string& directory) {
    std::string key = directory;
    while (key.size() > 1 && key.back() == '/') {
        key.pop_back();
    }
    return key.empty() ? "." : key;
}
}  // namespace

// Closing a tmpfile stream also deletes the file, so the spilled contents go with the recording.
recording_file_system::~recording_file_system() {
    if (scratch_ != nullptr) {
        std::fclose(scratch_);
    }
}

namespace {
// 65,536 bytes: a content of exactly this size stays in memory, one byte more goes to the scratch
// file.
constexpr std::size_t kept_in_memory = 64 << 10;
}  // namespace

// Writes `first` and `more` at the scratch file's end: where they went, or -1 (then nothing
// counts as written, and the next write goes to the same place). Called with the scratch lock.
std::int64_t recording_file_system::to_scratch(std::string_view first, std::string_view more) {
    if (scratch_ == nullptr) {
        scratch_ = std::tmpfile();
    }
    const auto written = [this](std::string_view bytes) {  // an empty view may hold no address
        return bytes.empty() ||
               std::fwrite(bytes.data(), 1, bytes.size(), scratch_) == bytes.size();
    };
    if (scratch_ == nullptr ||
        std::fseek(scratch_, static_cast<long>(scratch_end_), SEEK_SET) != 0 || !written(first) ||
        !written(more)) {
        return -1;
    }
    const std::int64_t at = scratch_end_;
    scratch_end_ += static_cast<std::int64_t>(first.size() + more.size());
    return at;
}

std::optional<std::string> recording_file_system::from_scratch(std::int64_t at,
                                                               std::size_t size) const {
    std::string bytes(size, '\0');
    std::fflush(scratch_);
    if (std::fseek(scratch_, static_cast<long>(at), SEEK_SET) != 0 ||
        std::fread(bytes.data(), 1, size, scratch_) != size) {
        return std::nullopt;
    }
    return bytes;
}

// Moves a large content to the scratch file; kept in memory where there is none.
void recording_file_system::keep(entry& made) {
    if (!made.copy_of.empty() || made.spilled_at >= 0) {
        return;
    }
    made.size = made.bytes.size();
    if (made.bytes.size() <= kept_in_memory) {
        return;
    }
    const std::lock_guard lock(scratch_mutex_);
    const std::int64_t at = to_scratch(made.bytes, {});
    if (at >= 0) {
        made.spilled_at = at;
        std::string().swap(made.bytes);
    }
}

// A content beyond what is kept in memory goes to the scratch file as it is written: a large
// new content is never held beside the bytes it was made from. Called with the lock held.
bool recording_file_system::append(entry& made, std::string_view bytes) {
    if (made.spilled_at < 0 && made.bytes.size() + bytes.size() <= kept_in_memory) {
        made.bytes += bytes;
        made.size = made.bytes.size();
        return true;
    }
    const std::lock_guard lock(scratch_mutex_);
    if (made.spilled_at < 0) {
        if (const std::int64_t at = to_scratch(made.bytes, bytes); at >= 0) {
            made.spilled_at = at;
            std::string().swap(made.bytes);
        } else {
            made.bytes += bytes;  // no scratch file: in memory
        }
        made.size += bytes.size();
        return true;
    }
    if (made.spilled_at + static_cast<std::int64_t>(made.size) == scratch_end_ &&
        to_scratch(bytes, {}) >= 0) {
        made.size += bytes.size();
        return true;
    }
    // Another content went to the scratch file behind this one: it moves to the end.
    auto held = from_scratch(made.spilled_at, made.size);
    if (!held) {
        return false;
    }
    if (const std::int64_t at = to_scratch(*held, bytes); at >= 0) {
        made.spilled_at = at;
    } else {
        made.bytes = std::move(*held);
        made.bytes += bytes;
        made.spilled_at = -1;
    }
    made.size += bytes.size();
    return true;
}

std::optional<std::string> recording_file_system::content_of(const entry& made,
                                                             std::uint64_t limit) const {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(limit, made.size));
    if (!made.copy_of.empty()) {
        auto copied = real_.read_bytes(made.copy_of, limit);
        if (!copied.bytes || copied.identity != made.copy_identity) {
            return std::nullopt;  // changed by another program since: the copy is not known
        }
        return std::move(copied.bytes);
    }
    if (made.spilled_at < 0) {
        return made.bytes.substr(0, size);
    }
    const std::lock_guard lock(scratch_mutex_);
    return from_scratch(made.spilled_at, size);
}

// For callers that have not resolved the path themselves. Like the form below, it needs mutex_
// held, and the pointer it returns is good only while the lock is.
const recording_file_system::entry* recording_file_system::recorded_entry(
    const std::string& path) const {
    if (entries_.empty()) {
        return nullptr;  // nothing written yet: no name to resolve (most checks of a tree)
    }
    return recorded_entry(path, real_.resolved_target(path));
}

// A source is recorded at the file its link leads to, as a run replaces it; a backup's name as
// a name. A path is looked up under both.
const recording_file_system::entry* recording_file_system::recorded_entry(
    const std::string& path, const std::string& target) const {
    // The name as given wins over the file its link leads to, so a removal recorded under the
    // link's own name is seen before an entry for the target.
    if (const auto found = entries_.find(path); found != entries_.end()) {
        return &found->second;
    }
    if (const auto found = entries_.find(target); found != entries_.end()) {
        return &found->second;
    }
    return nullptr;
}

namespace {
// Two names may share a bit, so a set bit means "perhaps recorded" and a clear one "certainly
// not".
std::size_t name_bit(std::string_view path) {
    return std::hash<std::string_view>{}(path) % (64 * recording_name_words);
}
}  // namespace

// Marks a name in the lock-free filter; bit number 70, for example, is bit 6 of word 1. Bits are
// not cleared when a temporary file goes, which costs later lookups a needless search but no wrong
// answer. A key that skipped this call would be missed by the readers, which ask the filter before
// they search the maps.
void recording_file_system::note_recorded(const std::string& key) {
    const std::size_t bit = name_bit(key);
    recorded_names_[bit / 64].fetch_or(std::uint64_t{1} << (bit % 64), std::memory_order_release);
    // A resolved target is a whole path: only such a key can be found through one.
    const bool whole_path =
        !key.empty() && (key[0] == '/' || key[0] == '\\' || (key.size() > 1 && key[1] == ':'));
    if (whole_path) {
        whole_path_recorded_.store(true, std::memory_order_release);
    }
}

bool recording_file_system::may_be_recorded(const std::string& key) const {
    const std::size_t bit = name_bit(key);
    return (recorded_names_[bit / 64].load(std::memory_order_acquire) >> (bit % 64) & 1U) != 0;
}

// The target to pass to recorded_entry, or nothing when the path cannot be in entries_ and the
// real file system may be asked at once. It takes no lock itself, and puts off the costly link
// resolution until the cheaper tests have failed to settle the matter.
std::optional<std::string> recording_file_system::target_to_look_up(const std::string& path) const {
    if (!whole_path_recorded_.load(std::memory_order_acquire)) {
        // No key is a whole path, so none is any path's resolved target: the name alone.
        return may_be_recorded(path) ? std::optional<std::string>(path) : std::nullopt;
    }
    // Temporary files set filter bits but not this flag; until the first rename or removal
    // entries_ is empty, and a link's target need not be resolved.
    if (!may_be_recorded(path) && !anything_recorded_.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    std::string target = real_.resolved_target(path);  // before the lock: a system call
    if (!may_be_recorded(path) && !may_be_recorded(target)) {
        return std::nullopt;  // neither name was ever made or removed here
    }
    return target;
}

// An empty optional means "not recorded, ask the real file system". A removed file is therefore a
// full result with ENOENT: were it empty, the caller would read the file that is still on the
// disk.
std::optional<read_result> recording_file_system::read_recorded(const std::string& path,
                                                                std::uint64_t limit) const {
    if (const auto target = target_to_look_up(path)) {
        const std::shared_lock lock(mutex_);
        if (const entry* made = recorded_entry(path, *target)) {
            if (made->removed) {
                return read_result{std::nullopt, ENOENT, {}};
            }
            auto bytes = content_of(*made, limit);
            // The entry exists but its bytes cannot be had, as when the real file behind a copy
            // has changed: an error, not a reason to fall back on the real path.
            const int error = bytes ? 0 : EIO;
            return read_result{std::move(bytes), error, made->identity};
        }
    }
    return std::nullopt;
}

read_result recording_file_system::read_bytes(const std::string& path, std::uint64_t limit) const {
    if (auto recorded = read_recorded(path, limit)) {
        return std::move(*recorded);
    }
    return real_.read_bytes(path, limit);
}

read_result recording_file_system::read_prefix_into(const std::string& path, std::uint64_t limit,
                                                    std::string storage) const {
    // Recorded content arrives in a string of its own; `storage` is used only by the real read.
    if (auto recorded = read_recorded(path, limit)) {
        return std::move(*recorded);
    }
    return real_.read_prefix_into(path, limit, std::move(storage));
}

read_result recording_file_system::read_bytes_into(const std::string& path, std::string storage,
                                                   const task_runner* run) const {
    // The largest limit asks for everything, as content_of cuts it down to the entry's size.
    if (auto recorded = read_recorded(path, std::numeric_limits<std::uint64_t>::max())) {
        return std::move(*recorded);
    }
    return real_.read_bytes_into(path, std::move(storage), run);
}

std::unique_ptr<ranged_file> recording_file_system::open_ranged(const std::string& path) const {
    if (const auto target = target_to_look_up(path)) {
        const std::shared_lock lock(mutex_);
        // Any entry, made or removed, gives no ranged file: the real file under this name does not
        // show what the run has recorded.
        if (recorded_entry(path, *target) != nullptr) {
            return nullptr;
        }
    }
    return real_.open_ranged(path);
}

bool recording_file_system::holds_bytes(const std::string& path, std::string_view bytes) const {
    if (const auto target = target_to_look_up(path)) {
        const std::shared_lock lock(mutex_);
        if (const entry* made = recorded_entry(path, *target)) {
            // One byte more than wanted is asked for, so that a longer content is told apart:
            // against 3 bytes, a recorded content of 5 yields 4 and differs. Without it, an equal
            // beginning would pass for an equal file.
            const auto content = made->removed ? std::nullopt : content_of(*made, bytes.size() + 1);
            return content && *content == bytes;
        }
    }
    return real_.holds_bytes(path, bytes);
}

// The real names less those removed, then the recorded ones that are not there yet. Temporary
// files stay out of the listing, since only entries_ is searched.
std::vector<std::string> recording_file_system::list_directory(const std::string& path) const {
    std::vector<std::string> names;
    const std::string directory = directory_key(path);
    const std::shared_lock lock(mutex_);
    for (auto& name : real_.list_directory(path)) {
        // Entries of the current directory are keyed without "./": "a.txt" in ".", but "src/a.txt"
        // in "src".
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
    return names;
}

// The real listing tells only while the run has made or removed nothing here.
bool recording_file_system::listed_as_spelled(const std::string& directory,
                                              std::string_view name) const {
    return !anything_recorded_.load(std::memory_order_acquire) &&
           real_.listed_as_spelled(directory, name);
}

bool recording_file_system::listed_as_absent(const std::string& directory,
                                             std::string_view name) const {
    return !anything_recorded_.load(std::memory_order_acquire) &&
           real_.listed_as_absent(directory, name);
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
    // Among names that fold alike the smallest in byte order wins, whatever order they are met in:
    // if "a.txt" and "A.TXT" both match, the answer is "A.TXT".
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
    return best;
}

// Looks for the path among the entries, then the temporary files, and last through its link.
// Without follow_links no target is resolved, so a link to a recorded file is reported as the real
// link it is.
std::optional<directory_entry> recording_file_system::status(const std::string& path,
                                                             bool follow_links) const {
    const auto target = follow_links ? target_to_look_up(path) : std::nullopt;
    // The filter is asked about the path itself too, because a temporary file has its bit set
    // while target_to_look_up may still return nothing.
    if (target || may_be_recorded(path)) {
        const std::shared_lock lock(mutex_);
        const entry* made = nullptr;
        if (const auto found = entries_.find(path); found != entries_.end()) {
            made = &found->second;
        } else if (const auto temporary = temporaries_.find(path);
                   temporary != temporaries_.end()) {
            made = &temporary->second;
        } else if (target) {
            made = recorded_entry(path, *target);
        }
        if (made != nullptr) {
            if (made->removed) {
                return std::nullopt;
            }
            directory_entry entry;
            entry.permission_bits = made->permission_bits;
            entry.identity = made->identity;
            return entry;
        }
    }
    return real_.status(path, follow_links);
}

std::string recording_file_system::resolved_target(const std::string& path) const {
    return real_.resolved_target(path);
}

// Takes no lock and reads entries_, so the caller must hold mutex_, as create_temporary and
// link_temporary do. Where the real file system knows no bits either, the answer is 0644.
unsigned recording_file_system::bits_of(const std::string& path) const {
    const auto target = target_to_look_up(path);
    if (const entry* made = target ? recorded_entry(path, *target) : nullptr;
        made != nullptr && !made->removed) {
        return made->permission_bits;
    }
    return real_.permission_bits(path).value_or(0644);
}

namespace {
// Keeps the separator, so that a name can be appended directly: "src/a.txt" gives "src/", and
// "a.txt" gives an empty string. A backslash counts as a separator here.
std::string directory_part(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
}  // namespace

// A temporary file of the recording: its bytes live in `temporaries_` under its name.
class recorded_temporary final : public temporary_file {
public:
    recorded_temporary(recording_file_system& owner, std::string name)
        : owner_(owner), name_(std::move(name)) {}
    ~recorded_temporary() override {
        const std::unique_lock lock(owner_.mutex_);
        if (!gone_) {
            owner_.temporaries_.erase(name_);
        }
    }
    const std::string& name() const override { return name_; }
    write_result write(std::string_view bytes) override {
        const std::unique_lock lock(owner_.mutex_);
        auto& made = owner_.temporaries_[name_];
        if (!made.copy_of.empty()) {  // more behind a copy: its bytes are needed after all
            auto copied = owner_.content_of(made, made.size);
            if (!copied) {
                return {write_status::write_failed, EIO};
            }
            made.bytes = std::move(*copied);
            made.size = made.bytes.size();
            made.copy_of.clear();
        }
        if (!owner_.append(made, bytes)) {
            return {write_status::write_failed, EIO};
        }
        return {};
    }
    write_result write_copy(std::string_view bytes, const std::string& path,
                            const file_identity& identity) override {
        if (bytes.size() == identity.size && recorded_as_copy(path, identity)) {
            return {};
        }
        return write(bytes);
    }
    write_result write_copy_by_name(const std::string& path,
                                    const file_identity& identity) override {
        if (recorded_as_copy(path, identity)) {
            return {};
        }
        // Behind other bytes, or of a file the walk wrote: the bytes are needed after all.
        auto copied = owner_.read_bytes(path);
        if (!copied.bytes) {
            return {write_status::write_failed, copied.error};
        }
        if (copied.identity != identity) {
            return {write_status::write_failed, changed_by_another_program};
        }
        return write(*copied.bytes);
    }
    int finish() override { return 0; }
    void renamed() override { gone_ = true; }

private:
    // A copy of a real file the walk has not written, taken as that file's name and identity
    // where nothing was written before it; false where the bytes are needed.
    bool recorded_as_copy(const std::string& path, const file_identity& identity) {
        const auto target = owner_.target_to_look_up(path);
        const std::unique_lock lock(owner_.mutex_);
        auto& made = owner_.temporaries_[name_];
        if (made.size != 0 || !made.copy_of.empty() || !identity.known ||
            (target && owner_.recorded_entry(path, *target) != nullptr)) {
            return false;
        }
        made.copy_of = path;
        made.copy_identity = identity;
        made.size = identity.size;
        return true;
    }

    recording_file_system& owner_;
    std::string name_;
    bool gone_ = false;
};

std::unique_ptr<temporary_file> recording_file_system::create_temporary(const std::string& target,
                                                                        const std::string& model,
                                                                        bool, write_result& made) {
    const std::unique_lock lock(mutex_);
    // For the target "src/a.txt" and a counter at 7 the name is "src/.kova-recorded-7". The
    // counter also numbers the identities in rename, and each use advances it, so no two names are
    // alike.
    const std::string name =
        directory_part(target) + ".kova-recorded-" + std::to_string(next_file_++);
    entry fresh;
    fresh.permission_bits = model.empty() ? 0644 : bits_of(model);
    temporaries_[name] = std::move(fresh);
    note_recorded(name);
    made = {};
    return std::make_unique<recorded_temporary>(*this, name);
}

std::unique_ptr<temporary_file> recording_file_system::link_temporary(const std::string& existing,
                                                                      const std::string& target,
                                                                      int& error) {
    // The old file itself under a new name: its bits, identity and bytes. A real file the walk
    // has not written is taken by its name and identity as a read gives them, as a copy by name
    // is, and read again where asked: a large source's backup is never held.
    bool written = false;
    if (const auto looked_up = target_to_look_up(existing)) {
        const std::shared_lock lock(mutex_);
        written = recorded_entry(existing, *looked_up) != nullptr;
    }
    entry linked;
    if (const auto opened = written ? read_result{} : real_.read_bytes(existing, 0);
        opened.bytes && opened.identity.known) {
        linked.copy_of = existing;
        linked.copy_identity = opened.identity;
        linked.size = opened.identity.size;
        linked.identity = opened.identity;
    } else {
        auto content = read_bytes(existing);
        if (!content.bytes) {
            error = content.error;
            return nullptr;
        }
        linked.bytes = std::move(*content.bytes);
        linked.size = linked.bytes.size();
        linked.identity = content.identity;
    }
    const std::unique_lock lock(mutex_);
    const std::string name =
        directory_part(target) + ".kova-recorded-" + std::to_string(next_file_++);
    linked.permission_bits = bits_of(existing);
    temporaries_[name] = std::move(linked);
    note_recorded(name);
    error = 0;
    return std::make_unique<recorded_temporary>(*this, name);
}

int recording_file_system::rename(const std::string& from, const std::string& to) {
    const std::unique_lock lock(mutex_);
    const auto found = temporaries_.find(from);
    if (found == temporaries_.end()) {
        return ENOENT;
    }
    entry made = std::move(found->second);
    temporaries_.erase(found);
    if (!made.identity.known) {
        made.identity.device = recorded_device;
        made.identity.file = next_file_++;
        made.identity.size = made.size;
        made.identity.known = true;
    }
    keep(made);
    recorded_.push_back(to);
    entries_[to] = std::move(made);
    note_recorded(to);
    anything_recorded_.store(true, std::memory_order_release);
    return 0;
}

bool recording_file_system::remove_file(const std::string& path) {
    if (!exists(path)) {
        return false;
    }
    const std::unique_lock lock(mutex_);
    // The real file stays where it is; this entry hides it. Dropping an earlier entry instead
    // would let the real file show through again.
    entry gone;
    gone.removed = true;
    entries_[path] = std::move(gone);
    note_recorded(path);
    // Each change adds its path, so one that is made and then removed appears twice, in the order
    // of the changes.
    recorded_.push_back(path);
    anything_recorded_.store(true, std::memory_order_release);
    return true;
}

std::unique_ptr<directory_lock> recording_file_system::lock_current_directory(bool, bool,
                                                                              int& error) {
    // The walk over this file system writes nothing: the caller holds the real lock.
    error = 0;
    return std::make_unique<directory_lock>();
}

}  // namespace kova::platform

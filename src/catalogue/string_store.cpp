#include "catalogue/string_store.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#define KOVA_SSE2 1
#endif

#include "common/processor.h"
#include "platform/dos_path.h"

namespace kova {

namespace {
std::string joined_path(std::string_view directory, std::string_view name) {
    std::string path(directory);
    if (!path.empty() && path.back() != '\\') {
        path += '\\';
    }
    path += name;
    return path;
}

// Records are counted in 16 bits taken as signed, so no record past the 32767th can be asked
// for: only the bytes up to it are read, whatever the file's size.
constexpr std::uint64_t most_records = 32767;
constexpr std::uint64_t bytes_needed = 3 + most_records * 255;

// The widest step: 32 bytes with AVX2, else 16.
constexpr std::size_t text_step = 32;

#if KOVA_SSE2
// Where the storage's text goes on and how many records are copied so far.
struct copy_cursor {
    const char* record;
    char* next;
    std::size_t n;
};

// The NULs among the `width` bytes at `from`, copied to `to`, one bit each.
struct sse2_step {
    static constexpr std::size_t width = 16;
    static unsigned copy(const char* from, char* to) {
        const __m128i step = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), step);
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(step, _mm_setzero_si128())));
    }
};
struct avx2_step {
    static constexpr std::size_t width = 32;
    __attribute__((target("avx2"))) static unsigned copy(const char* from, char* to) {
        const __m256i step = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), step);
        return static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(step, _mm256_setzero_si256())));
    }
};

// The records from the cursor on whose steps all stay before `end`, each text found as it is
// copied a step at a time.
template <class step_kind>
__attribute__((always_inline)) inline void copy_in_steps(copy_cursor& at, std::size_t count,
                                                         std::size_t record_length, const char* end,
                                                         char* const to,
                                                         string_file::text_place* places) {
    constexpr std::size_t width = step_kind::width;
    const std::size_t stepped = (record_length + width - 1) / width * width;
    // Kept in registers: the places written could otherwise be the cursor's.
    const char* record = at.record;
    char* next = at.next;
    std::size_t n = at.n;
    if (n >= count || static_cast<std::size_t>(end - record) < stepped) {
        return;
    }
    // The records whose last step ends at `end` at the latest.
    const std::size_t fitting =
        std::min(count, n + (static_cast<std::size_t>(end - record) - stepped) / record_length + 1);
    for (; n < fitting; ++n) {
        std::size_t length = 0;
        for (;;) {
            const unsigned nuls = step_kind::copy(record + length, next + length);
            if (nuls != 0) {
                length =
                    std::min(length + static_cast<std::size_t>(__builtin_ctz(nuls)), record_length);
                break;
            }
            length += width;
            if (length >= record_length) {
                length = record_length;
                break;
            }
        }
        places[n] = {static_cast<std::uint32_t>(next - to), static_cast<std::uint32_t>(length)};
        next += length;
        record += record_length;
    }
    at = {record, next, n};
}

__attribute__((target("avx2"))) void copy_in_avx2_steps(copy_cursor& at, std::size_t count,
                                                        std::size_t record_length, const char* end,
                                                        char* const to,
                                                        string_file::text_place* places) {
    copy_in_steps<avx2_step>(at, count, record_length, end, to, places);
}
#endif

// Copies each record's text, up to its first NUL or the record's end, to `to` one after the
// other, and notes where each went in `places`: how many bytes they take. `to` has room for
// every record whole and `text_step` bytes more. A text is found as it is copied, a step at a
// time: the bytes a step copies past the text's end are overwritten by the next text, and no
// step reads past `end`, where the records end.
std::size_t copy_texts(const char* record, std::size_t count, std::size_t record_length,
                       const char* end, char* const to, string_file::text_place* places) {
    char* next = to;
    std::size_t n = 0;
#if KOVA_SSE2
    copy_cursor at{record, next, 0};
    if (has_avx2) {
        copy_in_avx2_steps(at, count, record_length, end, to, places);
    }
    copy_in_steps<sse2_step>(at, count, record_length, end, to, places);
    record = at.record;
    next = at.next;
    n = at.n;
#endif
    for (; n < count; ++n) {
        const void* const found = std::memchr(record, '\0', record_length);
        const std::size_t length =
            found == nullptr ? record_length
                             : static_cast<std::size_t>(static_cast<const char*>(found) - record);
        std::memcpy(next, record, length);
        places[n] = {static_cast<std::uint32_t>(next - to), static_cast<std::uint32_t>(length)};
        next += length;
        record += record_length;
    }
    return static_cast<std::size_t>(next - to);
}

// The layout and record count of a file of `file_size` bytes that begins with `head` (its
// first three bytes, or all of a shorter file).
void read_layout(string_file& file, std::string_view head, std::uint64_t file_size) {
    if (head.size() >= 2 && head[0] == '\xff' && head[1] == '\xff') {
        // With only the two marker bytes there is no record length: the file holds no record.
        file.record_length = head.size() >= 3 ? static_cast<unsigned char>(head[2]) : 0;
        file.data_offset = 3;
    } else {
        file.record_length = headerless_record_length;
        file.data_offset = 0;
    }
    if (file.record_length != 0 && file_size > file.data_offset) {
        const auto records = (file_size - file.data_offset) / file.record_length;
        file.record_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(records));
    }
}

// The records that can be asked for: at most 32767, whatever the file's size.
std::size_t records_to_read(const string_file& file) {
    if (file.record_length == 0 || file.size <= file.data_offset) {
        return 0;
    }
    return static_cast<std::size_t>(
        std::min<std::uint64_t>((file.size - file.data_offset) / file.record_length, most_records));
}

// Room for the texts of `records` records of the file: every record whole and a step more, as
// a text is copied a step at a time and the bytes a step copies past its end are overwritten
// by the next text. Only the pages the texts reach are ever touched.
void make_room_for_texts(string_file& file, std::size_t records) {
    file.texts = std::make_unique_for_overwrite<string_file::text_place[]>(records);
    file.contents =
        std::make_unique_for_overwrite<char[]>(records * file.record_length + text_step);
}

// Each text once, up to its first NUL, from `bytes`, the file up to its last record that can be
// asked for (fewer where it ends sooner): the annotator asks for the same ones again and again.
void take_texts(string_file& file, std::string_view bytes) {
    if (records_to_read(file) == 0) {
        return;
    }
    const std::size_t available =
        (bytes.size() - std::min<std::size_t>(bytes.size(), file.data_offset)) / file.record_length;
    file.held = std::min(records_to_read(file), available);
    make_room_for_texts(file, file.held);
    copy_texts(bytes.data() + file.data_offset, file.held, file.record_length,
               bytes.data() + bytes.size(), file.contents.get(), file.texts.get());
}

// The same from the file as opened, read a part at a time into a buffer that stays in the
// caches: a part that cannot be read ends the texts there, as the file's end would.
void take_texts(string_file& file, const platform::ranged_file& opened) {
    const std::size_t records = records_to_read(file);
    if (records == 0) {
        return;
    }
    make_room_for_texts(file, records);
    constexpr std::size_t part_size = std::size_t{64} << 10;
    const std::size_t per_part = std::max<std::size_t>(1, part_size / file.record_length);
    const auto part = std::make_unique_for_overwrite<char[]>(per_part * file.record_length);
    std::size_t taken = 0;
    std::size_t written = 0;
    while (taken < records) {
        const std::size_t wanted = std::min(per_part, records - taken);
        const std::int64_t got =
            opened.read_at(file.data_offset + std::uint64_t{taken} * file.record_length, part.get(),
                           wanted * file.record_length);
        const std::size_t whole = got > 0 ? static_cast<std::size_t>(got) / file.record_length : 0;
        if (whole == 0) {
            break;
        }
        string_file::text_place* const places = file.texts.get() + taken;
        const std::size_t copied =
            copy_texts(part.get(), whole, file.record_length, part.get() + got,
                       file.contents.get() + written, places);
        for (std::size_t n = 0; n < whole; ++n) {
            places[n].at += static_cast<std::uint32_t>(written);  // placed from the part's start
        }
        written += copied;
        taken += whole;
        if (whole < wanted) {
            break;  // the file ends sooner than when it was opened
        }
    }
    file.held = taken;
}
}  // namespace

std::optional<failure> string_store::open_string_file(int number, std::string_view directory,
                                                      std::string_view name) {
    const auto index = static_cast<std::size_t>(number);
    string_file& file = files_of_.at(index);
    file = string_file{};
    unread_[index].reset();
    file.path = joined_path(directory, name);
    const std::string tried = platform::resolve_dos_path(files_, file.path);
    // Opened to be read later where the file system can; else read whole now.
    if (auto opened = files_.open_ranged(tried)) {
        char head[3];
        const std::int64_t got = opened->read_at(0, head, sizeof head);
        if (got >= 0) {
            file.open = true;
            file.size = opened->identity().size;
            read_layout(file, {head, static_cast<std::size_t>(got)}, file.size);
            unread_[index] = std::move(opened);
            texts_read_[index].store(false, std::memory_order_release);
            return std::nullopt;
        }
    }
    auto read = files_.read_prefix_into(tried, bytes_needed, std::move(read_storage_));
    if (!read.bytes) {
        file = string_file{};
        texts_read_[index].store(true, std::memory_order_release);
        // The path as it was tried, so that a mistyped directory shows where it led.
        return failure::of_string_file(failure_kind::cannot_access_string_file, number,
                                       std::string(name), files_.shown_name(tried), read.error);
    }
    file.open = true;
    file.size = std::max<std::uint64_t>(read.identity.size, read.bytes->size());
    read_layout(file, std::string_view(*read.bytes).substr(0, 3), file.size);
    take_texts(file, *read.bytes);
    texts_read_[index].store(true, std::memory_order_release);
    read_storage_ = std::move(*read.bytes);
    return std::nullopt;
}

// While another thread reads the texts asked for, this one reads those of a file no thread has
// begun instead of waiting: the threads that start annotating at once all ask for texts at
// once, and read the files side by side, not each in turn behind one.
void string_store::read_texts(std::size_t index) const {
    while (!reading_[index].try_lock()) {
        if (!read_texts_of_another()) {
            reading_[index].lock();
            break;
        }
    }
    const std::lock_guard lock(reading_[index], std::adopt_lock);
    take_texts_locked(index);
}

bool string_store::read_texts_of_another() const {
    for (std::size_t other = 0; other < files_of_.size(); ++other) {
        if (!texts_read_[other].load(std::memory_order_acquire) && reading_[other].try_lock()) {
            const std::lock_guard lock(reading_[other], std::adopt_lock);
            take_texts_locked(other);
            return true;
        }
    }
    return false;
}

// With the file's lock held.
void string_store::take_texts_locked(std::size_t index) const {
    if (texts_read_[index].load(std::memory_order_relaxed)) {
        return;  // read by the thread this one waited for
    }
    if (unread_[index]) {
        take_texts(files_of_[index], *unread_[index]);
        unread_[index].reset();  // its descriptor is given back
    }
    texts_read_[index].store(true, std::memory_order_release);
}

std::int16_t string_store::string_count(int number) const {
    if (!valid(number)) {
        return 0;
    }
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(files_of_[number].record_count));
}

}  // namespace kova

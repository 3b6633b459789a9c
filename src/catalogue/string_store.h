// The string files: binary files of fixed-length records, one text per record, numbered from 1.
//
//   offset 0, 16 bits: FF FF when the file has a header; anything else means none
//   offset 2,  8 bits: with the header, the length of every record (0 to 255)
//   offset 3:          with the header, the first record
//
// A file without the header holds 161-byte records from offset 0. The record count is the data
// length divided by the record length, rounded down (0 for a record length of 0); a record's text
// runs up to its first NUL byte or to its end.
//
// The store reads each file once, read-only, and serves every later count and text from memory:
// its layout and count when it is opened, its texts when the first of them is asked for (from
// the file as opened, by whichever thread asks first: the threads that annotate read the files
// they need at once instead of one thread reading all of them before any starts). Only the
// records that can be asked for are read (a record number is at most 32767): a huge file costs
// no more than that.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "platform/file_system.h"

namespace kova {

inline constexpr int string_file_numbers = 20;
inline constexpr std::uint32_t headerless_record_length = 161;

struct string_file {
    bool open = false;
    std::uint32_t record_length = 0;
    std::uint32_t data_offset = 0;
    std::int32_t record_count = 0;
    std::uint64_t size = 0;            // the file's length in bytes
    std::string path;                  // the directory and file name as joined
    std::unique_ptr<char[]> contents;  // every record's text, one after the other
    // Where each record's text is in `contents`: eight bytes a record, so that more of them stay
    // in the caches while a source streams through.
    struct text_place {  // no initial values: a table of them is made without filling it
        std::uint32_t at;
        std::uint32_t size;
    };
    std::unique_ptr<text_place[]> texts;  // never filled first: every place is written once
    std::size_t held = 0;                 // the records whose texts are kept, once read

    std::string_view text(std::size_t index) const {
        return {contents.get() + texts[index].at, texts[index].size};
    }
};

class string_store {
public:
    explicit string_store(platform::file_system& files) : files_(files) {}

    // Sets up string file `number` (0 to 19) for `name` in `directory`: opens it and reads its
    // layout (its texts are read as the first is asked for). When the file cannot be read the
    // descriptor is empty and the failure says why.
    std::optional<failure> open_string_file(int number, std::string_view directory,
                                            std::string_view name);

    // The text of record `n`, or the empty text for a number outside 1..count or a file that is
    // not open. Valid until the file is opened again. Inline: every call annotated asks for it.
    std::string_view read_string(int number, int n) const {
        if (valid(number)) {
            with_texts(static_cast<std::size_t>(number));
        }
        return read_string_read_before(number, n);
    }

    // read_string of a file whose texts a read_string has read before, on this thread or on one
    // whose writes this one has seen since: without the look whether they are read (the
    // annotator's, for a record it has shown before: every call of an up-to-date source).
    std::string_view read_string_read_before(int number, int n) const {
        if (!valid(number) || n < 1) {
            return {};
        }
        const string_file& file = files_of_[static_cast<std::size_t>(number)];
        if (!file.open || static_cast<std::size_t>(n - 1) >= file.held) {
            return {};
        }
        return file.text(static_cast<std::size_t>(n - 1));
    }

    // The record count as its low 16 bits taken as signed; 0 for a file that is not open.
    std::int16_t string_count(int number) const;

    // The descriptor of string file `number`, as its last opening left it, with its texts.
    const string_file& descriptor(int number) const {
        static_cast<void>(files_of_.at(static_cast<std::size_t>(number)));  // throws outside 0..19
        return with_texts(static_cast<std::size_t>(number));
    }

private:
    static bool valid(int number) { return number >= 0 && number < string_file_numbers; }

    // The descriptor at `index` once its texts are read: by this thread where no other has
    // begun them (those that ask meanwhile read other files' texts, or wait).
    const string_file& with_texts(std::size_t index) const {
        if (!texts_read_[index].load(std::memory_order_acquire)) {
            read_texts(index);
        }
        return files_of_[index];
    }
    void read_texts(std::size_t index) const;
    bool read_texts_of_another() const;  // false where no file is left to begin
    void take_texts_locked(std::size_t index) const;

    platform::file_system& files_;
    // Filled in by whichever thread first asks for a text of the file (under its lock, then
    // marked read); until then only the layout and count are set. Mutable for that: to every
    // caller the store is as opened.
    mutable std::array<string_file, string_file_numbers> files_of_{};
    mutable std::array<std::unique_ptr<platform::ranged_file>, string_file_numbers> unread_{};
    mutable std::array<std::atomic<bool>, string_file_numbers> texts_read_{};
    mutable std::array<std::mutex, string_file_numbers> reading_{};
    // Where the file system cannot read in ranges, the storage each file is read into whole
    // before its texts are taken out of it: one for all, so that only the texts take memory of
    // their own.
    std::string read_storage_;
};

}  // namespace kova

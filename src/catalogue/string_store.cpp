#include "catalogue/string_store.h"

#include <algorithm>
#include <cstring>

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

// The layout and the texts of `bytes`, the file up to its last record that can be asked for;
// each text is kept in the descriptor's own storage, the bytes are not held.
void read_layout(string_file& file, std::string_view bytes, std::uint64_t file_size) {
    if (bytes.size() >= 2 && bytes[0] == '\xff' && bytes[1] == '\xff') {
        // With only the two marker bytes there is no record length: the file holds no record.
        file.record_length = bytes.size() >= 3 ? static_cast<unsigned char>(bytes[2]) : 0;
        file.data_offset = 3;
    } else {
        file.record_length = headerless_record_length;
        file.data_offset = 0;
    }
    if (file.record_length != 0 && file_size > file.data_offset) {
        const auto records = (file_size - file.data_offset) / file.record_length;
        file.record_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(records));
        // Each text once, up to its first NUL: the annotator asks for the same ones again and
        // again.
        const auto held = std::min<std::uint64_t>(
            {records, most_records,
             (bytes.size() - std::min<std::size_t>(bytes.size(), file.data_offset)) /
                 file.record_length});
        file.texts.resize(held);
        const auto record_at = [&](std::size_t n) {
            return bytes.data() + file.data_offset + n * file.record_length;
        };
        std::size_t text_bytes = 0;
        for (std::size_t n = 0; n < held; ++n) {
            const void* const nul = std::memchr(record_at(n), '\0', file.record_length);
            const std::size_t length =
                nul == nullptr
                    ? file.record_length
                    : static_cast<std::size_t>(static_cast<const char*>(nul) - record_at(n));
            file.texts[n] = {static_cast<std::uint32_t>(text_bytes),
                             static_cast<std::uint32_t>(length)};
            text_bytes += length;
        }
        // Storage of its own, never filled first.
        file.contents = std::make_unique_for_overwrite<char[]>(text_bytes);
        for (std::size_t n = 0; n < held; ++n) {
            std::memcpy(file.contents.get() + file.texts[n].at, record_at(n), file.texts[n].size);
        }
    }
}
}  // namespace

std::optional<failure> string_store::open_string_file(int number, std::string_view directory,
                                                      std::string_view name) {
    string_file& file = files_of_.at(static_cast<std::size_t>(number));
    file = string_file{};
    file.path = joined_path(directory, name);
    const std::string tried = platform::resolve_dos_path(files_, file.path);
    auto read = files_.read_prefix_into(tried, bytes_needed, std::move(read_storage_));
    if (!read.bytes) {
        file = string_file{};
        // The path as it was tried, so that a mistyped directory shows where it led.
        return failure::of_string_file(failure_kind::cannot_access_string_file, number,
                                       std::string(name), files_.shown_name(tried), read.error);
    }
    file.open = true;
    file.size = std::max<std::uint64_t>(read.identity.size, read.bytes->size());
    read_layout(file, *read.bytes, file.size);
    read_storage_ = std::move(*read.bytes);
    return std::nullopt;
}

std::string_view string_store::read_string(int number, int n) const {
    if (!valid(number) || n < 1) {
        return {};
    }
    const string_file& file = files_of_[number];
    if (!file.open || static_cast<std::size_t>(n - 1) >= file.texts.size()) {
        return {};
    }
    return file.text(static_cast<std::size_t>(n - 1));
}

std::int16_t string_store::string_count(int number) const {
    if (!valid(number)) {
        return 0;
    }
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(files_of_[number].record_count));
}

}  // namespace kova

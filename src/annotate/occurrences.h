// The occurrences of a needle in a text, asked for at positions that never go back. Each
// answer is cached until the position passes it, so a whole text is searched once: a short
// needle with the C library's vectorised memchr, a longer one by Horspool's skip table.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kova {

// The first `byte` in `text` at or after `from`, or npos: the C library's vectorised memchr.
inline std::size_t find_byte(std::string_view text, char byte, std::size_t from) {
    if (from >= text.size()) {
        return std::string_view::npos;
    }
    const void* found = std::memchr(text.data() + from, byte, text.size() - from);
    return found == nullptr
               ? std::string_view::npos
               : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

// What searching for one needle needs; built once and used for many texts.
class needle_searcher {
public:
    explicit needle_searcher(std::string_view needle) : needle_(needle) {
        if (needle.size() > short_needle) {
            skip_.fill(static_cast<std::uint32_t>(needle.size()));
            for (std::size_t i = 0; i + 1 < needle.size(); ++i) {
                skip_[static_cast<unsigned char>(needle[i])] =
                    static_cast<std::uint32_t>(needle.size() - 1 - i);
            }
        }
    }

    // The first occurrence in `text` at or after `from`, or npos.
    std::size_t find(std::string_view text, std::size_t from) const {
        const std::size_t m = needle_.size();
        if (m == 0 || from >= text.size() || text.size() - from < m) {
            return std::string_view::npos;
        }
        return m <= short_needle ? find_short(text, from) : find_long(text, from);
    }

private:
    static constexpr std::size_t short_needle = 3;

    std::size_t find_short(std::string_view text, std::size_t from) const {
        const char* const begin = text.data();
        const char* const last = begin + text.size() - needle_.size();  // the last possible start
        for (const char* at = begin + from; at <= last;) {
            const auto* found = static_cast<const char*>(
                std::memchr(at, needle_[0], static_cast<std::size_t>(last - at) + 1));
            if (found == nullptr) {
                break;
            }
            if (std::memcmp(found + 1, needle_.data() + 1, needle_.size() - 1) == 0) {
                return static_cast<std::size_t>(found - begin);
            }
            at = found + 1;
        }
        return std::string_view::npos;
    }

    std::size_t find_long(std::string_view text, std::size_t from) const {
        const std::size_t m = needle_.size();
        const char last_byte = needle_[m - 1];
        for (std::size_t at = from; at + m <= text.size();) {
            const char c = text[at + m - 1];
            if (c == last_byte && std::memcmp(text.data() + at, needle_.data(), m - 1) == 0) {
                return at;
            }
            at += skip_[static_cast<unsigned char>(c)];
        }
        return std::string_view::npos;
    }

    std::string_view needle_;
    std::array<std::uint32_t, 256> skip_{};
};

class occurrence_cursor {
public:
    // The searcher and the text must outlive the cursor.
    occurrence_cursor(std::string_view text, const needle_searcher& searcher)
        : text_(text), searcher_(&searcher) {}

    // The first occurrence at or after `position`, or npos. Positions must not decrease.
    std::size_t next_from(std::size_t position) {
        if (!searched_ || (next_ != std::string_view::npos && next_ < position)) {
            searched_ = true;
            next_ = searcher_->find(text_, position);
        }
        return next_;
    }

private:
    std::string_view text_;
    const needle_searcher* searcher_;
    std::size_t next_ = std::string_view::npos;
    bool searched_ = false;
};

}  // namespace kova

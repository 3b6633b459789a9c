// Fast searches over a source's bytes: one byte with the C library's vectorised memchr, or any
// byte of a small set, 128 bytes a step (four vectors of 32) where the processor can.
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

// The first of two bytes in `text` at or after `from`, or npos: one pass for both, 128 bytes a
// step where the processor can.
std::size_t find_either_byte(std::string_view text, char first, char second, std::size_t from);

// The last `byte` in text[from, to), or npos: 32 bytes a step where the processor can.
std::size_t find_last_byte(std::string_view text, char byte, std::size_t from, std::size_t to);

// Finds the first byte of a set. The set is kept as two tables of 16 entries, indexed by a
// byte's low and by its high four bits, whose entries share a bit exactly where the byte may be
// in the set; with a vector shuffle that answers for 32 bytes at once. Built once, used by many
// threads. With `lone_crs`, a CR that no LF follows (one at the text's end among them) is found
// too, in the same pass: a CR LF text need not be searched for its lone CRs apart.
class byte_set_finder {
public:
    explicit byte_set_finder(std::string_view bytes, bool lone_crs = false);

    // The first byte of the set in `text` at or after `from`, or npos.
    std::size_t find(std::string_view text, std::size_t from) const;

    bool holds(char byte) const { return members_[static_cast<unsigned char>(byte)]; }

    static constexpr std::uint8_t cr_bit = 0x80;  // the tables' bit of a CR, where lone CRs count

private:
    template <bool lone_crs>
    bool found_at(std::string_view text, std::size_t at) const {
        return holds(text[at]) ||
               (lone_crs && text[at] == '\r' && (at + 1 == text.size() || text[at + 1] != '\n'));
    }
    template <bool lone_crs>
    std::size_t find_one_by_one(std::string_view text, std::size_t from) const;
    template <bool lone_crs>
    std::size_t find_vectorised(std::string_view text, std::size_t from) const;

    bool lone_crs_;
    std::array<bool, 256> members_{};
    alignas(16) std::array<std::uint8_t, 16> by_low_bits_{};
    alignas(16) std::array<std::uint8_t, 16> by_high_bits_{};
};

// The CRs of a text: whether it has any, whether one stands as the first half of a CR LF, and
// whether one stands alone (a compiler takes a lone CR for a line end).
struct carriage_returns {
    bool any = false;
    bool in_crlf = false;
    bool lone = false;
};
carriage_returns carriage_returns_of(std::string_view text);
// The same where the text's first CR is known to be at `first_cr` (npos: it holds none).
carriage_returns carriage_returns_from(std::string_view text, std::size_t first_cr);

}  // namespace kova

#include "annotate/occurrences.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KOVA_VECTOR_SEARCH 1
#endif

#include <algorithm>

#include "common/processor.h"

namespace kova {

byte_set_finder::byte_set_finder(std::string_view bytes, bool lone_crs)
    : lone_crs_(lone_crs && bytes.find('\r') == std::string_view::npos) {
    // One bit for each high half that a member has; beyond the bits there are, the last is
    // shared and the tables answer for a few bytes too many, which the member table then turns
    // away. Where lone CRs are looked for, the CR has the top bit to itself: the tables answer
    // for every CR, and the vector search clears that bit where an LF follows.
    const int group_bits = lone_crs_ ? 7 : 8;
    std::array<int, 16> bit_of_high_half;
    bit_of_high_half.fill(-1);
    int bits_used = 0;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        members_[byte] = true;
        int& bit = bit_of_high_half[byte >> 4];
        if (bit < 0) {
            bit = bits_used < group_bits ? bits_used++ : group_bits - 1;
        }
        by_high_bits_[byte >> 4] |= static_cast<std::uint8_t>(1U << bit);
        by_low_bits_[byte & 15U] |= static_cast<std::uint8_t>(1U << bit);
    }
    if (lone_crs_) {
        by_high_bits_['\r' >> 4] |= cr_bit;
        by_low_bits_['\r' & 15U] |= cr_bit;
    }
}

template <bool lone_crs>
std::size_t byte_set_finder::find_one_by_one(std::string_view text, std::size_t from) const {
    for (std::size_t at = from; at < text.size(); ++at) {
        if (found_at<lone_crs>(text, at)) {
            return at;
        }
    }
    return std::string_view::npos;
}

#if KOVA_VECTOR_SEARCH
// The tables as the shuffle takes them, and the bytes of 32 that may be in the set.
struct shuffle_tables {
    __m256i by_low_bits;
    __m256i by_high_bits;
};

// Nonzero where a byte of the 32 at `bytes` may be in the set, and with `lone_crs` where a CR
// stands that the byte behind it (which must be there) is no LF of.
template <bool lone_crs = false>
__attribute__((target("avx2"))) inline __m256i possible_members(const char* bytes,
                                                                const shuffle_tables& tables) {
    const __m256i low_half = _mm256_set1_epi8(0x0f);
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
    if constexpr (lone_crs) {
        // Every CR has the CR bit from the tables; one with an LF behind it loses it.
        const __m256i line_feeds_behind =
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 1)),
                              _mm256_set1_epi8('\n'));
        return _mm256_andnot_si256(
            _mm256_and_si256(line_feeds_behind,
                             _mm256_set1_epi8(static_cast<char>(byte_set_finder::cr_bit))),
            possible_members<false>(bytes, tables));
    }
    const __m256i low = _mm256_shuffle_epi8(tables.by_low_bits, _mm256_and_si256(block, low_half));
    const __m256i high = _mm256_shuffle_epi8(
        tables.by_high_bits, _mm256_and_si256(_mm256_srli_epi16(block, 4), low_half));
    return _mm256_and_si256(low, high);
}

__attribute__((target("avx2"))) inline std::uint32_t candidates_of(__m256i possible) {
    return ~static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(possible, _mm256_setzero_si256())));
}

__attribute__((target("avx2"))) inline std::uint32_t candidates_in(const char* bytes,
                                                                   const shuffle_tables& tables) {
    return candidates_of(possible_members(bytes, tables));
}

template <bool lone_crs>
__attribute__((target("avx2"))) std::size_t byte_set_finder::find_vectorised(
    std::string_view text, std::size_t from) const {
    const shuffle_tables tables{_mm256_broadcastsi128_si256(_mm_load_si128(
                                    reinterpret_cast<const __m128i*>(by_low_bits_.data()))),
                                _mm256_broadcastsi128_si256(_mm_load_si128(
                                    reinterpret_cast<const __m128i*>(by_high_bits_.data())))};
    const char* const data = text.data();
    const std::size_t size = text.size();
    // The first member among the candidates of the block at `base`, or npos.
    const auto first_member = [&](std::uint64_t candidates, std::size_t base) {
        for (; candidates != 0; candidates &= candidates - 1) {
            const std::size_t found = base + static_cast<std::size_t>(__builtin_ctzll(candidates));
            if (found_at<lone_crs>(text, found)) {
                return found;
            }
        }
        return std::string_view::npos;
    };
    if (size < 32) {
        return find_one_by_one<lone_crs>(text, from);
    }
    std::size_t at = from;
    // 128 bytes a step: most steps hold no candidate, which one test tells. A lone CR is told by
    // the byte behind it, which the step must hold too.
    constexpr std::size_t looked_behind = lone_crs ? 1 : 0;
    for (; at + 128 + looked_behind <= size; at += 128) {
        const __m256i first = possible_members<lone_crs>(data + at, tables);
        const __m256i second = possible_members<lone_crs>(data + at + 32, tables);
        const __m256i third = possible_members<lone_crs>(data + at + 64, tables);
        const __m256i fourth = possible_members<lone_crs>(data + at + 96, tables);
        const __m256i any =
            _mm256_or_si256(_mm256_or_si256(first, second), _mm256_or_si256(third, fourth));
        if (_mm256_testz_si256(any, any) != 0) {
            continue;
        }
        const std::uint64_t low_half =
            candidates_of(first) | static_cast<std::uint64_t>(candidates_of(second)) << 32;
        if (const std::size_t found = first_member(low_half, at); found != std::string_view::npos) {
            return found;
        }
        const std::uint64_t high_half =
            candidates_of(third) | static_cast<std::uint64_t>(candidates_of(fourth)) << 32;
        if (const std::size_t found = first_member(high_half, at + 64);
            found != std::string_view::npos) {
            return found;
        }
    }
    if constexpr (lone_crs) {
        return find_one_by_one<lone_crs>(text, at);  // at most 128 bytes
    }
    // The rest in blocks of 32 that end at the text's end at the latest, the bytes before `at`
    // left out.
    for (; at < size; at += 32) {
        const std::size_t base = std::min(at, size - 32);
        const std::uint64_t candidates = candidates_in(data + base, tables) >> (at - base)
                                                                                   << (at - base);
        if (const std::size_t found = first_member(candidates & 0xffffffffU, base);
            found != std::string_view::npos) {
            return found;
        }
    }
    return std::string_view::npos;
}

std::size_t byte_set_finder::find(std::string_view text, std::size_t from) const {
    if (!has_avx2) {
        return lone_crs_ ? find_one_by_one<true>(text, from) : find_one_by_one<false>(text, from);
    }
    return lone_crs_ ? find_vectorised<true>(text, from) : find_vectorised<false>(text, from);
}
#else
std::size_t byte_set_finder::find(std::string_view text, std::size_t from) const {
    return lone_crs_ ? find_one_by_one<true>(text, from) : find_one_by_one<false>(text, from);
}
#endif

namespace {
std::size_t find_either_byte_one_by_one(std::string_view text, char first, char second,
                                        std::size_t from) {
    for (std::size_t at = from; at < text.size(); ++at) {
        if (text[at] == first || text[at] == second) {
            return at;
        }
    }
    return std::string_view::npos;
}

#if KOVA_VECTOR_SEARCH
__attribute__((target("avx2"))) std::size_t find_either_byte_vectorised(std::string_view text,
                                                                        char first, char second,
                                                                        std::size_t from) {
    const __m256i firsts = _mm256_set1_epi8(first);
    const __m256i seconds = _mm256_set1_epi8(second);
    const char* const data = text.data();
    const auto either_at = [&](std::size_t at) __attribute__((target("avx2"))) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
        return _mm256_or_si256(_mm256_cmpeq_epi8(block, firsts), _mm256_cmpeq_epi8(block, seconds));
    };
    const auto first_in = [](__m256i found) __attribute__((target("avx2"))) {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(found));
    };
    std::size_t at = from;
    for (; at + 128 <= text.size(); at += 128) {
        const __m256i a = either_at(at), b = either_at(at + 32), c = either_at(at + 64),
                      d = either_at(at + 96);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
        if (_mm256_testz_si256(any, any) != 0) {
            continue;
        }
        const __m256i blocks[] = {a, b, c, d};
        for (std::size_t i = 0; i < 4; ++i) {
            if (const std::uint32_t found = first_in(blocks[i]); found != 0) {
                return at + 32 * i + static_cast<std::size_t>(__builtin_ctz(found));
            }
        }
    }
    for (; at + 32 <= text.size(); at += 32) {
        if (const std::uint32_t found = first_in(either_at(at)); found != 0) {
            return at + static_cast<std::size_t>(__builtin_ctz(found));
        }
    }
    return find_either_byte_one_by_one(text, first, second, at);
}
#endif
}  // namespace

std::size_t find_either_byte(std::string_view text, char first, char second, std::size_t from) {
#if KOVA_VECTOR_SEARCH
    if (has_avx2) {
        return find_either_byte_vectorised(text, first, second, from);
    }
#endif
    return find_either_byte_one_by_one(text, first, second, from);
}

namespace {
std::size_t find_last_byte_one_by_one(const char* data, char byte, std::size_t from,
                                      std::size_t to) {
    for (std::size_t at = to; at > from; --at) {
        if (data[at - 1] == byte) {
            return at - 1;
        }
    }
    return std::string_view::npos;
}

#if KOVA_VECTOR_SEARCH
// The bytes before `from` may be read where `to` is 32 bytes or more into the text: the last
// block then overlaps them, and their findings are dropped.
__attribute__((target("avx2"))) std::size_t find_last_byte_vectorised(const char* data, char byte,
                                                                      std::size_t from,
                                                                      std::size_t to) {
    const __m256i wanted = _mm256_set1_epi8(byte);
    const auto found_in = [&](std::size_t end) __attribute__((target("avx2"))) {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + end - 32)), wanted)));
    };
    for (; to >= from + 32; to -= 32) {
        if (const std::uint32_t found = found_in(to); found != 0) {
            return to - 1 - static_cast<std::size_t>(__builtin_clz(found));
        }
    }
    if (to <= from) {
        return std::string_view::npos;
    }
    if (to < 32) {
        return find_last_byte_one_by_one(data, byte, from, to);
    }
    const std::uint32_t found = found_in(to) >> (from - (to - 32)) << (from - (to - 32));
    return found == 0 ? std::string_view::npos
                      : to - 1 - static_cast<std::size_t>(__builtin_clz(found));
}
#endif
}  // namespace

std::size_t find_last_byte(std::string_view text, char byte, std::size_t from, std::size_t to) {
#if KOVA_VECTOR_SEARCH
    if (has_avx2) {
        return find_last_byte_vectorised(text.data(), byte, from, to);
    }
#endif
    return find_last_byte_one_by_one(text.data(), byte, from, to);
}

namespace {
// The CRs from `at` on, one byte at a time, added to `found`.
void add_carriage_returns(std::string_view text, std::size_t at, carriage_returns& found) {
    for (; at < text.size(); ++at) {
        if (text[at] == '\r') {
            (at + 1 < text.size() && text[at + 1] == '\n' ? found.in_crlf : found.lone) = true;
        }
    }
}

#if KOVA_VECTOR_SEARCH
// The CRs from `at` on where one kind of CR is known to be there already: the blocks are looked
// at for the other kind alone (a CR with an LF behind it, or one without), which is found by
// comparing each block with the block one byte on. The findings are gathered in a vector and
// looked at every 4 KiB. Where the text goes on from: its end once both kinds are found.
template <bool lone_wanted>
__attribute__((target("avx2"))) std::size_t add_other_carriage_returns_vectorised(
    std::string_view text, std::size_t at, bool& found) {
    const __m256i carriage_return = _mm256_set1_epi8('\r');
    const __m256i line_feed = _mm256_set1_epi8('\n');
    constexpr std::size_t stretch = 4096;
    while (at + 33 <= text.size() && !found) {
        __m256i wanted = _mm256_setzero_si256();
        const std::size_t stop = std::min(text.size() - 32, at + stretch);
        const auto add_block = [&](const char* block) __attribute__((target("avx2"))) {
            const __m256i crs = _mm256_cmpeq_epi8(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block)), carriage_return);
            const __m256i followed_by_lf = _mm256_cmpeq_epi8(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 1)), line_feed);
            wanted = _mm256_or_si256(wanted, lone_wanted ? _mm256_andnot_si256(followed_by_lf, crs)
                                                         : _mm256_and_si256(crs, followed_by_lf));
        };
        for (; at + 33 <= stop; at += 64) {
            add_block(text.data() + at);
            add_block(text.data() + at + 32);
        }
        for (; at + 1 <= stop; at += 32) {
            add_block(text.data() + at);
        }
        found = _mm256_movemask_epi8(wanted) != 0;
    }
    return found ? text.size() : at;
}
#endif
}  // namespace

carriage_returns carriage_returns_of(std::string_view text) {
    return carriage_returns_from(text, find_byte(text, '\r', 0));
}

carriage_returns carriage_returns_from(std::string_view text, std::size_t at) {
    carriage_returns found;
    if (at == std::string_view::npos) {
        return found;
    }
    found.any = true;
    // The first CR tells one kind at once; the rest of the text is searched for the other.
    const bool first_in_crlf = at + 1 < text.size() && text[at + 1] == '\n';
    (first_in_crlf ? found.in_crlf : found.lone) = true;
    ++at;
#if KOVA_VECTOR_SEARCH
    if (has_avx2) {
        at = first_in_crlf ? add_other_carriage_returns_vectorised<true>(text, at, found.lone)
                           : add_other_carriage_returns_vectorised<false>(text, at, found.in_crlf);
    }
#endif
    add_carriage_returns(text, at, found);
    return found;
}

}  // namespace kova

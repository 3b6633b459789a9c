#include "annotate/occurrences.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace kova {
namespace {

std::size_t first_of_set_one_by_one(std::string_view text, std::string_view set, std::size_t from) {
    for (std::size_t at = from; at < text.size(); ++at) {
        if (set.find(text[at]) != std::string_view::npos) {
            return at;
        }
    }
    return std::string_view::npos;
}

// Texts of every length around the edges of the 32- and 128-byte steps, and shorter than one:
// every byte value not in `set`, repeated, with one member at chosen places, each searched
// from chosen starts.
template <class Check>
void for_each_text_with_a_member(std::string_view set, const Check& check) {
    for (const std::size_t length : {0, 1, 31, 32, 33, 64, 127, 128, 129, 300}) {
        std::string filler;
        for (int byte = 0; filler.size() < length; byte = (byte + 1) % 256) {
            if (set.find(static_cast<char>(byte)) == std::string_view::npos) {
                filler += static_cast<char>(byte);
            }
        }
        for (const std::size_t place : {std::size_t{0}, std::size_t{31}, std::size_t{32},
                                        std::size_t{127}, std::size_t{128}, length - 1}) {
            std::string text = filler;
            if (place < length) {
                text[place] = set.back();
            }
            for (const std::size_t from :
                 {std::size_t{0}, std::size_t{1}, std::size_t{33}, place, place + 1, length}) {
                SCOPED_TRACE(testing::Message() << "set of " << set.size() << ", length " << length
                                                << ", member at " << place << ", from " << from);
                check(text, from);
            }
        }
    }
}

TEST(ByteSetFinder, FindsTheFirstMemberFromAnyStartInTextsOfEveryLength) {
    const std::string_view sets[] = {
        "/",
        "/\"'",
        "\"'\\?\r\n",
        // More than eight different high halves: the tables answer for bytes outside the set,
        // which must still not be found.
        std::string_view("\x01\x12\x23\x34\x45\x56\x67\x78\x89\x9a\xab", 11),
    };
    for (const auto set : sets) {
        const byte_set_finder finder(set);
        for_each_text_with_a_member(set, [&](std::string_view text, std::size_t from) {
            EXPECT_EQ(finder.find(text, from), first_of_set_one_by_one(text, set, from));
        });
    }
}

void finds_lone_crs_as_members(std::string_view set);

// A CR LF text of every length around the edges of the steps, with a CR, a member or a byte
// that parts a CR from its LF put at chosen places: a lone CR (one at the very end too) is
// found like a member, a CR of a CR LF is not.
TEST(ByteSetFinder, WithLoneCrsFindsACrThatNoLfFollowsToo) {
    const std::string_view sets[] = {
        "/\x1a",
        // More high halves than the tables have bits for, and bytes that share the CR's low or
        // high half: each is found where it stands, an LF behind it or not.
        std::string_view("/\x1a\x01\x2d\x3d\x45\x56\x67\x78\x89\x9a\xab", 12),
        // The CR a member: every CR is found.
        "/\r",
    };
    for (const auto set : sets) {
        SCOPED_TRACE(testing::Message() << "set of " << set.size());
        finds_lone_crs_as_members(set);
    }
}

void finds_lone_crs_as_members(std::string_view set) {
    const byte_set_finder finder(set, /*lone_crs=*/true);
    const auto one_by_one = [&](std::string_view text, std::size_t from) {
        for (std::size_t at = from; at < text.size(); ++at) {
            const bool lone_cr =
                text[at] == '\r' && (at + 1 == text.size() || text[at + 1] != '\n');
            if (set.find(text[at]) != std::string_view::npos || lone_cr) {
                return at;
            }
        }
        return std::string_view::npos;
    };
    for (const std::size_t length : {0, 1, 2, 31, 32, 33, 127, 128, 129, 130, 131, 300}) {
        std::string lines;
        while (lines.size() < length) {
            lines += "ab\r\n";
        }
        lines.resize(length);
        for (const char put : {'\r', '/', 'x', '\n', set[set.size() / 2]}) {
            // The places of a CR of a CR LF (2, 30, 130) put a byte before an LF.
            for (const std::size_t place :
                 {std::size_t{0}, std::size_t{2}, std::size_t{30}, std::size_t{31}, std::size_t{32},
                  std::size_t{127}, std::size_t{128}, std::size_t{129}, std::size_t{130},
                  length - 1, length}) {
                // Held without a byte behind it, so that a read past its end shows under ASan.
                const auto held = std::make_unique<char[]>(length);
                std::copy(lines.begin(), lines.end(), held.get());
                if (place < length) {
                    held[place] = put;
                }
                const std::string_view text(held.get(), length);
                for (const std::size_t from :
                     {std::size_t{0}, std::size_t{1}, std::size_t{33}, place, place + 1, length}) {
                    SCOPED_TRACE(testing::Message() << "length " << length << ", " << int{put}
                                                    << " at " << place << ", from " << from);
                    EXPECT_EQ(finder.find(text, from), one_by_one(text, from));
                }
            }
        }
    }
}

TEST(FindEitherByte, FindsTheFirstOfTheTwoFromAnyStartInTextsOfEveryLength) {
    for (const std::string_view pair : {"\r\x1a", "\x1a\r"}) {
        for_each_text_with_a_member(pair, [&](std::string_view text, std::size_t from) {
            EXPECT_EQ(find_either_byte(text, pair[0], pair[1], from),
                      first_of_set_one_by_one(text, pair, from));
        });
    }
}

// The search goes back 32 bytes a step; the last step may overlap bytes before `from`, whose
// matches must not count.
TEST(FindLastByte, FindsTheLastMatchInsideTheRangeOnly) {
    for (const std::size_t length : {0, 1, 31, 32, 33, 64, 65, 100}) {
        for (const std::size_t place : {std::size_t{0}, std::size_t{5}, std::size_t{31},
                                        std::size_t{32}, std::size_t{63}, length - 1}) {
            std::string text(length, 'a');
            if (place < length) {
                text[place] = '\n';
            }
            for (std::size_t from = 0; from <= length; ++from) {
                for (const std::size_t to : {from, from + 1, from + 31, from + 32, length}) {
                    if (to > length) {
                        continue;
                    }
                    const std::size_t expected =
                        place >= from && place < to ? place : std::string_view::npos;
                    EXPECT_EQ(find_last_byte(text, '\n', from, to), expected)
                        << "length " << length << ", match at " << place << ", range " << from
                        << " to " << to;
                }
            }
        }
    }
}

TEST(CarriageReturns, AreSortedIntoThoseOfCrLfAndLoneOnes) {
    const std::string padding(70, 'a');  // puts the CRs inside and at the edges of vector steps
    const struct {
        std::string text;
        bool any, in_crlf, lone;
    } cases[] = {
        {"", false, false, false},
        {"a\nb\n", false, false, false},
        {"a\r\nb\r\n", true, true, false},
        {"a\rb\n", true, false, true},
        {"a\r\nb\r", true, true, true},  // a CR at the very end has no LF behind it
        {padding + "\r\n" + padding + "\r\n", true, true, false},
        {padding + "\r\n" + padding + "\r" + padding, true, true, true},
        {std::string(31, 'a') + "\r\n" + std::string(31, 'a') + "\r", true, true, true},
        {std::string(32, 'a') + "\r" + std::string(32, 'a') + "\n", true, false, true},
        {std::string(5000, 'a') + "\r\n" + std::string(5000, 'a') + "\rx", true, true, true},
        // A lone CR first: the rest is searched for a CR LF.
        {"\r" + padding + padding + "\r\n" + padding, true, true, true},
        {"a\r" + std::string(5000, 'a') + "\r" + padding + "\r\n", true, true, true},
        {"a\r" + std::string(5000, 'a') + "\ra\r" + padding + "\r", true, false, true},
    };
    for (const auto& c : cases) {
        const carriage_returns found = carriage_returns_of(c.text);
        EXPECT_EQ(found.any, c.any) << c.text.size();
        EXPECT_EQ(found.in_crlf, c.in_crlf) << c.text.size();
        EXPECT_EQ(found.lone, c.lone) << c.text.size();
    }
}

}  // namespace
}  // namespace kova

// The protocol's base layer: messages framed by headers, each header a line ended by CR LF,
// the headers ended by an empty line, then the content:
//
//     Content-Length: 52\r\n
//     \r\n
//     {"jsonrpc":"2.0","id":1,"method":"shutdown"}
//
// Only Content-Length is read; other headers are skipped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kova::lsp {

// The most content one message may have; a longer one is skipped unread.
inline constexpr std::size_t longest_message = 64 * 1024 * 1024;

// Splits bytes as they come into the messages' contents.
class message_reader {
public:
    void feed(std::string_view bytes);

    struct item {
        enum class kind { content, bad_framing } what;
        std::string content;  // a message's content; for bad framing, what was wrong
    };
    // The next message, or news of headers that could not be read (they are skipped); nothing
    // until more bytes come.
    std::optional<item> next();

private:
    std::optional<item> read_headers();

    std::string buffer_;
    std::size_t consumed_ = 0;
    std::optional<std::size_t> content_length_;  // once a message's headers are read
    std::size_t skipping_ = 0;                   // content bytes of a message too long, to drop
};

// A message's content with its headers.
std::string framed(std::string_view content);

}  // namespace kova::lsp

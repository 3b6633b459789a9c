/*
 * Turns a byte stream into whole messages and puts the same framing on outgoing ones. Bytes go in
 * through feed, which only buffers them; next then parses headers and cuts out content, so a
 * caller feeds once and calls next until it returns nothing. Parsing state lives in the reader
 * between calls, so a message may be split at any byte.
 */
#include "lsp/json_rpc.h"

#include <charconv>

#include "common/text.h"

namespace kova::lsp {

namespace {
// Headers that never end are dropped once this long: none of the protocol's is.
constexpr std::size_t longest_headers = 64 * 1024;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}
}  // namespace

void message_reader::feed(std::string_view bytes) {
    // Consumed bytes are erased only once they make up half the buffer, so that many small
    // messages do not each move the rest.
    if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    // While this is above zero the buffer is fully consumed, so the first bytes fed belong to the
    // content being dropped.
    if (skipping_ > 0) {
        const std::size_t dropped = std::min(skipping_, bytes.size());
        skipping_ -= dropped;
        bytes.remove_prefix(dropped);
    }
    buffer_.append(bytes);
}

std::optional<message_reader::item> message_reader::read_headers() {
    // Blank lines between messages are no headers.
    while (consumed_ < buffer_.size() &&
           (buffer_[consumed_] == '\r' || buffer_[consumed_] == '\n')) {
        ++consumed_;
    }
    const std::string_view pending = std::string_view(buffer_).substr(consumed_);
    // The headers end at an empty line; a bare LF is taken for CR LF.
    std::size_t end = std::string_view::npos;
    std::size_t body = 0;
    for (std::size_t at = pending.find('\n'); at != std::string_view::npos;
         at = pending.find('\n', at + 1)) {
        // For "Content-Length: 5\r\n\r\nhello" the first LF is at 18, so the headers end at 19 and
        // the content begins at 21.
        const std::size_t next = at + 1;
        if (next < pending.size() && pending[next] == '\n') {
            end = at + 1, body = next + 1;
            break;
        }
        if (next + 1 < pending.size() && pending[next] == '\r' && pending[next + 1] == '\n') {
            end = at + 1, body = next + 2;
            break;
        }
    }
    if (end == std::string_view::npos) {
        if (pending.size() > longest_headers) {
            consumed_ = buffer_.size();
            return item{item::kind::bad_framing, "headers too long"};
        }
        return std::nullopt;
    }
    const std::string_view headers = pending.substr(0, end);
    consumed_ += body;
    std::optional<std::size_t> length;
    bool malformed = false;
    for (std::size_t start = 0; start < headers.size();) {
        std::size_t stop = headers.find('\n', start);
        if (stop == std::string_view::npos) {
            stop = headers.size();
        }
        const std::string_view header = trimmed(headers.substr(start, stop - start));
        start = stop + 1;
        if (header.empty()) {
            continue;
        }
        const std::size_t colon = header.find(':');
        if (colon == std::string_view::npos) {
            malformed = true;
            continue;
        }
        if (equal_case_blind(trimmed(header.substr(0, colon)), "content-length")) {
            const std::string_view value = trimmed(header.substr(colon + 1));
            std::size_t number = 0;
            const auto [ptr, error] =
                std::from_chars(value.data(), value.data() + value.size(), number);
            // The whole value must be a number: "12x", "-5", an empty value and one too large for
            // size_t are all malformed.
            if (error != std::errc() || ptr != value.data() + value.size()) {
                malformed = true;
            } else {
                length = number;
            }
        }
    }
    if (!length || malformed) {
        return item{item::kind::bad_framing, length ? "malformed header" : "no Content-Length"};
    }
    if (*length > longest_message) {
        // Dropped as it comes: what is buffered now, and the rest when it is fed.
        const std::size_t buffered = std::min(*length, buffer_.size() - consumed_);
        consumed_ += buffered;
        // With a length of 70000000 and 1000 bytes buffered, 69999000 remain for feed to drop.
        skipping_ = *length - buffered;
        return item{item::kind::bad_framing, "message too long"};
    }
    // Kept across calls, so headers are parsed once however many feeds the content takes.
    content_length_ = length;
    return std::nullopt;
}

std::optional<message_reader::item> message_reader::next() {
    if (!content_length_) {
        if (auto bad = read_headers()) {
            return bad;
        }
        if (!content_length_) {
            return std::nullopt;
        }
    }
    if (buffer_.size() - consumed_ < *content_length_) {
        return std::nullopt;
    }
    // The content is copied out, because a later feed may move or reallocate the buffer. A length
    // of 0 gives an item with empty content.
    item message{item::kind::content, buffer_.substr(consumed_, *content_length_)};
    consumed_ += *content_length_;
    content_length_.reset();
    return message;
}

std::string framed(std::string_view content) {
    // The length counts bytes, not characters, as the protocol requires.
    std::string message = "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n";
    message += content;
    return message;
}

}  // namespace kova::lsp

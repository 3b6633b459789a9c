#include "common/dos_text.h"

#include "common/text.h"

#include <cstring>

namespace kova {

std::string decode_dos_text(std::string_view bytes) {
    bytes = bytes.substr(0, bytes.find(end_of_text));
    std::string text(bytes.size(), '\0');
    char* out = text.data();
    const char* at = bytes.data();
    const char* const end = at + bytes.size();
    while (at < end) {
        const auto* cr =
            static_cast<const char*>(std::memchr(at, '\r', static_cast<std::size_t>(end - at)));
        const char* const stop = cr == nullptr ? end : cr;
        std::memcpy(out, at, static_cast<std::size_t>(stop - at));
        out += stop - at;
        at = stop + (cr == nullptr ? 0 : 1);
    }
    text.resize(static_cast<std::size_t>(out - text.data()));
    return text;
}

std::string encode_dos_text(std::string_view text) {
    std::size_t line_feeds = 0;
    for (const char* at = text.data();
         const auto* lf = static_cast<const char*>(
             std::memchr(at, '\n', static_cast<std::size_t>(text.data() + text.size() - at)));
         at = lf + 1) {
        ++line_feeds;
    }
    std::string bytes(text.size() + line_feeds, '\0');
    char* out = bytes.data();
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at < end) {
        const auto* lf =
            static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        const char* const stop = lf == nullptr ? end : lf;
        std::memcpy(out, at, static_cast<std::size_t>(stop - at));
        out += stop - at;
        if (lf == nullptr) {
            break;
        }
        *out++ = '\r';
        *out++ = '\n';
        at = lf + 1;
    }
    return bytes;
}

std::optional<std::string_view> text_reader::read_line() {
    if (at_end()) {
        return std::nullopt;
    }
    const std::string_view rest = std::string_view(text_).substr(position_);
    const auto lf = rest.find('\n');
    const auto length = lf == std::string_view::npos ? rest.size() : lf + 1;
    position_ += length;
    return rest.substr(0, length);
}

std::optional<std::string_view> text_reader::read_word() {
    const std::string_view text = text_;
    std::size_t start = std::min(position_, text.size());
    while (start < text.size() && is_white_space(text[start])) {
        ++start;
    }
    if (start == text.size()) {
        position_ = text.size();
        return std::nullopt;
    }
    std::size_t end = start;
    while (end < text.size() && !is_white_space(text[end])) {
        ++end;
    }
    position_ = end;
    return text.substr(start, end - start);
}

}  // namespace kova

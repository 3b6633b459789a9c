#include "common/dos_text.h"

namespace kova {

std::string decode_dos_text(std::string_view bytes) {
    bytes = bytes.substr(0, bytes.find(end_of_text));
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t start = 0; start < bytes.size();) {
        const auto cr = bytes.find('\r', start);
        const auto end = cr == std::string_view::npos ? bytes.size() : cr;
        text.append(bytes.substr(start, end - start));
        start = end + 1;
    }
    return text;
}

std::string encode_dos_text(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size() + text.size() / 16);
    for (std::size_t start = 0; start < text.size();) {
        const auto lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            bytes.append(text.substr(start));
            break;
        }
        bytes.append(text.substr(start, lf - start));
        bytes.append("\r\n");
        start = lf + 1;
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
    constexpr std::string_view white = " \t\n\v\f\r";
    const std::string_view rest = std::string_view(text_).substr(std::min(position_, text_.size()));
    const auto start = rest.find_first_not_of(white);
    if (start == std::string_view::npos) {
        position_ = text_.size();
        return std::nullopt;
    }
    const auto end = rest.find_first_of(white, start);
    const auto length = (end == std::string_view::npos ? rest.size() : end) - start;
    position_ += start + length;
    return rest.substr(start, length);
}

}  // namespace kova

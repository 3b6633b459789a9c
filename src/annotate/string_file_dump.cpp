#include "annotate/string_file_dump.h"

#include "annotate/annotation_line.h"

namespace kova {

namespace {
// Only so many records can be called (the count is read in 16 bits taken as signed), and only
// they are held.
constexpr std::uint64_t callable_records = 32767;

std::string layout_line(const string_file& file) {
    std::string line = file.data_offset != 0 ? "# header FF FF" : "# no header";
    line += ", record length " + std::to_string(file.record_length);
    const std::uint64_t data = file.size > file.data_offset ? file.size - file.data_offset : 0;
    const std::uint64_t records = file.record_length == 0 ? 0 : data / file.record_length;
    line += ", " + std::to_string(records) + (records == 1 ? " record" : " records");
    // With records of length 0 there is nothing that a record could be cut from.
    if (const std::uint64_t behind = data - records * file.record_length;
        behind != 0 && file.record_length != 0) {
        line += ", " + std::to_string(behind) + " bytes behind the last record (not counted)";
    }
    if (records > callable_records) {
        line += ", only the first 32767 shown: no call can name a later one";
    }
    return line + "\n";
}
}  // namespace

expected<std::string> dump_string_file(const string_file& file, std::string_view name, bool utf8) {
    std::string dump = layout_line(file);
    if (file.held == 0) {
        // The layout says why: no header and a file shorter than a record, say.
        failure empty(failure_kind::not_a_string_file, file.path, 0,
                      dump.substr(2, dump.size() - 3));
        empty.name = std::string(name);
        return empty;
    }
    std::string escaped;
    for (std::size_t at = 0; at < file.held; ++at) {
        dump += std::to_string(at + 1);
        dump += ": ";
        dump += show_text(file.text(at), escaped, utf8).text;
        dump += '\n';
    }
    return dump;
}

}  // namespace kova

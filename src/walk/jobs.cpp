#include "walk/jobs.h"

#include "common/dos_text.h"
#include "common/text.h"
#include "platform/dos_path.h"

namespace kova {

namespace {
bool ends_case_blind(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() &&
           equal_case_blind(name.substr(name.size() - suffix.size()), suffix);
}
}  // namespace

bool separates_listfile_words(char c) {
    return is_white_space(c) || c == '+' || c == ',';
}

std::string source_name_of(std::string_view word) {
    // The object suffix is looked for in the file's own name: a directory such as build.objs/
    // says nothing about the source.
    const std::string_view name = platform::after_last_separator(word);
    auto object = find_case_blind(name, ".obj");
    if (object == std::string_view::npos && ends_case_blind(name, ".o")) {
        object = name.size() - 2;
    }
    if (object == std::string_view::npos) {
        return std::string(word);
    }
    std::string source(name.substr(0, object));
    // CMake names the object of menu.c menu.c.o (menu.c.obj with a Windows compiler).
    if (!ends_case_blind(source, ".c")) {
        source += ".c";
    }
    return source;
}

std::optional<std::string> backup_name_of(std::string_view source) {
    // The cut is made in the file's own name: a ".c" in a directory (lib.core/x.c) says nothing.
    const std::string_view name = platform::after_last_separator(source);
    const auto extension = find_case_blind(name, ".c");
    if (extension == std::string_view::npos) {
        return std::nullopt;
    }
    std::string backup(name.substr(0, extension));
    backup += ".bak";
    return backup;
}

source_job job_for(const platform::file_system& files, std::string source) {
    source_job job;
    job.source = std::move(source);
    job.backup = backup_name_of(job.source);
    job.source_shown = job.source;
    if (job.backup) {
        // What the resolution found there or not is not looked up again.
        std::optional<bool> source_exists;
        job.source_path = platform::resolve_dos_path(files, job.source, source_exists);
        job.backup_path = platform::resolve_dos_path(files, *job.backup);
        if (source_exists ? *source_exists : files.exists(job.source_path)) {
            job.source_shown = files.shown_name(job.source_path);
        }
    }
    return job;
}

std::string shown_backup(const platform::file_system& files, const source_job& job) {
    if (!job.backup) {
        return {};
    }
    return files.exists(job.backup_path) ? files.shown_name(job.backup_path) : *job.backup;
}

expected<std::vector<source_job>> listfile_jobs(const platform::file_system& files,
                                                const std::string& listfile_name) {
    const auto listfile = files.read_bytes(platform::resolve_dos_path(files, listfile_name));
    if (!listfile.bytes) {
        return failure{failure_kind::cannot_access_listfile, listfile_name, listfile.error};
    }
    std::vector<source_job> jobs;
    text_reader words(decode_dos_text(*listfile.bytes));
    while (const auto word = words.read_word(separates_listfile_words)) {
        if (word->size() > longest_name) {
            source_job job;
            job.source = std::string(word->substr(0, 64)) + "...";
            job.name_too_long = true;
            job.source_shown = job.source;
            jobs.push_back(std::move(job));
            continue;
        }
        jobs.push_back(job_for(files, source_name_of(*word)));
    }
    return jobs;
}

}  // namespace kova

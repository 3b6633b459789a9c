#include "walk/jobs.h"

#include "common/dos_text.h"
#include "platform/dos_path.h"

namespace kova {

std::string source_name_of(std::string_view word) {
    // An object name: DOS's "MAIN.obj", or the "main.o" of a Unix make.
    auto object = word.find(".obj");
    if (object == std::string_view::npos && word.ends_with(".o")) {
        object = word.size() - 2;
    }
    if (object == std::string_view::npos) {
        return std::string(word);
    }
    std::string source(platform::after_last_separator(word.substr(0, object)));
    source += ".c";
    return source;
}

std::optional<std::string> backup_name_of(std::string_view source) {
    // The cut is made in the file's own name: a ".c" in a directory (lib.core/x.c) says nothing.
    const std::string_view name = platform::after_last_separator(source);
    const auto extension = name.find(".c");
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
        job.source_path = platform::resolve_dos_path(files, job.source);
        job.backup_path = platform::resolve_dos_path(files, *job.backup);
        job.backup_shown = *job.backup;
        if (files.exists(job.source_path)) {
            job.source_shown = files.shown_name(job.source_path);
        }
        if (files.exists(job.backup_path)) {
            job.backup_shown = files.shown_name(job.backup_path);
        }
    }
    return job;
}

expected<std::vector<source_job>> listfile_jobs(const platform::file_system& files,
                                                const std::string& listfile_name) {
    const auto listfile = files.read_bytes(platform::resolve_dos_path(files, listfile_name));
    if (!listfile.bytes) {
        return failure{failure_kind::cannot_access_listfile, listfile_name, listfile.error};
    }
    std::vector<source_job> jobs;
    text_reader words(decode_dos_text(*listfile.bytes));
    while (const auto word = words.read_word()) {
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

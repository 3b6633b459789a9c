// Make's listfile: each word names an object file whose C source is to be annotated. A word
// becomes a source job: the source and its backup, named as written and resolved once to native
// paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/failure.h"
#include "platform/file_system.h"

namespace kova {

// The source a listfile word names: a word holding ".obj" (exact case) is cut at its first
// ".obj", one ending in ".o" at that ".o"; either gets ".c" and keeps only the part after its
// last directory separator (C:\PROJ\OBJ\MAIN.obj and obj/main.o name MAIN.c and main.c).
// Any other word is the source's name as it stands.
std::string source_name_of(std::string_view word);

// The backup name of a source: its file name (the part after its last directory separator)
// cut at its first ".c" (exact case), with ".bak" appended, in the current directory:
// SUB\MENU.c backs up to MENU.bak, lib.core/x.c to x.bak, my.config.c to my.bak; MAIN.C or
// lib.c\readme (no ".c" in the file name) have none.
std::optional<std::string> backup_name_of(std::string_view source);

// The longest name a word may give: a longer one names no file on any system KOVA runs on.
inline constexpr std::size_t longest_name = 4096;

struct source_job {
    std::string source;                 // as derived from the listfile word (cut when too long)
    std::optional<std::string> backup;  // the backup's name, when the source has one
    std::string source_path;            // native paths; empty without a backup name
    std::string backup_path;
    bool name_too_long = false;  // the word is longer than any file name: it names no source
    // How messages and the check name the files: as they are on disk (their real case, the
    // system's separator) where they exist, as derived where they do not.
    std::string source_shown;
    std::string backup_shown;
};

// The job of a source, its names resolved against the files as they are now.
source_job job_for(const platform::file_system& files, std::string source);

// The jobs of the listfile's words, in order, or why the listfile cannot be read.
expected<std::vector<source_job>> listfile_jobs(const platform::file_system& files,
                                                const std::string& listfile_name);

}  // namespace kova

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

// The listfile's words are separated by white space and by '+' and ',', which no DOS file
// name holds (a linker's response file joins its objects with them).
bool separates_listfile_words(char c);

// The source a listfile word names, its suffixes compared whatever their case: a word whose
// file name holds ".obj" is cut there, one whose file name ends in ".o" at that ".o"; either
// keeps only its file name and gets ".c", unless that already ends in ".c" (CMake's menu.c.o).
// So C:\PROJ\OBJ\MAIN.OBJ, obj/main.o and build.objs/main.c.o name MAIN.c, main.c and main.c.
// Any other word is the source's name as it stands, directory included.
std::string source_name_of(std::string_view word);

// The backup name of a source: its file name (the part after its last directory separator)
// cut at its first ".c" (in either case), with ".bak" appended, in the current directory:
// SUB\MENU.C backs up to MENU.bak, lib.core/x.c to x.bak, my.config.c to my.bak; lib.c\readme
// (no ".c" in the file name) has none.
std::optional<std::string> backup_name_of(std::string_view source);

// The longest name a word may give: a longer one names no file on any system KOVA runs on.
inline constexpr std::size_t longest_name = 4096;

struct source_job {
    std::string source;                 // as derived from the listfile word (cut when too long)
    std::optional<std::string> backup;  // the backup's name, when the source has one
    std::string source_path;            // native paths; empty without a backup name
    std::string backup_path;
    bool name_too_long = false;  // the word is longer than any file name: it names no source
    // How messages and the check name the source: as it is on disk (its real case, the
    // system's separator) where it exists, as derived where it does not.
    std::string source_shown;
};

// The job of a source, its names resolved against the files as they are now.
source_job job_for(const platform::file_system& files, std::string source);

// How a message names the job's backup, as the source is named, looked at when the message is
// made (only messages name a backup, and most backups of a tree never annotated are not there).
std::string shown_backup(const platform::file_system& files, const source_job& job);

// The jobs of the listfile's words, in order, or why the listfile cannot be read.
expected<std::vector<source_job>> listfile_jobs(const platform::file_system& files,
                                                const std::string& listfile_name);

}  // namespace kova

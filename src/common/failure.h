// What went wrong, as a value: the kind of failure (which names its message), the file it
// concerns as the user wrote it, and the system's reason. Every room reports this way; the
// console turns it into the message text and, in the plain log, a detail line.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kova {

enum class failure_kind {
    // errors: the run's work ends
    cannot_open_bbsutl,
    no_string_file_names,
    cannot_access_listfile,
    cannot_create_backup,
    cannot_create_output,
    cannot_write_output,
    out_of_memory,
    cannot_read_string_file,  // a string file to show, named by `name`
    not_a_string_file,        // a string file to show that holds no record
    // warnings: the run goes on
    cannot_open_configuration,
    cannot_access_string_file,  // `number` and `name` say which
    string_file_is_empty,       // `number` and `name` say which
    source_changed,             // another program changed the source while the run was at it
};

struct failure {
    explicit failure(failure_kind kind, std::string file = {}, int error = 0,
                     std::string reason = {})
        : kind(kind), file(std::move(file)), error(error), reason(std::move(reason)) {}
    // A failure of the string file registered under `number` as `name`.
    static failure of_string_file(failure_kind kind, int number, std::string name,
                                  std::string file = {}, int error = 0) {
        failure failed(kind, std::move(file), error);
        failed.number = number;
        failed.name = std::move(name);
        return failed;
    }

    failure_kind kind;
    std::string file;    // the file concerned, as written; empty when none
    int error = 0;       // an errno value, or 0 when `reason` tells why
    std::string reason;  // why, where no errno tells it
    int number = 0;      // a string file's number and name, for the messages that name one
    std::string name;

    bool is_error() const { return kind < failure_kind::cannot_open_configuration; }
    // "file: reason", the detail line of the plain log; empty when there is no file.
    std::string detail() const;
};

// A value, or the failure why there is none, in the manner of std::expected: how a room hands
// a result up to the rooms above it. (Where there is no value, std::optional<failure> says the
// same.)
template <typename T>
class expected {
public:
    expected(T value) : value_(std::move(value)) {}           // NOLINT: a value converts
    expected(failure failed) : failed_(std::move(failed)) {}  // NOLINT: so does a failure

    bool has_value() const { return value_.has_value(); }
    explicit operator bool() const { return has_value(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const failure& error() const { return *failed_; }

private:
    std::optional<T> value_;
    std::optional<failure> failed_;
};

}  // namespace kova

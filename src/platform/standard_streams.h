// The process's standard input and output as byte streams, for a program that talks a protocol
// over them (the language server): no text translation, no terminal.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace kova::platform {

class standard_streams {
public:
    virtual ~standard_streams() = default;
    // Up to `size` bytes of standard input, waiting for at least one; 0 at its end or on an
    // error.
    virtual std::size_t read_input(char* into, std::size_t size) = 0;
    // All of `bytes` to standard output; false when it takes no more (the reader has gone).
    virtual bool write_output(std::string_view bytes) = 0;
    // Whether a read may wait for input that never comes (a pipe whose writer keeps it open):
    // a thread blocked in it cannot be waited for.
    virtual bool reads_may_block() const { return true; }
};

// Standard input and output of this process, for the rest of its life (a thread may still be
// reading when it ends). A write to a pipe whose reader has gone fails instead of ending the
// process.
standard_streams& native_standard_streams();

}  // namespace kova::platform

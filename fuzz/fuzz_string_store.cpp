// Any bytes as a string file, any record numbers.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "catalogue/string_store.h"
#include "platform/memory_file_system.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto numbers = input.ConsumeIntegralInRange<int>(0, 8);
    std::vector<int> records;
    for (int i = 0; i < numbers; ++i) {
        records.push_back(input.ConsumeIntegral<int>());
    }
    const bool in_ranges = input.ConsumeBool();  // the texts read as asked for, or at once
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    kova::platform::memory_file_system files;
    files.ranged_reads = in_ranges;
    files.add_file("S/F.STR", bytes);
    kova::string_store store(files);
    if (store.open_string_file(4, "S", "F.STR")) {
        std::abort();
    }
    const bool header = bytes.size() >= 2 && bytes[0] == '\xff' && bytes[1] == '\xff';
    const std::size_t length =
        header ? (bytes.size() >= 3 ? static_cast<unsigned char>(bytes[2]) : 0) : 161;
    const std::size_t offset = header ? 3 : 0;
    const std::size_t expected =
        length == 0 || bytes.size() < offset ? 0 : (bytes.size() - offset) / length;
    // The count as its low 16 bits taken as signed.
    if (store.string_count(4) != static_cast<std::int16_t>(static_cast<std::uint16_t>(expected))) {
        std::abort();
    }
    records.push_back(1);
    records.push_back(store.string_count(4));
    records.push_back(static_cast<int>(expected) + 1);
    for (const int n : records) {
        const auto text = store.read_string(4, n);
        const bool inside = n >= 1 && static_cast<std::size_t>(n) <= expected;
        if (text.size() > length || text.find('\0') != std::string_view::npos ||
            (!inside && !text.empty())) {
            std::abort();
        }
        // A text is its record's bytes up to the first NUL, or the whole record.
        if (inside) {
            const std::string_view record = std::string_view(bytes).substr(
                offset + (static_cast<std::size_t>(n) - 1) * length, length);
            if (record.substr(0, record.find('\0')) != text) {
                std::abort();
            }
        }
    }
    return 0;
}

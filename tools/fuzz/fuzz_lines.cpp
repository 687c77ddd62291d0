// Fuzz target: decoding of arbitrary line records, plain and compressed;
// the table-driven decoder must give the reference walk's line.
#include <cstdlib>
#include <cstring>

#include "fixtures/reference_decoder.h"
#include "msgbase/huffman.h"
#include "msgbase/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool built = (dorvex::build_decode_tree(), true);
    (void)built;
    if (size < 1) return 0;
    dorvex::LineBuffer line;
    std::memset(line.bytes, 0xAA, sizeof line.bytes);
    size_t n = data[0] & 0x7Fu;
    if (n > size - 1) n = size - 1;
    line.bytes[0] = static_cast<uint8_t>((data[0] & 0x80u) | n);
    std::memcpy(line.bytes + 1, data + 1, n);
    dorvex::LineBuffer reference = line;
    size_t told = dorvex::decode_line(&line);
    const void* nul = std::memchr(line.bytes, 0, sizeof line.bytes);
    if (!nul) std::abort();  // every line ends inside the buffer
    size_t len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - line.bytes);
    if (told != len) std::abort();
    if (data[0] & 0x80u) {
        dorvex::decode_compressed_line(&reference);
        if (std::strcmp(reference.text(), line.text()) != 0) std::abort();
        for (size_t i = 0; i < len; ++i)
            if (line.bytes[i] < 0x20 || line.bytes[i] == 0x7F || line.bytes[i] == 0xFF) std::abort();
    } else if (len > n || std::memcmp(line.bytes, data + 1, len) != 0) {
        std::abort();
    }
    return 0;
}

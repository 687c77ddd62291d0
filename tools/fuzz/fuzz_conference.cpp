// Fuzz target: the conference lookup on arbitrary confcfg4.dat bytes.
// Input: one byte of name length and the debug flag, the name, the file.
#include <cstring>
#include <string>

#include "areas/conference.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dorvex::fuzz::scratch_dir();
    if (size < 1) return 0;
    size_t name_len = data[0] & 0x7F;
    if (name_len > size - 1) name_len = size - 1;
    std::string name(reinterpret_cast<const char*>(data + 1), name_len);
    name = name.c_str();  // a command-line argument ends at its NUL
    dorvex::fuzz::put_file("confcfg4.dat", data + 1 + name_len, size - 1 - name_len);
    int32_t area = dorvex::find_conference(name.c_str(), (data[0] >> 7) != 0);
    if (area < -1) std::abort();
    // A match must be an entry that lies within the file.
    if (area >= 0 && 16 + 282 * static_cast<uint64_t>(area) >= size - 1 - name_len) std::abort();
    return 0;
}

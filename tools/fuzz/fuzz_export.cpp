// Fuzz target: a whole export run on arbitrary header and text file bytes.
// Input: option bits, profile, the header file's length (2 bytes), the
// header file, then the text file. After every run: nothing was created
// outside the output directory, no header byte outside the flags changed,
// and the flags only gained bits of the marks.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "export/export.h"
#include "fuzz_common.h"
#include "msgbase/header.h"

namespace {

std::vector<std::string> entries(const char* dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

std::vector<uint8_t> slurp(const char* name) {
    std::vector<uint8_t> out;
    if (std::FILE* f = std::fopen(name, "rb")) {
        uint8_t buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dorvex;
    fuzz::scratch_dir();
    if (size < 4) return 0;
    RunOptions options;
    options.debug = data[0] & 1;
    options.no_delete = (data[0] >> 1) & 1;
    options.no_mark = (data[0] >> 2) & 1;
    options.include_exported = (data[0] >> 3) & 1;
    options.no_header = (data[0] >> 4) & 1;
    options.no_control = (data[0] >> 5) & 1;
    options.new_style = !((data[0] >> 6) & 1);
    options.big_buffer = (data[0] >> 7) & 1;
    std::strcpy(options.output_dir, "out");
    const TargetProfile* profiles[] = {&PROFILE_OS2, &PROFILE_DOS32, &PROFILE_DOS16};
    const TargetProfile& profile = *profiles[data[1] % 3];
    size_t hdr_len = data[2] | (data[3] << 8);
    if (hdr_len > size - 4) hdr_len = size - 4;
    const uint8_t* hdr = data + 4;
    fuzz::put_file("0000000a.hdr", hdr, hdr_len);
    fuzz::put_file("0000000a.txt", hdr + hdr_len, size - 4 - hdr_len);
    mkdir("out", 0755);

    export_area(10, options, profile);

    std::vector<std::string> top = entries(".");
    if (top.size() != 3) std::abort();  // 0000000a.hdr, 0000000a.txt, out
    std::vector<uint8_t> after = slurp("0000000a.hdr");
    if (after.size() != hdr_len) std::abort();
    uint16_t marks = static_cast<uint16_t>((options.no_delete ? 0 : HDR_DELETED) | (options.no_mark ? 0 : HDR_EXPORTED));
    for (size_t i = 0; i < hdr_len; ++i) {
        size_t in_record = i % HEADER_SIZE;
        bool whole = i / HEADER_SIZE < hdr_len / HEADER_SIZE;
        if (whole && (in_record == FLAGS_OFFSET || in_record == FLAGS_OFFSET + 1)) continue;
        if (after[i] != hdr[i]) std::abort();
    }
    for (size_t r = 0; r < hdr_len / HEADER_SIZE; ++r) {
        size_t at = r * HEADER_SIZE + FLAGS_OFFSET;
        uint16_t before = static_cast<uint16_t>(hdr[at] | (hdr[at + 1] << 8));
        uint16_t now = static_cast<uint16_t>(after[at] | (after[at + 1] << 8));
        if ((now & before) != before || (now & ~(before | marks)) != 0) std::abort();
    }
    for (const std::string& name : entries("out")) std::remove(("out/" + name).c_str());
    return 0;
}

#include "areas/conference.h"

#include <cstring>

#include "msgbase/bytes.h"
#include "platform/platform.h"

namespace dorvex {

namespace {

unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

}  // namespace

bool conference_names_equal(const char* a, size_t a_len, const char* b, size_t b_len) {
    if (a_len != b_len) return false;
    for (size_t i = 0; i < a_len; ++i)
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

int32_t find_conference(const char* name, const RunOptions& options) {
    Stream* f = open_base_file(AREA_CONFIG_NAME, OpenMode::READ);
    if (!f) {
        console_out("Can't open %s\n", AREA_CONFIG_NAME);
        return -1;
    }
    uint8_t head[AREA_CONFIG_HEAD_SIZE] = {};
    if (stream_read(f, head, sizeof head) == 0) {
        stream_close(f);
        console_out("Can't read area config\n");
        return -1;
    }
    const uint32_t area_count = load_u32le(head);
    if (options.debug) console_out("Number of areas: %lu\n", static_cast<unsigned long>(area_count));
    const size_t name_len = std::strlen(name);
    // Entries 0 to area_count, both included, strictly in file order.
    for (uint64_t k = 0; k <= area_count; ++k) {
        char rec1[AREA_REC1_SIZE];
        size_t got = stream_read(f, rec1, sizeof rec1);
        if (got == 0) {
            stream_close(f);
            console_out("Can't read rec1\n");
            return -1;
        }
        // The name ends at its NUL, at the end of rec1, or where the file ended.
        const char* conf = rec1 + CONFERENCE_NAME_OFFSET;
        size_t span = got > CONFERENCE_NAME_OFFSET ? got - CONFERENCE_NAME_OFFSET : 0;
        const void* nul = std::memchr(conf, 0, span);
        size_t conf_len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - conf) : span;
        if (options.debug)
            console_out("#%08lx: %.*s\n", static_cast<unsigned long>(k), static_cast<int>(conf_len), conf);
        char rec2[AREA_REC2_SIZE];
        if (stream_read(f, rec2, sizeof rec2) == 0) {
            stream_close(f);
            console_out("\nCan't read rec2\n");
            return -1;
        }
        if (conference_names_equal(conf, conf_len, name, name_len)) {
            stream_close(f);
            return static_cast<int32_t>(k);
        }
    }
    stream_close(f);
    return -1;
}

}  // namespace dorvex

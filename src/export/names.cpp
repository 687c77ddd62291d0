#include "export/names.h"

#include <cstring>

#include "platform/bytes.h"

namespace dorvex {

namespace {

// Fills path with the candidate of the counter and steps the counter past
// it, pausing where the profile says: at every try, the free one too. The
// command line keeps directory and extension within 245 characters
// together, so the path always fits.
void form_candidate(DumpNames* n, char (&path)[DUMP_PATH_SIZE]) {
    const RunOptions& o = *n->options;
    const size_t dir_len = n->dir_length, ext_len = n->ext_length;
    if (dir_len + ext_len + 10 < DUMP_PATH_SIZE) {
        char* p = path;
        std::memcpy(p, o.output_dir, dir_len);
        p += dir_len;
        *p++ = '\\';
        p = put_hex(p, n->counter, 8);
        *p++ = '.';
        std::memcpy(p, o.dump_ext, ext_len + 1);
    } else {
        path[0] = '\0';
    }
    if (n->profile->NAME_TRY_PAUSE_MS) pause_ms(n->profile->NAME_TRY_PAUSE_MS);
    ++n->counter;
}

}  // namespace

void begin_dump_names(DumpNames* n, const RunOptions& options, const TargetProfile& profile, uint32_t clock) {
    n->options = &options;
    n->profile = &profile;
    n->dir_length = std::strlen(options.output_dir);
    n->ext_length = std::strlen(options.dump_ext);
    n->counter = clock;
}

void end_dump_names(DumpNames* n) {
    free_dump_name_list(n->listed);
    n->listed = nullptr;
}

void next_dump_name(DumpNames* n, char (&path)[DUMP_PATH_SIZE]) {
    std::lock_guard<std::mutex> hold(n->lock);
    form_candidate(n, path);
    // The directory is listed once, at the first name a run needs: from
    // then on a candidate is looked up there. Where it cannot be listed
    // surely, each candidate is tested by itself.
    if (!n->looked) {
        n->listed = list_dump_names(path, n->dir_length + 1, n->counter - 1);
        n->looked = true;
    }
    // The candidate in path has the number before the counter.
    while (n->listed ? dump_name_listed(n->listed, n->counter - 1) : path_exists(path)) form_candidate(n, path);
}

}  // namespace dorvex

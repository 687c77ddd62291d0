// dorvex-info's command line.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "export/options.h"
#include "info/charset.h"
#include "msgbase/header.h"

namespace dorvex::info {

enum class Command { AREAS, LIST, SHOW, EXPORT, SERVE };
enum class Selection { DUE, WITH_EXPORTED, ALL };
enum class Format { NONE, MBOX, JSONL, MAILDIR };

// Which records a list or an export takes, besides their flags: a date
// from since to until (days as day_number counts them; a record with no
// date is out where either is given), text found in a name or the subject
// (case-blind, in the converted text), an index from first to last.
struct Filters {
    bool by_date = false;
    uint32_t since = 0, until = UINT32_MAX;
    const char* from = nullptr;
    const char* to = nullptr;
    const char* subject = nullptr;
    uint64_t first = 0, last = UINT64_MAX;
};

struct InfoOptions {
    const char* dir = nullptr;
    Charset charset = Charset::CP437;
    bool charset_auto = false;  // each message's own, from its CHRS line
    bool ansi_kept = false;
    bool glyphs = false;
    bool json = false;
    Selection selection = Selection::ALL;
    RunOptions dump;  // -h, -k, -old
    Format format = Format::NONE;
    const char* output = nullptr;
    bool quiet = false;  // -q: no summary line
    bool seen = false;   // --seen: into cur/, marked seen
    Filters filters;
    Command command = Command::AREAS;
    std::vector<const char*> operands;  // after the command
    uint64_t index = 0;                 // show's INDEX
    // serve's own options, as given (name, value or null), read by serve.
    std::vector<std::pair<const char*, const char*>> serve_options;
};

// Whether the flags are taken by the selection.
inline bool selected(uint16_t flags, Selection s) {
    return s == Selection::ALL || is_due(flags, s == Selection::WITH_EXPORTED);
}

enum class Early { NONE, HELP, VERSION };

// Parses the arguments: the command, its operands, and the options, each
// taken only by the commands it means something to. A status other than
// DONE ends the program, and so does --help or --version, told by *early.
int parse_options(int argc, char** argv, InfoOptions* o, Early* early);

extern const char USAGE[];

}  // namespace dorvex::info

// dorvex-info's command line.
#pragma once

#include <cstdint>
#include <vector>

#include "export/options.h"
#include "info/charset.h"
#include "msgbase/header.h"

namespace dorvex::info {

enum class Selection { DUE, WITH_EXPORTED, ALL };

struct InfoOptions {
    const char* dir = nullptr;
    Charset charset = Charset::CP437;
    bool json = false;
    Selection selection = Selection::DUE;
    bool due_only = false;  // list --due
    RunOptions dump;        // -h, -k, -old
    const char* format = nullptr;
    const char* output = nullptr;
    std::vector<const char*> operands;  // the command, then its operands
};

// Whether a record is taken by the selection.
inline bool selected(uint16_t flags, Selection s) {
    return s == Selection::ALL || is_due(flags, s == Selection::WITH_EXPORTED);
}

enum class Early { NONE, HELP, VERSION };

// Parses the arguments; a status other than DONE ends the program, and so
// does --help or --version, told by *early.
int parse_options(int argc, char** argv, InfoOptions* o, Early* early);

extern const char USAGE[];

}  // namespace dorvex::info

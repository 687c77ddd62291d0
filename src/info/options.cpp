#include "info/options.h"

#include <string>
#include <string_view>
#include <utility>

#include "info/output.h"
#include "msgbase/header.h"

namespace dorvex::info {

extern const char USAGE[];
const char USAGE[] =
    "usage: dorvex-info [-C DIR] [--charset CS] COMMAND ...\n"
    "\n"
    "Looks into a message base without writing into it.\n"
    "\n"
    "commands:\n"
    "  areas [--json]                 the areas of confcfg4.dat, with their counts\n"
    "  list AREA [--due] [--json]     the messages of an area\n"
    "  show AREA INDEX [-h] [-k] [-old]\n"
    "                                 one message as its dump holds it, in UTF-8\n"
    "  export AREA --format mbox|jsonl [-o FILE] [--due | -i | --all] [-k] [-old]\n"
    "                                 the area's messages as mboxrd or JSON Lines\n"
    "\n"
    "AREA is an area number or a conference name, as the exporters take it.\n"
    "  -C DIR          the message base's directory (default: the current one)\n"
    "  --charset CS    the base's code page: cp437 (default), cp850, cp866, iso-8859-1\n"
    "  --due           only what a default export run would take now (the default of export)\n"
    "  -i              also the messages marked exported, as the exporters' -i\n"
    "  --all           every message, the deleted ones too\n"
    "  --help, --version\n"
    "\n"
    "exit status: 0 done, 1 nothing found, 2 usage error or unreadable input\n";

int parse_options(int argc, char** argv, InfoOptions* o, Early* early) {
    *early = Early::NONE;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // An option with a value, as "-o FILE" or "-o=FILE": 1 when arg is
        // that option, 0 when it is not, -1 when its value is missing.
        auto value = [&](std::string_view name, const char** out) -> int {
            if (arg == name) {
                if (i + 1 >= argc) return -1;
                *out = argv[++i];
                return 1;
            }
            if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
                *out = argv[i] + name.size() + 1;
                return 1;
            }
            return 0;
        };
        const char* charset = nullptr;
        int got = 0;
        for (auto [name, out] : {std::pair{"-C", &o->dir}, {"--charset", &charset}, {"--format", &o->format},
                                 {"-o", &o->output}})
            if (got == 0) got = value(name, out);
        if (got < 0) return usage_error("an option needs its value");
        if (charset && !charset_by_name(charset, &o->charset))
            return usage_error("--charset takes cp437, cp850, cp866 or iso-8859-1");
        if (got > 0) continue;
        if (arg == "--help" || arg == "--version") {
            *early = arg == "--help" ? Early::HELP : Early::VERSION;
            return DONE;
        } else if (arg == "--json") {
            o->json = true;
        } else if (arg == "--due") {
            o->due_only = true;
            o->selection = Selection::DUE;
        } else if (arg == "-i") {
            o->selection = Selection::WITH_EXPORTED;
        } else if (arg == "--all") {
            o->selection = Selection::ALL;
        } else if (arg == "-h") {
            o->dump.no_header = 1;
        } else if (arg == "-k") {
            o->dump.no_control = 1;
        } else if (arg == "-old") {
            o->dump.new_style = 0;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error(std::string("unknown option ").append(arg).c_str());
        } else {
            o->operands.push_back(argv[i]);
        }
    }
    return DONE;
}

}  // namespace dorvex::info

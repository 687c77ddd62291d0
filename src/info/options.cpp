/*
 * Turns the command line into an InfoOptions, or into the status of a usage error. parse_options
 * walks argv once: it looks each option up in the OPTIONS table, lets take() check its value and
 * store it, and sets the other words aside as the command and its operands. Since options may
 * stand before the command, whether they suit it is checked after the walk, against the bit each
 * table row carries. The results build on what the caller's InfoOptions already holds, so it must
 * come in with its defaults set and no operands.
 */
#include "info/options.h"

#include <cstring>
#include <string>
#include <string_view>

#include "info/output.h"
#include "info/text_forms.h"

namespace dorvex::info {

// Written by hand, not built from the OPTIONS table: an option added or changed there has to be
// changed here too.
const char USAGE[] =
    "usage: dorvex-info [-C DIR] [--charset CS] COMMAND ...\n"
    "\n"
    "Looks into a message base without writing into it.\n"
    "\n"
    "commands:\n"
    "  areas [--json]                 the areas of confcfg4.dat, with their counts\n"
    "  list AREA [SELECTION] [--json] the messages of an area\n"
    "  show AREA INDEX [-h] [-k] [-old]\n"
    "                                 one message as its dump holds it, in UTF-8\n"
    "  export AREA --format mbox|jsonl|maildir [-o PATH] [SELECTION] [-k] [-old]\n"
    "                                 the area's messages as mboxrd, JSON Lines or\n"
    "                                 into a Maildir (-o DIR, each message once;\n"
    "                                 --seen: into cur/, seen; -q: no summary line)\n"
    "  serve [--listen ADDRESS:PORT]... [--max-connections N] [--max-per-address N]\n"
    "        [--idle SECONDS] [--stdio] [--areas LIST] [--prefix NAME] [--deleted hide|show]\n"
    "        [--tls-cert FILE --tls-key FILE]\n"
    "                                 the areas as newsgroups, read-only, over NNTP\n"
    "                                 (default 127.0.0.1:1119; tls:ADDRESS:PORT: TLS\n"
    "                                 from the first byte, else STARTTLS; --stdio: one\n"
    "                                 session)\n"
    "        [--state DIR]            where it keeps its numbers and names\n"
    "                                 (default ~/.local/state/dorvex-info)\n"
    "\n"
    "AREA is an area number or a conference name, as the exporters take it.\n"
    "  -C DIR             the message base's directory (default: the current one)\n"
    "  --charset CS       the base's code page: cp437 (default), cp850, cp866,\n"
    "                     iso-8859-1, or another a CHRS line names (CP1251, KOI8-R,\n"
    "                     LATIN-2, UTF-8 ...); auto or auto:CS, each message's CHRS\n"
    "                     line, else CS\n"
    "  --ansi strip|keep  ANSI escape sequences taken out (default) or kept\n"
    "  --glyphs           the control range as the IBM PC's screen glyphs\n"
    "SELECTION (list: every message by default; export: what is due):\n"
    "  --due              only what a default export run would take now\n"
    "  -i                 also the messages marked exported, as the exporters' -i\n"
    "  --all              every message, the deleted ones too\n"
    "  --since DATE, --until DATE   dated from or up to a day (YYYY-MM-DD)\n"
    "  --from TEXT, --to TEXT, --subject TEXT   holding TEXT, case-blind\n"
    "  --index A-B        records A to B (A-, -B and A too)\n"
    "  --help, --version\n"
    "\n"
    "exit status: 0 done, 1 nothing found, 2 usage error or unreadable input\n";

namespace {

// The commands an option means something to.
enum : unsigned { AREAS = 1, LIST = 2, SHOW = 4, EXPORT = 8, SERVE = 16, ALL_COMMANDS = 31 };

// What take() switches on. The options of serve alone share SERVE_OPTION, so a new one of that
// kind needs a table row but no new case.
enum class Opt {
    DIR, CHARSET, ANSI, GLYPHS, JSON, DUE, WITH_EXPORTED, ALL, NO_HEADER, NO_CONTROL, OLD,
    FORMAT, OUTPUT, SINCE, UNTIL, FROM, TO, SUBJECT, INDEX, HELP, VERSION, QUIET, SEEN, SERVE_OPTION,
};

// One row for each spelling of an option. Names are compared whole, or up to a "=", so "-o" and
// "-old" don't clash whatever the order of the rows.
const struct OptionInfo {
    const char* name;
    // Without a value, the "=" form is not recognised either: "--json=x" ends as an unknown
    // option.
    bool has_value;
    // A mask of the command bits. --json has AREAS | LIST, which is 3; show's bit is 4, and 3 & 4
    // is 0, so "show --json" is refused.
    unsigned commands;
    Opt opt;
} OPTIONS[] = {
    {"-C", true, ALL_COMMANDS, Opt::DIR},
    {"--charset", true, ALL_COMMANDS, Opt::CHARSET},
    {"--ansi", true, ALL_COMMANDS, Opt::ANSI},
    {"--glyphs", false, ALL_COMMANDS, Opt::GLYPHS},
    {"--json", false, AREAS | LIST, Opt::JSON},
    {"--due", false, LIST | EXPORT, Opt::DUE},
    {"-i", false, LIST | EXPORT, Opt::WITH_EXPORTED},
    {"--all", false, LIST | EXPORT, Opt::ALL},
    {"-h", false, SHOW, Opt::NO_HEADER},
    {"-k", false, SHOW | EXPORT, Opt::NO_CONTROL},
    {"-old", false, SHOW | EXPORT, Opt::OLD},
    {"--format", true, EXPORT, Opt::FORMAT},
    {"-o", true, EXPORT, Opt::OUTPUT},
    {"--since", true, LIST | EXPORT, Opt::SINCE},
    {"--until", true, LIST | EXPORT, Opt::UNTIL},
    {"--from", true, LIST | EXPORT, Opt::FROM},
    {"--to", true, LIST | EXPORT, Opt::TO},
    {"--subject", true, LIST | EXPORT, Opt::SUBJECT},
    {"--index", true, LIST | EXPORT, Opt::INDEX},
    {"-q", false, EXPORT, Opt::QUIET},
    {"--seen", false, EXPORT, Opt::SEEN},
    {"--help", false, ALL_COMMANDS, Opt::HELP},
    {"--version", false, ALL_COMMANDS, Opt::VERSION},
    {"--stdio", false, SERVE, Opt::SERVE_OPTION},
    {"--areas", true, SERVE, Opt::SERVE_OPTION},
    {"--prefix", true, SERVE, Opt::SERVE_OPTION},
    {"--deleted", true, SERVE, Opt::SERVE_OPTION},
    {"--listen", true, SERVE, Opt::SERVE_OPTION},
    {"--max-connections", true, SERVE, Opt::SERVE_OPTION},
    {"--max-per-address", true, SERVE, Opt::SERVE_OPTION},
    {"--idle", true, SERVE, Opt::SERVE_OPTION},
    {"--tls-cert", true, SERVE, Opt::SERVE_OPTION},
    {"--tls-key", true, SERVE, Opt::SERVE_OPTION},
    {"--state", true, SERVE, Opt::SERVE_OPTION},
};

// A record number in decimal, all of it; false for one that does not fit.
bool parse_index(std::string_view s, uint64_t* v) {
    // UINT64_MAX has 20 digits, so nothing longer is taken, not even a small number padded with
    // zeros.
    if (s.empty() || s.size() > 20) return false;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, as unsigned arithmetic would wrap silently. After
        // 1844674407370955161 a digit 5 still passes and gives UINT64_MAX; with a 6 the bound
        // drops to 1844674407370955160 and the number is refused.
        if (n > (UINT64_MAX - d) / 10) return false;
        n = n * 10 + d;
    }
    *v = n;
    return true;
}

// "A-B", "A-", "-B" or "A".
bool parse_range(std::string_view s, uint64_t* first, uint64_t* last) {
    const size_t dash = s.find('-');
    // No dash: the one number is both ends, so "7" is the range 7 to 7.
    if (dash == std::string_view::npos) return parse_index(s, first) && parse_index(s, last);
    // Split at the first dash. A second one lands in b, where parse_index refuses it as no digit,
    // so "1-2-3" fails.
    const std::string_view a = s.substr(0, dash), b = s.substr(dash + 1);
    if (a.empty() && b.empty()) return false;
    // An open side is not written: "5-" sets only *first, and the comparison then uses the *last
    // the caller passed in. Both must therefore hold valid bounds before the call.
    return (a.empty() || parse_index(a, first)) && (b.empty() || parse_index(b, last)) && *first <= *last;
}

// Takes one option's value into the options; DONE, or a usage error's status.
int take(const OptionInfo& info, const char* value, InfoOptions* o) {
    // value is null for an option that takes none; a string_view must not be built from null,
    // hence the empty string.
    std::string_view v = value ? value : "";
    switch (info.opt) {
        case Opt::DIR: o->dir = value; break;
        case Opt::CHARSET: {
            // "auto" falls back to the default code page, "auto:CS" to CS.
            o->charset_auto = v == "auto" || v.substr(0, 5) == "auto:";
            // With "auto:cp866" the name looked up is "cp866". The flag is set anew for every
            // --charset, so a later plain code page turns auto off again.
            const std::string_view name = v == "auto" ? "cp437" : o->charset_auto ? v.substr(5) : v;
            if (!charset_by_name(name, &o->charset))
                return usage_error(
                    "--charset takes cp437, cp850, cp866, iso-8859-1, another code page a CHRS line names "
                    "(CP1251, KOI8-R, LATIN-2, UTF-8 ...), auto or auto:CS");
            break;
        }
        case Opt::ANSI:
            if (v != "strip" && v != "keep") return usage_error("--ansi takes strip or keep");
            o->ansi_kept = v == "keep";
            break;
        case Opt::GLYPHS: o->glyphs = true; break;
        case Opt::JSON: o->json = true; break;
        case Opt::DUE: o->selection = Selection::DUE; break;
        case Opt::WITH_EXPORTED: o->selection = Selection::WITH_EXPORTED; break;
        case Opt::ALL: o->selection = Selection::ALL; break;
        case Opt::NO_HEADER: o->dump.no_header = 1; break;
        case Opt::NO_CONTROL: o->dump.no_control = 1; break;
        case Opt::OLD: o->dump.new_style = 0; break;
        case Opt::FORMAT:
            // NONE stands both for an unknown word here and, in parse_options, for a --format that
            // was never given.
            o->format = v == "mbox" ? Format::MBOX : v == "jsonl" ? Format::JSONL : v == "maildir" ? Format::MAILDIR
                                                                                                  : Format::NONE;
            if (o->format == Format::NONE) return usage_error("--format takes mbox, jsonl or maildir");
            break;
        case Opt::OUTPUT: o->output = value; break;
        case Opt::SINCE:
        case Opt::UNTIL:
            if (!parse_day(v, info.opt == Opt::SINCE ? &o->filters.since : &o->filters.until))
                return usage_error(info.opt == Opt::SINCE ? "--since takes a day as YYYY-MM-DD"
                                                          : "--until takes a day as YYYY-MM-DD");
            // Set by either bound, so one of the two options is enough to turn the date filter on.
            o->filters.by_date = true;
            break;
        case Opt::FROM: o->filters.from = value; break;
        case Opt::TO: o->filters.to = value; break;
        case Opt::SUBJECT: o->filters.subject = value; break;
        case Opt::INDEX:
            if (!parse_range(v, &o->filters.first, &o->filters.last))
                return usage_error("--index takes A-B, A-, -B or A: record numbers that fit, A not past B");
            break;
        case Opt::QUIET: o->quiet = true; break;
        case Opt::SEEN: o->seen = true; break;
        // Kept by name in the order given, and repeats add up, which lets --listen be given more
        // than once. The value is null for --stdio.
        case Opt::SERVE_OPTION: o->serve_options.emplace_back(info.name, value); break;
        case Opt::HELP:
        // parse_options returns before it calls take() for these two; the cases only complete the
        // switch.
        case Opt::VERSION: break;
    }
    return DONE;
}

}  // namespace

int parse_options(int argc, char** argv, InfoOptions* o, Early* early) {
    *early = Early::NONE;
    // The options as given, checked against the command once it is known.
    std::vector<const OptionInfo*> given;
    const char* command = nullptr;
    // The selection option given first: another one beside it contradicts it.
    const OptionInfo* selection_given = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A lone "-" and an empty argument count as plain words, not options. The first plain word
        // is the command, the later ones its operands.
        if (arg.size() < 2 || arg[0] != '-') {
            if (!command)
                command = argv[i];
            else
                o->operands.push_back(argv[i]);
            continue;
        }
        const OptionInfo* info = nullptr;
        const char* value = nullptr;
        for (const OptionInfo& c : OPTIONS) {
            const size_t n = std::strlen(c.name);
            if (arg == c.name) {
                info = &c;
                if (c.has_value) {
                    // The message is a temporary string that lives until the call is over, so
                    // usage_error may use the pointer only while it runs.
                    if (i + 1 >= argc) return usage_error(std::string("option ").append(c.name).append(" needs its value").c_str());
                    // The next argument is taken whatever it looks like, so "--index -5" reads
                    // "-5" as the value. The increment keeps the loop from seeing it again as an
                    // option.
                    value = argv[++i];
                }
            } else if (c.has_value && arg.size() > n && arg.compare(0, n, c.name) == 0 && arg[n] == '=') {
                info = &c;
                // The value starts behind the "=": for "--index=3-9" n is 7 and the value is
                // "3-9". "--from=" gives an empty value, not a missing one.
                value = argv[i] + n + 1;
            }
            if (info) break;
        }
        if (!info) return usage_error(std::string("unknown option ").append(arg).c_str());
        if (info->opt == Opt::HELP || info->opt == Opt::VERSION) {
            *early = info->opt == Opt::HELP ? Early::HELP : Early::VERSION;
            // Ends the walk at once: no command is needed and later arguments are not looked at,
            // but a mistake before this point has already been reported. o->command is not set
            // here, so the caller must look at *early first.
            return DONE;
        }
        if (info->opt == Opt::DUE || info->opt == Opt::WITH_EXPORTED || info->opt == Opt::ALL) {
            // The same option twice is accepted; only two different ones clash.
            if (selection_given && selection_given->opt != info->opt)
                return usage_error(std::string(selection_given->name)
                                       .append(" and ")
                                       .append(info->name)
                                       .append(" contradict each other: give one of --due, -i and --all")
                                       .c_str());
            selection_given = info;
        }
        // Relies on DONE being zero and the status of a usage error not.
        if (int st = take(*info, value, o)) return st;
        given.push_back(info);
    }
    if (!command) return usage_error("no command given");
    static const struct {
        const char* name;
        Command command;
        unsigned bit;
        size_t operands;
    } COMMANDS[] = {{"areas", Command::AREAS, AREAS, 0},
                    {"list", Command::LIST, LIST, 1},
                    {"show", Command::SHOW, SHOW, 2},
                    {"export", Command::EXPORT, EXPORT, 1},
                    {"serve", Command::SERVE, SERVE, 0}};
    for (const auto& c : COMMANDS) {
        if (std::strcmp(command, c.name) != 0) continue;
        o->command = c.command;
        // Comes before the operand count, so an option foreign to the command is the error
        // reported when both are wrong.
        for (const OptionInfo* g : given)
            if (!(g->commands & c.bit))
                return usage_error(std::string(c.name).append(" takes no option ").append(g->name).c_str());
        if (o->operands.size() != c.operands) return usage_error("wrong number of operands for this command");
        // operands[1] exists here: the count was checked just above, and show asks for two.
        if (c.command == Command::SHOW && !parse_index(o->operands[1], &o->index))
            return usage_error("INDEX must be a record number that fits in 64 bits");
        // Only export without a selection option is narrowed to what is due; list keeps the
        // selection that was in *o.
        if (c.command == Command::EXPORT && !selection_given) o->selection = Selection::DUE;
        if (c.command == Command::EXPORT && o->format == Format::NONE)
            return usage_error("export needs --format mbox, jsonl or maildir");
        // These two checks need no test of the command, as --format, -q and --seen were already
        // refused above for anything but export.
        if (o->format == Format::MAILDIR && !o->output) return usage_error("--format maildir needs -o DIR");
        if (o->format != Format::MAILDIR && (o->quiet || o->seen)) return usage_error("-q and --seen are for --format maildir");
        return DONE;
    }
    // Reached when no name in COMMANDS matched. The option values were checked during the walk, so
    // a bad one is reported ahead of an unknown command.
    return usage_error(std::string("unknown command ").append(command).c_str());
}

}  // namespace dorvex::info

/*
 * Turns the command line into options and an area, runs the export and maps its result to an exit
 * status. Parsing comes first and can end the run before the banner; otherwise the filled options
 * and the area go to the export, and the result then picks both the closing line and the status.
 */
#include "run/command_line.h"

#include <cstring>

#include "areas/conference.h"
#include "platform/platform.h"

namespace dorvex {

void print_usage() {
    console_err("Usage:\n\rDorvex [-n][-r][-h][-i][-k][-B][-old][-eExt] Conference Directory\n");
}

namespace {

constexpr int EXIT_USAGE = 2;
// Negative, so it can't be mistaken for the exit statuses 0, 1 and 2 that share its return path.
constexpr int GO_AHEAD = -1;

int usage_end() {
    print_usage();
    return EXIT_USAGE;
}

// Sets one option; false for an argument that names no option.
bool apply_option(const char* arg, RunOptions* o) {
    // Only the first letter after the dash decides, except for -old: "-nr" sets no_delete and
    // drops the r. B, D and o are taken in one case only, so "-b" is refused, as is a lone "-".
    switch (arg[1]) {
        case 'B': o->big_buffer = 1; return true;
        case 'D': o->debug = 1; return true;
        case 'h': case 'H': o->no_header = 1; return true;
        case 'i': case 'I': o->include_exported = 1; return true;
        case 'k': case 'K': o->no_control = 1; return true;
        case 'n': case 'N': o->no_delete = 1; return true;
        case 'r': case 'R': o->no_mark = 1; return true;
        case 'o':
            if (std::strcmp(arg, "-old") == 0) {
                console_err("Old-fashion!\n");
                o->new_style = 0;
            }
            return true;  // any other -o... is ignored
        default: return false;
    }
}

}  // namespace

int parse_command_line(int argc, char** argv, RunOptions* options, int32_t* area) {
    *area = AREA_NOT_GIVEN;
    if (argc < 2) return usage_end();
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '-') {
            if (arg[1] == 'e' || arg[1] == 'E') {
                // The bound leaves room for the terminator that strcpy adds. A bare "-e" passes
                // and stores an empty extension.
                if (std::strlen(arg + 2) > DUMP_EXT_MAX) return usage_end();
                std::strcpy(options->dump_ext, arg + 2);
            } else if (!apply_option(arg, options)) {
                return usage_end();
            }
        } else if (*area == AREA_NOT_GIVEN) {
            // The first argument without a dash is the area; a leading digit makes it a number, so
            // a conference name that starts with a digit is never looked up. The lookup sees debug
            // as set so far, so -D has to come before the name.
            if (arg[0] >= '0' && arg[0] <= '9') {
                if (!parse_area_number(arg, area)) return usage_end();
            } else {
                *area = find_conference(arg, options->debug != 0);
                if (*area == -1) {
                    console_out("Conference %s not found\n", arg);
                    return EXIT_USAGE;
                }
            }
        } else {
            // An empty directory would put the dumps at the root of the drive.
            size_t len = std::strlen(arg);
            if (len == 0 || len > OUTPUT_DIR_MAX) return usage_end();
            // Copies the terminator too. A further directory argument overwrites this one.
            std::memcpy(options->output_dir, arg, len + 1);
        }
    }
    // Checked after the loop because either text may come last. At the limit, 245 plus a
    // backslash, eight hex digits and a dot makes 255.
    if (std::strlen(options->output_dir) + std::strlen(options->dump_ext) > DIR_AND_EXT_MAX) return usage_end();
    return GO_AHEAD;
}

int report_outcome(const ExportResult& result, const TargetProfile& profile) {
    if (result.failed) {
        console_out("Fatal error during processing\n");
        return 2;
    }
    if (result.count == 0) {
        console_out("No messages processed\n");
        return 1;
    }
    if (result.count == 1) {
        console_out("One message processed\n");
        return 0;
    }
    // The 16-bit build carries its count in 16 bits: 32768 prints as -32768.
    int shown = profile.run_result_16bit ? static_cast<int16_t>(result.count) : result.count;
    // Only the printed number is narrowed: 40000 shows as -25536, while the branches above tested
    // the full count.
    console_out("%d messages processed\n", shown);
    return 0;
}

int run_dorvex(int argc, char** argv, const TargetProfile& profile) {
    // Before any file is opened: a closed standard output would otherwise
    // be the header file, and the console lines would land in it.
    keep_standard_streams_open();
    guard_interrupts();
    RunOptions options;
    int32_t area;
    int early = parse_command_line(argc, argv, &options, &area);
    if (early != GO_AHEAD) return early;
    console_out("Dorvex v1.0a Begin\n");
    if (options.debug) console_out("Debug mode, area %ld\n", static_cast<long>(area));
    ExportResult result = export_area(area, options, profile);
    int status = report_outcome(result, profile);
    console_out("Dorvex End.\n\n");
    return status;
}

}  // namespace dorvex

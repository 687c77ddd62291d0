#include "info/info.h"

#include <string_view>

#include "info/base.h"
#include "info/commands.h"
#include "info/options.h"
#include "info/output.h"

#ifndef DORVEX_VERSION
#define DORVEX_VERSION "unknown"
#endif

namespace dorvex {

using namespace info;

int run_info(int argc, char** argv) {
    // Before any file is opened, so that none takes a standard stream's place.
    const unsigned closed = keep_standard_streams_open();
    InfoOptions o;
    Early early;
    int st = parse_options(argc, argv, &o, &early);
    // Standard output is what it makes: without it, and without -o, there is
    // nothing to do.
    if (st == DONE && (closed & 2) && (early != Early::NONE || !o.output)) {
        complain("standard output is closed; name a file with -o");
        return TROUBLE;
    }
    Output out(o.charset);
    if (early != Early::NONE) {
        out.stream = standard_output_stream();
        out.put(early == Early::HELP ? USAGE : "dorvex-info " DORVEX_VERSION "\n");
        out.flush();
        stream_close(out.stream);
        return DONE;
    }
    if (st != DONE) return st;
    if (o.operands.empty()) return usage_error("no command given");
    if (o.dir && !change_directory(o.dir)) {
        complain("cannot change to %s", o.dir);
        return TROUBLE;
    }
    std::string_view command = o.operands[0];
    const size_t want = command == "areas" ? 1 : command == "show" ? 3 : command == "list" || command == "export" ? 2 : 0;
    if (want == 0) return usage_error("unknown command");
    if (o.operands.size() != want) return usage_error("wrong number of operands for this command");
    if ((o.json && command != "areas" && command != "list") || (o.format && command != "export") ||
        (o.output && command != "export"))
        return usage_error("option not taken by this command");
    AreaFiles area;
    if (want > 1)
        if (int r = resolve_area(o.operands[1], &area)) return r;
    out.stream = o.output ? open_output_file(o.output) : standard_output_stream();
    if (!out.stream) {
        complain("cannot write %s", o.output);
        return TROUBLE;
    }
    if (command == "areas")
        st = command_areas(o, &out);
    else if (command == "list")
        st = command_list(o, area, &out);
    else if (command == "show")
        st = command_show(o, area, o.operands[2], &out);
    else
        st = command_export(o, area, &out);
    out.flush();
    if (!stream_close(out.stream)) out.ok = false;
    if (!out.ok && st != TROUBLE) {
        complain("cannot write %s", o.output ? o.output : "standard output");
        st = TROUBLE;
    }
    if (out.text.unmapped)
        complain("%llu byte%s had no mapping in %s and became U+FFFD",
                 static_cast<unsigned long long>(out.text.unmapped), out.text.unmapped == 1 ? "" : "s",
                 charset_name(o.charset));
    return st;
}

}  // namespace dorvex

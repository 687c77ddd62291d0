#include "info/info.h"

#include <string>
#include <string_view>

#include "areas/conference.h"
#include "info/base.h"
#include "info/commands.h"
#include "info/maildir.h"
#include "info/options.h"
#include "info/serve.h"
#include "info/output.h"
#include "platform/bytes.h"

#ifndef DORVEX_VERSION
#define DORVEX_VERSION "unknown"
#endif

namespace dorvex {

using namespace info;

namespace {

// The forms of text for the command: a table's rows escape what would
// split them; JSON escapes controls itself.
TextRules rules_of(const InfoOptions& o) {
    TextRules r;
    r.charset = o.charset;
    r.ansi_kept = o.ansi_kept;
    const bool table = !o.json && (o.command == Command::AREAS || o.command == Command::LIST);
    r.text = {o.glyphs ? Controls::GLYPHS : Controls::REPLACED, o.ansi_kept, table};
    r.json = {o.glyphs ? Controls::GLYPHS : Controls::RAW, o.ansi_kept, false};
    return r;
}

// Whether a name has the form of a file of a base: confcfg4.dat, or eight
// hex digits and .hdr or .txt, in any case, as the base's files are found.
bool base_form_name(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string n = slash == std::string::npos ? path : path.substr(slash + 1);
    auto folded = [](std::string s) {
        for (char& c : s) c = static_cast<char>(fold_ascii_case(static_cast<unsigned char>(c)));
        return s;
    };
    const std::string f = folded(n);
    if (f == AREA_CONFIG_NAME) return true;
    if (f.size() != 12 || (f.compare(8, 4, ".hdr") != 0 && f.compare(8, 4, ".txt") != 0)) return false;
    for (size_t i = 0; i < 8; ++i)
        if (hex_digit_value(f[i]) > 15) return false;
    return true;
}

bool is_base_file(const char* name, const FileIdentity& target) {
    Stream* s = open_base_file(name, OpenMode::READ);
    FileIdentity id;
    const bool same = s && stream_identity(s, &id) && same_file(id, target);
    if (s) stream_close(s);
    return same;
}

// Whether the path (whole, links followed) names a file of the base, run
// from the base's folder: by identity, confcfg4.dat and the header and text
// file of every area it lists, and the exported one's; by name, any file
// in the base's folder of the form of one.
bool names_a_base_file(const std::string& path, const AreaFiles& exported) {
    if (folder_holds(".", path.c_str()) && base_form_name(path)) return true;
    FileIdentity target;
    if (!path_identity(path.c_str(), &target)) return false;  // nothing there yet
    if (is_base_file(AREA_CONFIG_NAME, target) || is_base_file(exported.hdr_name, target) ||
        is_base_file(exported.txt_name, target))
        return true;
    AreaConfigReader r;
    if (open_area_config(&r) != AreaConfigStatus::OPENED) return false;
    bool ours = false;
    AreaEntry e;
    hold_base_listing();
    while (!ours && next_named_entry(&r, &e)) {
        const AreaFiles a = area_files(static_cast<int32_t>(e.number));
        ours = is_base_file(a.hdr_name, target) || is_base_file(a.txt_name, target);
    }
    release_base_listing();
    close_area_config(&r);
    return ours;
}

}  // namespace

int run_info(int argc, char** argv) {
    // Before any file is opened, so that none takes a standard stream's place.
    const unsigned closed = keep_standard_streams_open();
    InfoOptions o;
    Early early;
    int st = parse_options(argc, argv, &o, &early);
    // Standard output is what it makes: without it, and without -o, there is
    // nothing to do.
    if ((st == DONE || early != Early::NONE) && (closed & 2) && (early != Early::NONE || !o.output)) {
        // Only export takes -o; what the others write goes where they are sent.
        if (early == Early::NONE && o.command == Command::EXPORT)
            complain("standard output is closed; name a file with -o");
        else
            complain("standard output is closed; send it to a file with a redirect (>FILE)");
        return TROUBLE;
    }
    Output out(rules_of(o));
    if (early != Early::NONE) {
        out.stream = standard_output_stream();
        out.put(early == Early::HELP ? USAGE : "dorvex-info " DORVEX_VERSION "\n");
        out.flush();
        stream_close(out.stream);
        return DONE;
    }
    if (st != DONE) return st;
    // -o is taken from where the command was run, as tar -f is, not from -C.
    std::string output;
    if (o.output && !absolute_path(o.output, &output)) {
        complain("cannot find the current directory for %s", o.output);
        return TROUBLE;
    }
    // So is serve's --state.
    std::string state;
    for (const auto& [name, value] : o.serve_options)
        if (std::string_view(name) == "--state" && !absolute_path(value, &state)) {
            complain("cannot find the current directory for %s", value);
            return TROUBLE;
        }
    if (o.dir && !change_directory(o.dir)) {
        complain("cannot change to %s: %s", o.dir, failure_reason().c_str());
        return TROUBLE;
    }
    if (o.command == Command::SERVE) return command_serve(o, DORVEX_VERSION, state);
    AreaFiles area;
    if (o.command != Command::AREAS)
        if (int r = resolve_area(o.operands[0], o.charset, &area)) return r;
    OutputTarget* target = nullptr;
    Maildir* maildir = nullptr;
    MsgIdClaims claims;
    ExportTally tally;
    if (o.format == Format::MAILDIR) {
        if (folder_holds(".", (output + "/x").c_str())) {
            complain("%s is the message base's folder: no Maildir is made there", o.output);
            return TROUBLE;
        }
        guard_interrupts();
        if (int r = open_maildir(output.c_str(), o.seen, area_records(area), &claims, &maildir)) return r;
    } else if (o.output) {
        std::string resolved, why;
        if (!resolve_output_path(output.c_str(), &resolved, &why)) {
            complain("cannot write %s: %s", o.output, why.c_str());
            return TROUBLE;
        }
        // The output never goes into a file of the base, whatever its name.
        if (names_a_base_file(resolved, area)) {
            complain("%s is a file of the message base: not written", o.output);
            return TROUBLE;
        }
        target = begin_output_target(resolved.c_str(), &why);
        if (!target) {
            complain("cannot write %s: %s", o.output, why.c_str());
            return TROUBLE;
        }
        out.stream = target_stream(target);
    } else {
        out.stream = standard_output_stream();
    }
    switch (o.command) {
        case Command::AREAS: st = command_areas(o, &out); break;
        case Command::LIST: st = command_list(o, area, &out); break;
        case Command::SHOW: st = command_show(o, area, &out); break;
        case Command::EXPORT: st = command_export(o, area, &out, maildir, &claims, &tally); break;
        case Command::SERVE: break;
    }
    if (maildir) {
        const int closed_st = close_maildir(maildir, st != TROUBLE, &tally.delivered);
        if (closed_st != DONE) st = closed_st;
        if (!o.quiet) tell_tally(tally);
    } else {
        out.flush();
        if (target) {
            // Only a whole export takes the target's name; any other leaves
            // what was there as it was.
            if (st == DONE && out.ok) {
                if (!commit_output_target(target)) out.fail();
            } else {
                abandon_output_target(target);
            }
        } else if (!stream_close(out.stream)) {
            out.fail();
        }
        if (!out.ok && st != TROUBLE) {
            complain("cannot write %s: %s", o.output ? o.output : "standard output", out.why.c_str());
            st = TROUBLE;
        }
    }
    if (const uint64_t n = out.unmapped())
        complain("%llu byte%s had no mapping in %s and became U+FFFD", static_cast<unsigned long long>(n),
                 n == 1 ? "" : "s", o.charset_auto ? "their code pages" : charset_name(o.charset));
    return st;
}

}  // namespace dorvex

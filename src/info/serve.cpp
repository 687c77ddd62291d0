#include "info/serve.h"

#include <cstring>
#include <string>
#include <string_view>

#include "areas/conference.h"
#include "info/nntp_base.h"
#include "info/nntp_listener.h"
#include "info/nntp_session.h"
#include "info/news_state.h"
#include "info/output.h"
#include "platform/platform.h"

namespace dorvex::info {

namespace {

// The next command is read only while fewer replies than this wait.
constexpr size_t REPLY_LIMIT = 64 * 1024;

struct ServeOptions {
    bool stdio = false;
    const char* areas = nullptr;
    ListenOptions listen;
};

// A count or a number of seconds: 1 to limit, all digits.
bool parse_count(std::string_view v, uint64_t limit, uint64_t* n) {
    if (v.empty() || v.size() > 10) return false;
    uint64_t x = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        x = x * 10 + static_cast<uint64_t>(c - '0');
    }
    *n = x;
    return x >= 1 && x <= limit;
}

// TLS wants a certificate and its key, both, and a listener.
int take_tls_options(const ServeOptions& so) {
    const bool cert = !so.listen.tls_cert.empty(), key = !so.listen.tls_key.empty();
    const char* implicit = nullptr;
    for (const std::string& a : so.listen.addresses)
        if (a.starts_with(TLS_LISTEN_PREFIX)) implicit = a.c_str();
    if ((cert || key || implicit) && !tls_built()) {
        complain("TLS is not built in: this build serves plain NNTP only");
        return TROUBLE;
    }
    if (cert != key) return usage_error("--tls-cert and --tls-key go together");
    if (cert && so.stdio) return usage_error("--tls-cert and --tls-key need a listener, not --stdio");
    if (implicit && !cert) {
        complain("cannot listen on %s: TLS needs --tls-cert and --tls-key", implicit);
        return TROUBLE;
    }
    return DONE;
}

int take_serve_options(const InfoOptions& o, ServeOptions* so, ServeRules* rules) {
    for (const auto& [name, value] : o.serve_options) {
        const std::string_view n = name, v = value ? value : "";
        if (n == "--stdio") {
            so->stdio = true;
        } else if (n == "--areas") {
            so->areas = value;
        } else if (n == "--prefix") {
            // A prefix is a name's first components: it ends in a dot.
            rules->prefix.assign(v);
            if (!v.empty() && v.back() != '.') rules->prefix.push_back('.');
            bool fits = v.empty() || (v.front() != '.' && v.find("..") == std::string_view::npos);
            for (char c : v) fits &= c > ' ' && c != '\x7F' && !std::strchr(",*?!\\[]", c);
            if (!fits) return usage_error("--prefix takes a group name's first components, such as fido.");
        } else if (n == "--listen") {
            so->listen.addresses.emplace_back(v);
        } else if (n == "--max-connections" || n == "--max-per-address" || n == "--idle") {
            uint64_t x;
            if (!parse_count(v, n == "--idle" ? 86400 : 100000, &x))
                return usage_error(n == "--idle" ? "--idle takes seconds from 1 to 86400"
                                                 : "--max-connections and --max-per-address take 1 to 100000");
            if (n == "--idle")
                so->listen.idle_seconds = static_cast<uint32_t>(x);
            else
                (n == "--max-connections" ? so->listen.max_connections : so->listen.max_per_address) = x;
        } else if (n == "--tls-cert" || n == "--tls-key") {
            (n == "--tls-cert" ? so->listen.tls_cert : so->listen.tls_key).assign(v);
        } else if (n == "--deleted") {
            if (v != "hide" && v != "show") return usage_error("--deleted takes hide or show");
            rules->deleted = v == "hide" ? DeletedRule::HIDE : DeletedRule::SHOW;
        }
    }
    if (so->stdio && !so->listen.addresses.empty()) return usage_error("serve takes --stdio or --listen, not both");
    if (int st = take_tls_options(*so)) return st;
    // Nothing beyond loopback unless the user names it.
    if (so->listen.addresses.empty()) so->listen.addresses.emplace_back("127.0.0.1:1119");
    return DONE;
}

// The areas --areas names, by number or name, separated by commas.
int named_areas(const char* list, Charset cs, std::vector<AreaFiles>* areas) {
    const std::string_view all = list;
    for (size_t at = 0; at <= all.size();) {
        size_t comma = all.find(',', at);
        if (comma == std::string_view::npos) comma = all.size();
        const std::string item(all.substr(at, comma - at));
        at = comma + 1;
        if (item.empty()) return usage_error("--areas takes area numbers or names separated by commas");
        AreaFiles a;
        if (int st = resolve_area(item.c_str(), cs, &a)) return st;
        bool seen = false;
        for (const AreaFiles& b : *areas) seen |= b.number == a.number;
        if (!seen) areas->push_back(a);
    }
    return DONE;
}

// Every entry's number of confcfg4.dat, where --areas named the areas
// served; false where it cannot be read whole.
bool configured_areas(std::vector<int32_t>* numbers) {
    AreaConfigReader r;
    if (open_area_config(&r) != AreaConfigStatus::OPENED) return false;
    AreaEntry e;
    while (next_named_entry(&r, &e)) numbers->push_back(static_cast<int32_t>(e.number));
    const bool whole = read_whole(r);
    close_area_config(&r);
    return whole;
}

// One session on standard input and output, as inetd and a systemd socket
// with Accept=yes start it.
int serve_stdio(NewsBase* base, const char* version) {
    Stream* out = standard_output_stream();
    Session s;
    s.base = base;
    s.version = version;
    session_begin(&s);
    char buf[16384];
    bool ok = true;
    while (ok) {
        session_run(&s, REPLY_LIMIT);
        if (!s.out.empty()) {
            ok = stream_write(out, s.out.data(), s.out.size());
            s.out.clear();
        }
        if (s.ended || !ok) break;
        // Whole lines, or the rest of a reply, still wait where the
        // replies' limit stopped the run.
        if (session_has_work(s)) continue;
        const size_t got = read_standard_input(buf, sizeof buf);
        if (got == 0) break;
        s.in.append(buf, got);
    }
    stream_close(out);
    return DONE;
}

}  // namespace

int command_serve(const InfoOptions& o, const char* version, const std::string& state) {
    ServeOptions so;
    NewsBase base;
    base.version = version;
    base.rules.text.charset = o.charset;
    base.rules.text.ansi_kept = o.ansi_kept;
    base.rules.text.text = {o.glyphs ? Controls::GLYPHS : Controls::REPLACED, o.ansi_kept, false};
    base.rules.text.json = base.rules.text.text;
    base.rules.charset_auto = o.charset_auto;
    if (int st = take_serve_options(o, &so, &base.rules)) return st;
    std::vector<AreaFiles> areas;
    // The areas whose kept loads stay: each one that confcfg4.dat holds,
    // and those served; where it cannot be read whole, no load goes on a
    // guess.
    std::vector<int32_t> kept;
    bool whole = false;
    if (int st = so.areas ? named_areas(so.areas, o.charset, &areas) : areas_with_headers(&areas, &kept, &whole))
        return st;
    std::string state_dir = state;
    if (state_dir.empty() && !default_state_folder(&state_dir)) {
        complain("serve needs a state folder: neither XDG_STATE_HOME nor HOME is set; give --state DIR");
        return TROUBLE;
    }
    if (int st = open_news_state(state_dir.c_str(), &base.state)) return st;
    if (so.areas) whole = configured_areas(&kept);
    for (const AreaFiles& a : areas) kept.push_back(a.number);
    if (whole) drop_kept_loads(base.state, kept);
    int st = load_news_base(areas, &base);
    if (st == DONE && so.stdio) {
        st = serve_stdio(&base, version);
    } else if (st == DONE) {
        if (!current_directory_name(&base.base_dir)) base.base_dir = o.dir ? o.dir : ".";
        std::string why;
        if (take_handed_sockets(&so.listen.handed, &why)) {
            st = serve_listening(&base, so.listen, version);
        } else {
            complain("%s", why.c_str());
            st = TROUBLE;
        }
    }
    close_news_state(base.state);
    return st;
}

}  // namespace dorvex::info

// Fuzz target: dorvex-info on whole arbitrary bases. Input: a charset and
// option byte, the lengths of confcfg4.dat and of the header file (2 bytes
// each), then confcfg4.dat, the header file, and the text file. After every
// run of "export --format jsonl", each output line must be valid UTF-8 and
// one valid JSON value; in "export --format mbox", every header line must
// be ASCII and within 78 characters unless it holds a single word; and the
// base must be unchanged. The other commands, and a Maildir export, run on
// the same base for their bounds.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.h"
#include "info/info.h"

namespace {

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// A strict JSON reader that only says whether the text is one value.
struct Json {
    std::string_view s;
    size_t i = 0;
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    bool lit(const char* w) {
        size_t n = std::strlen(w);
        if (s.substr(i, n) != w) return false;
        i += n;
        return true;
    }
    bool string() {
        if (i >= s.size() || s[i++] != '"') return false;
        while (i < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[i++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (i >= s.size()) return false;
                char e = s[i++];
                if (e == 'u') {
                    for (int k = 0; k < 4; ++k, ++i)
                        if (i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
                } else if (!std::strchr("\"\\/bfnrt", e)) {
                    return false;
                }
            }
        }
        return false;
    }
    bool number() {
        size_t start = i;
        if (i < s.size() && s[i] == '-') ++i;
        if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        if (s[i] == '0') ++i;
        else
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        return i > start;
    }
    bool value(int depth) {
        if (depth > 32) return false;
        ws();
        if (i >= s.size()) return false;
        char c = s[i];
        if (c == '"') return string();
        if (c == '{' || c == '[') {
            char close = c == '{' ? '}' : ']';
            ++i;
            ws();
            if (i < s.size() && s[i] == close) return ++i, true;
            for (;;) {
                if (c == '{') {
                    ws();
                    if (!string()) return false;
                    ws();
                    if (i >= s.size() || s[i++] != ':') return false;
                }
                if (!value(depth + 1)) return false;
                ws();
                if (i >= s.size()) return false;
                if (s[i] == close) return ++i, true;
                if (s[i++] != ',') return false;
            }
        }
        return lit("true") || lit("false") || lit("null") || number();
    }
    bool whole() {
        if (!value(0)) return false;
        ws();
        return i == s.size();
    }
};

std::string slurp(const char* name) {
    std::string out;
    if (std::FILE* f = std::fopen(name, "rb")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// Every header line of every message of an mboxrd export: ASCII, and no
// longer than 78 characters unless it is one word (a long msg-id) after
// its field name or its folding blank.
bool headers_folded(std::string_view mbox) {
    bool in_header = false;
    for (size_t at = 0; at < mbox.size();) {
        size_t nl = mbox.find('\n', at);
        if (nl == std::string_view::npos) return false;
        std::string_view line = mbox.substr(at, nl - at);
        at = nl + 1;
        if (!in_header) {
            in_header = line.substr(0, 5) == "From ";
            continue;
        }
        if (line.empty()) {
            in_header = false;
            continue;
        }
        for (char c : line)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
        if (line.size() <= 78) continue;
        const size_t word = line[0] == ' ' ? 1 : line.find(": ") + 2;
        if (word == 1 + std::string_view::npos || line.find(' ', word) != std::string_view::npos) return false;
    }
    return true;
}

int run(std::vector<std::string> args) {
    args.insert(args.begin(), "dorvex-info");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return dorvex::run_info(static_cast<int>(args.size()), argv.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dorvex;
    fuzz::scratch_dir();
    if (size < 5) return 0;
    static const char* const charsets[] = {"cp437", "cp850", "cp866", "iso-8859-1"};
    const char* charset = charsets[data[0] & 3];
    size_t cfg_len = data[1] | (data[2] << 8), hdr_len = data[3] | (data[4] << 8);
    size_t rest = size - 5;
    if (cfg_len > rest) cfg_len = rest;
    if (hdr_len > rest - cfg_len) hdr_len = rest - cfg_len;
    const uint8_t* p = data + 5;
    fuzz::put_file("confcfg4.dat", p, cfg_len);
    fuzz::put_file("00000001.hdr", p + cfg_len, hdr_len);
    fuzz::put_file("00000001.txt", p + cfg_len + hdr_len, rest - cfg_len - hdr_len);
    const std::string base = slurp("confcfg4.dat") + slurp("00000001.hdr") + slurp("00000001.txt");

    std::vector<std::string> args = {"--charset", charset, "export", "1", "--format", "jsonl", "--all", "-o", "out.jsonl"};
    if (data[0] & 4) args.push_back("-k");
    if (data[0] & 8) args.push_back("-old");
    if (data[0] & 16) args.push_back("--glyphs");
    if (data[0] & 32) args.insert(args.end(), {"--ansi", "keep"});
    std::remove("out.jsonl");  // a failed export leaves an earlier file as it was
    int status = run(args);
    if (status < 0 || status > 2) std::abort();
    std::string out = slurp("out.jsonl");
    for (size_t at = 0; at < out.size();) {
        size_t nl = out.find('\n', at);
        if (nl == std::string::npos) std::abort();  // every line ends in LF
        std::string_view line(out.data() + at, nl - at);
        if (!valid_utf8(line) || !Json{line}.whole()) std::abort();
        at = nl + 1;
    }
    std::remove("out.mbox");
    run({"--charset", charset, "export", "1", "--format", "mbox", "--all", "-o", "out.mbox"});
    if (!headers_folded(slurp("out.mbox"))) std::abort();
    // The other commands on the same base, for their bounds.
    run({"--charset", charset, "areas", "--json"});
    run({"list", "1", "--json"});
    run({"show", "1", std::to_string(data[0] >> 4)});
    run({"--charset", "auto", "list", "1", "--subject", "a"});
    // A Maildir export syncs every file: one input in four takes it.
    if ((data[0] & 0xC0) == 0xC0) {
        run({"export", "1", "--format", "maildir", "--all", "-q", "-o", "maildir"});
        std::filesystem::remove_all("maildir");
    }
    if (slurp("confcfg4.dat") + slurp("00000001.hdr") + slurp("00000001.txt") != base) std::abort();
    return 0;
}

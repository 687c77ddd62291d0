// Fuzz target: the news server's session over a damaged base. Input: an
// option byte, the lengths of confcfg4.dat, the header file and the text
// file (2 bytes each), the three files, then what a client sends, given
// to the session in pieces. The replies must be lines ended by CR LF, a
// line that waits for its CR LF must stay within a command line's bound,
// and the base must be unchanged.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_common.h"
#include "info/news_state.h"
#include "info/nntp_session.h"

namespace {

std::string slurp(const char* name) {
    std::ifstream f(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dorvex;
    using namespace dorvex::info;
    fuzz::scratch_dir();
    if (size < 7) return 0;
    size_t len[3];
    size_t rest = size - 7;
    const uint8_t* p = data + 7;
    for (int i = 0; i < 3; ++i) {
        len[i] = data[1 + 2 * i] | (data[2 + 2 * i] << 8);
        if (len[i] > rest) len[i] = rest;
        rest -= len[i];
    }
    const char* const names[] = {"confcfg4.dat", "00000001.hdr", "00000001.txt"};
    for (int i = 0; i < 3; ++i) {
        fuzz::put_file(names[i], p, len[i]);
        p += len[i];
    }
    const std::string base = slurp(names[0]) + slurp(names[1]) + slurp(names[2]);
    NewsBase nb;
    // Numbers and names for this run alone: nothing of the state is written.
    open_news_state(nullptr, &nb.state);
    nb.rules.deleted = static_cast<DeletedRule>(data[0] % 3);
    nb.rules.charset_auto = data[0] & 4;
    std::vector<AreaFiles> areas;
    if (areas_with_headers(&areas) == 0 && load_news_base(areas, &nb) == 0) {
        Session s;
        s.base = &nb;
        s.version = "fuzz";
        session_begin(&s);
        // Pieces of 1 to 64 bytes, as a socket may give them; replies taken
        // out at a small limit, as the listener takes them.
        const size_t piece = 1 + (data[0] >> 2) % 64;
        std::string replies;
        for (size_t at = 0; at < rest && !s.ended;) {
            const size_t n = rest - at < piece ? rest - at : piece;
            s.in.append(reinterpret_cast<const char*>(p + at), n);
            at += n;
            do {
                session_run(&s, 512);
                replies += s.out;
                s.out.clear();
            } while (session_has_work(s));
            if (s.in.size() > MAX_COMMAND_LINE + 1) std::abort();
        }
        if (!replies.empty() && replies.compare(replies.size() - 2, 2, "\r\n") != 0) std::abort();
        for (size_t at = 0; (at = replies.find('\n', at)) != std::string::npos; ++at)
            if (at == 0 || replies[at - 1] != '\r') std::abort();
    }
    close_news_state(nb.state);
    if (slurp(names[0]) + slurp(names[1]) + slurp(names[2]) != base) std::abort();
    return 0;
}

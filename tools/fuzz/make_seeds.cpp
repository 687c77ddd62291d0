// Writes small seed corpora for the fuzz targets from the fixture builders.
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/message_base.h"
#include "msgbase/header.h"

using namespace dorvex;
using namespace dorvex::fixtures;

namespace {

void seed(const std::string& dir, const std::string& name, const Bytes& bytes) { write_file(dir + "/" + name, bytes); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string root = argv[1];

    Bytes config = area_config(3, {"Netmail", "General", "Sysop"});
    seed(root + "/conference", "found", cat({{7}, Bytes{'g', 'e', 'n', 'e', 'r', 'a', 'l'}, config}));
    seed(root + "/conference", "debug_missing", cat({{0x85}, Bytes{'X', 'X', 'X', 'X', 'X'}, config}));

    seed(root + "/lines", "plain", plain("Hello, world"));
    seed(root + "/lines", "packed", packed("Hello, world"));
    seed(root + "/lines", "packed_zero_fill", packed("abc", false));
    seed(root + "/lines", "kludge", kludge("MSGID: 1:2/3 4"));

    Area a;
    Message m;
    m.control = {plain("MSGID: 1:2/3 4"), packed("PID: x")};
    m.body = {packed("Hello"), plain(""), kludge("Via"), plain("bye")};
    add_message(a, m);
    Message del;
    del.flags = HDR_DELETED;
    del.body = {plain("gone")};
    add_message(a, del);
    Message exp;
    exp.flags = HDR_EXPORTED;
    exp.body = {packed("again")};
    add_message(a, exp);
    for (int opts : {0x00, 0x08, 0x47, 0x99}) {
        for (int profile : {0, 1, 2}) {
            Bytes in{static_cast<uint8_t>(opts), static_cast<uint8_t>(profile), static_cast<uint8_t>(a.hdr.size()), static_cast<uint8_t>(a.hdr.size() >> 8)};
            seed(root + "/export", "area_" + std::to_string(opts) + "_" + std::to_string(profile), cat({in, a.hdr, a.txt}));
        }
    }
    // Whole bases for dorvex-info: charset and options, the two lengths, then the files.
    Bytes cfg = area_config(1, {"Netmail", "General"});
    Area info;
    Message hi;
    hi.from = "J\x94rg";
    hi.subj = "Gr\x81\xe1" "e";
    hi.control = {plain("MSGID: 1:2/3 4")};
    hi.body = {packed("Hello \"quoted\""), plain("From here"), kludge("Via x"), plain("tab\there\x01")};
    add_message(info, hi);
    add_message(info, del);
    for (int opts : {0x00, 0x07, 0x1a}) {
        Bytes in{static_cast<uint8_t>(opts), static_cast<uint8_t>(cfg.size()), static_cast<uint8_t>(cfg.size() >> 8),
                 static_cast<uint8_t>(info.hdr.size()), static_cast<uint8_t>(info.hdr.size() >> 8)};
        seed(root + "/info", "base_" + std::to_string(opts), cat({in, cfg, info.hdr, info.txt}));
    }
    // The news server: an option byte, the three lengths, the files, then
    // what a reader sends.
    const std::string session =
        "MODE READER\r\nLIST\r\nGROUP dorvex.general\r\nXOVER -1-4\r\nHDR :bytes 1-\r\nARTICLE 1\r\n"
        "NEXT\r\nBODY <1=3A2/3.4@msgid.invalid>\r\nXPAT Subject 1- *e*\r\nNEWNEWS * 19960101 000000\r\nQUIT\r\n";
    for (int opts : {0x00, 0x05, 0x3e}) {
        Bytes in{static_cast<uint8_t>(opts),
                 static_cast<uint8_t>(cfg.size()), static_cast<uint8_t>(cfg.size() >> 8),
                 static_cast<uint8_t>(info.hdr.size()), static_cast<uint8_t>(info.hdr.size() >> 8),
                 static_cast<uint8_t>(info.txt.size()), static_cast<uint8_t>(info.txt.size() >> 8)};
        seed(root + "/nntp", "session_" + std::to_string(opts),
             cat({in, cfg, info.hdr, info.txt, Bytes(session.begin(), session.end())}));
    }
    return 0;
}

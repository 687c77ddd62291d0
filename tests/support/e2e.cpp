/*
 * Runs the built programs and checks what they leave: console text, files, header records and
 * locks. expect_run compares a snapshot of the whole directory with one exact expectation.
 * look_at_delivery instead condenses dump files and header flags into a Delivered, which
 * expect_nothing_broken judges for a run stopped anywhere and expect_exactly_once for one that
 * finished. The healthy map it compares with can be had from healthy_dumps_by_subject, and the
 * subject line is the key that ties dumps, records and expectations together. Mismatches are
 * recorded as non-fatal test failures, so one call can report several.
 */
#include "support/e2e.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>

#include "msgbase/header.h"
#include "platform/bytes.h"
#include "platform/platform.h"

namespace dorvex::testing {

namespace fs = std::filesystem;

void expect_console(const RunOutput& run, const ConsoleCase& c) {
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
    EXPECT_EQ(run.status, c.status) << c.name;
}

void expect_console_cases(std::span<const ConsoleCase> cases, const std::string& cwd) {
    for (const ConsoleCase& c : cases) expect_console(run_build("dorvex-info", c.args, cwd), c);
}

// With *at 0 and "211 ok\r\n..a\r\n.\r\n", the first line is skipped (*at 8), "..a" is kept as
// ".a" (*at 13), and the lone dot leaves *at at 16, ready for the next reply.
std::vector<std::string> data_block(const std::string& out, size_t* at) {
    std::vector<std::string> lines;
    *at = out.find("\r\n", *at) + 2;
    for (size_t e; (e = out.find("\r\n", *at)) != std::string::npos; *at = e + 2) {
        std::string l = out.substr(*at, e - *at);
        // Tested before the stuffing is undone: a stuffed ".." loses a dot too and would otherwise
        // end the block early. The break passes over the loop's own step, so *at is moved here.
        if (l == ".") {
            *at = e + 2;
            break;
        }
        if (!l.empty() && l[0] == '.') l.erase(0, 1);
        lines.push_back(l);
    }
    return lines;
}

// Empty fields are kept, so positions stay fixed: "a\t\tb" gives "a", "" and "b", and an empty
// line gives one empty field.
std::vector<std::string> tab_fields(const std::string& line) {
    std::vector<std::string> f;
    for (size_t at = 0;;) {
        const size_t e = line.find('\t', at);
        f.push_back(line.substr(at, e == std::string::npos ? std::string::npos : e - at));
        if (e == std::string::npos) return f;
        at = e + 1;
    }
}

// The lock belongs to the open file description, not to the process, so it conflicts with any
// other open of the file, even one made by this process.
LockHolder::LockHolder(const std::string& p, long length, bool remove_first) : path(p), remove(remove_first) {
    fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Zeroed because an open file description lock requires l_pid to be 0; l_start 0 makes the
    // range begin at the first byte.
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_len = length;
    // F_OFD_SETLK does not wait: a conflicting lock held elsewhere is a test failure at once, not
    // a hang.
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &l) != 0) ADD_FAILURE() << "cannot lock " << p;
}

// May be called more than once: fd is -1 after the first call, so the destructor does nothing
// after an explicit release.
void LockHolder::let_go() {
    if (fd < 0) return;
    // The name goes while the lock is still held. Closing first would let another process lock the
    // file and then lose its name to this unlink.
    if (remove) ::unlink(path.c_str());
    ::close(fd);
    fd = -1;
}

fixtures::Area area_of(const std::vector<fixtures::Message>& ms) {
    fixtures::Area a;
    for (const fixtures::Message& m : ms) fixtures::add_message(a, m);
    return a;
}

Tree snapshot(const std::string& dir) {
    Tree t;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Keys are relative to dir, so trees taken from differently named scratch directories can
        // be compared.
        std::string rel = fs::relative(e.path(), dir).string();
        if (e.is_directory())
            t[rel] = "<dir>";
        else
            t[rel] = text_of(e.path().string());
    }
    return t;
}

// For area 10 the result is ".dorvex-0000000a-" and sixteen digits. canonical resolves links and
// dots, so every spelling of the directory gives the same name; it throws where the directory does
// not exist.
std::string work_prefix(const std::string& base_dir, uint32_t area) {
    const std::string name = fs::canonical(base_dir).string();
    uint64_t h = 0xcbf29ce484222325u;  // FNV-1a's offset basis and prime
    // The byte is read as unsigned, so one above 0x7f is not sign-extended into the upper bits of
    // the hash. The product wraps modulo 2^64, as the hash intends.
    for (unsigned char c : name) h = (h ^ c) * 0x100000001b3u;
    char key[24];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(h));
    return ".dorvex-" + hex8(area) + "-" + key;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// kill_at("rename", 2, {"fsync:error=EIO:when=3"}) gives trace=rename,fsync, then
// inject=rename:signal=SIGKILL:when=2, then inject=fsync:error=EIO:when=3, each after its own
// "-e".
std::vector<std::string> kill_at(const std::string& call, int n, const std::vector<std::string>& faults,
                                 const std::vector<std::string>& also_traced, const std::string& signal) {
    std::string traced_calls = call;
    // Only the part before the first colon is the call's name; the rest of a fault says what to
    // inject.
    for (const std::string& f : faults) traced_calls += "," + f.substr(0, f.find(':'));
    for (const std::string& c : also_traced) traced_calls += "," + c;
    std::vector<std::string> o = {"-e", "trace=" + traced_calls, "-e",
                                  "inject=" + call + ":signal=" + signal + ":when=" + std::to_string(n)};
    for (const std::string& f : faults) o.insert(o.end(), {"-e", "inject=" + f});
    return o;
}

// Collects findings without failing the test, since what is acceptable depends on whether the run
// finished. The folders are read before the header, because the check of marks needs the dump
// counts. Subjects are the keys throughout, so the messages of one test need distinct ones.
Delivered look_at_delivery(const std::string& base_dir, const std::vector<std::string>& folders,
                           const fixtures::Area& before, const std::map<std::string, std::string>& healthy) {
    Delivered d;
    static const std::regex dump_name("[0-9a-f]{8}\\.DMP");
    for (size_t i = 0; i < folders.size(); ++i)
        for (const std::string& name : list_dir(folders[i])) {
            // Accepted in the first folder only; in a later one such a name falls through to the
            // pattern below, does not match it, and is reported as stray.
            if (name.rfind(".dorvex-", 0) == 0 && i == 0) {
                d.own_files.push_back(name);
                continue;
            }
            if (!std::regex_match(name, dump_name)) {
                d.bad.push_back("a stray file " + name + " in " + folders[i]);
                continue;
            }
            const std::string text = text_of(folders[i] + "/" + name);
            // The subject picks the candidate and the full text decides: a dump cut short may
            // still hold its subject line, but it is not counted.
            auto it = healthy.find(subject_of(text));
            if (it == healthy.end() || it->second != text)
                d.bad.push_back(name + " is no message's whole dump");
            else
                ++d.dumps[it->first];
        }
    const Bytes hdr = fixtures::read_file(base_dir + "/0000000a.hdr");
    // The loop below indexes both headers at the same offsets, so sizes must agree first. On a
    // mismatch records, due and marked stay empty.
    if (hdr.size() != before.hdr.size()) {
        d.bad.push_back("the header file changed its size");
        return d;
    }
    constexpr uint16_t BOTH = HDR_DELETED | HDR_EXPORTED;
    for (size_t at = 0; at < hdr.size(); at += HEADER_SIZE) {
        const char* subj = reinterpret_cast<const char*>(before.hdr.data() + at + SUBJ_OFFSET);
        // A subject may fill its field with no terminating zero, so its length is bounded by the
        // field.
        const std::string subject(subj, strnlen(subj, SUBJ_SIZE));
        // The two flag bytes are left out here and judged below. Only the first changed byte of a
        // record is reported.
        for (size_t k = 0; k < HEADER_SIZE; ++k)
            if (k != FLAGS_OFFSET && k != FLAGS_OFFSET + 1 && hdr[at + k] != before.hdr[at + k]) {
                d.bad.push_back("byte " + std::to_string(k) + " of " + subject + " changed");
                break;
            }
        const uint16_t was = load_u16le(before.hdr.data() + at + FLAGS_OFFSET), now = load_u16le(hdr.data() + at + FLAGS_OFFSET);
        d.records.insert(subject);
        if ((now & BOTH) == BOTH) d.marked.insert(subject);
        // Either bit set before the runs means the record was not due, and then its flags must be
        // exactly as they were.
        if (was & BOTH) {
            if (now != was) d.bad.push_back(subject + ", not due, got marked");
            continue;
        }
        d.due.insert(subject);
        // A due record has two good states: flags untouched, or both bits added and nothing else.
        // One bit alone, or a change to another flag, counts as half marked.
        if (now == (was | BOTH) && !d.dumps.count(subject))
            d.bad.push_back(subject + " is marked without its dump");
        else if (now != was && now != (was | BOTH))
            d.bad.push_back(subject + " is half marked");
    }
    return d;
}

void expect_returned_before(const std::vector<const TracedCall*>& calls, const TracedCall& next) {
    for (const TracedCall* c : calls)
        EXPECT_LT(c->ended, next.began) << c->name << c->text << " had not returned when " << next.name << next.text
                                        << " began";
}

// Asked as the programs ask it, of a name in the folder.
bool folder_in_memory(const std::string& path) { return !dorvex::writeback_pays((path + "/x").c_str()); }

// The memory half is never skipped. The disk half is skipped only where it would repeat that one.
bool no_disk_for_half(const ScratchDir& dir, bool in_memory) {
    if (in_memory || !folder_in_memory(dir.path)) return false;
    std::printf("%s lies in memory: not run on the disk\n", dir.path.c_str());
    return true;
}

// A missing dump and leftover work files are no failure here, since the run may have been stopped
// before it delivered or tidied up.
void expect_nothing_broken(const Delivered& d, const std::string& label) {
    for (const std::string& b : d.bad) ADD_FAILURE() << label << ": " << b;
    for (const auto& [subject, n] : d.dumps)
        if (n > 1) ADD_FAILURE() << label << ": " << subject << " is in " << n << " dumps";
}

void expect_exactly_once(const Delivered& d, const std::string& label,
                         const std::map<std::string, std::pair<int, int>>& allowed) {
    for (const std::string& b : d.bad) ADD_FAILURE() << label << ": " << b;
    for (const std::string& f : d.own_files) ADD_FAILURE() << label << ": " << f << " left";
    // emplace keeps an entry that exists, which sets the precedence: allowed first, then one dump
    // for a due subject, then none for any other subject found. An allowed range of 1 to 2 thus
    // survives for a due message.
    std::map<std::string, std::pair<int, int>> want = allowed;
    for (const std::string& subject : d.due) want.emplace(subject, std::pair{1, 1});
    for (const auto& [subject, n] : d.dumps) want.emplace(subject, std::pair{0, 0});
    for (const auto& [subject, range] : want) {
        auto it = d.dumps.find(subject);
        const int n = it == d.dumps.end() ? 0 : it->second;
        EXPECT_TRUE(n >= range.first && n <= range.second) << label << ": " << subject << " is in " << n << " dumps";
        // Subjects without a record in this header, such as those of another base, have no flags
        // to look at.
        if (range.first > 0 && d.records.count(subject)) {
            EXPECT_TRUE(d.marked.count(subject)) << label << ": " << subject << " is not marked";
        }
    }
}

// In "Subj: hi\r\n" the text starts at 6 and the CR is at 8, which leaves two characters, "hi".
std::string subject_of(const std::string& dump) {
    const size_t at = dump.find("Subj: ");
    return at == std::string::npos ? "" : dump.substr(at + 6, dump.find('\r', at) - at - 6);
}

std::map<std::string, std::string> healthy_dumps_by_subject(const fixtures::Area& a, const std::string& build,
                                                            const std::vector<std::string>& options) {
    ScratchDir dir(true);
    fixtures::write_area(dir.path, 10, a);
    fs::create_directory(dir / "out");
    std::vector<std::string> args = options;
    args.insert(args.end(), {"10", "out"});
    EXPECT_EQ(run_build(build, args, dir.path).status, 0);
    std::map<std::string, std::string> by_subject;
    for (const std::string& name : list_dir(dir / "out")) {
        std::string text = text_of(dir / ("out/" + name));
        // Should two dumps hold the same subject, the one later in name order stays.
        by_subject[subject_of(text)] = text;
    }
    return by_subject;
}

// With base 0x3B9ACA00, "@3.DMP" becomes "3b9aca03.DMP". Just one digit is taken, and an "@"
// without a digit after it is copied as it is.
std::string with_dump_numbers(const std::string& text, uint32_t base) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '@' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
            out += hex8(base + static_cast<uint32_t>(text[i + 1] - '0'));
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

namespace {

// Keys are translated as well as contents, because the dumps' file names carry the numbers.
Tree tree_with_dump_numbers(const Tree& t, uint32_t base) {
    Tree out;
    for (const auto& [k, v] : t) out[with_dump_numbers(k, base)] = with_dump_numbers(v, base);
    return out;
}

}  // namespace

void expect_run(const RunOutput& run, const Expected& expected, const std::string& dir,
                const std::string& label) {
    Tree actual = snapshot(dir);
    // Console, status and tree must all fit the same base. With clock bounds 100 and 102, the
    // bases 100 to 103 are tried.
    for (uint32_t base = run.clock_before;; ++base) {
        bool same = run.out == crlf(with_dump_numbers(expected.out, base)) &&
                    run.err == crlf(with_dump_numbers(expected.err, base)) && run.status == expected.status &&
                    actual == tree_with_dump_numbers(expected.tree, base);
        if (same) return;
        // A clock taken to the nearest second may read one more than ours.
        if (base >= run.clock_after + 1) break;
    }
    // No start time fits: show the differences against the earliest one.
    uint32_t base = run.clock_before;
    EXPECT_EQ(run.out, crlf(with_dump_numbers(expected.out, base))) << label;
    EXPECT_EQ(run.err, crlf(with_dump_numbers(expected.err, base))) << label;
    EXPECT_EQ(run.status, expected.status) << label;
    Tree want = tree_with_dump_numbers(expected.tree, base);
    // This pass finds missing and differing entries; the one after it finds entries that nothing
    // expected.
    for (const auto& [k, v] : want) {
        auto it = actual.find(k);
        if (it == actual.end())
            ADD_FAILURE() << label << ": missing " << k;
        else
            EXPECT_EQ(it->second, v) << label << ": " << k;
    }
    for (const auto& [k, v] : actual)
        if (!want.count(k)) ADD_FAILURE() << label << ": unexpected " << k;
}

// Subjects, MSGIDs and body lengths all differ, so no message's dump can pass for another's.
fixtures::Area five_messages() {
    fixtures::Area a;
    for (int i = 0; i < FAULT_MESSAGES; ++i) {
        fixtures::Message m;
        m.subj = "message " + std::to_string(i);
        m.control = {fixtures::plain("MSGID: 1:2/3 " + std::to_string(1000 + i))};
        for (int line = 0; line < 10 + i; ++line)
            m.body.push_back(fixtures::packed("line " + std::to_string(line) + " of message " + std::to_string(i)));
        fixtures::add_message(a, m);
    }
    return a;
}

}  // namespace dorvex::testing

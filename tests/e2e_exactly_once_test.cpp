// Exactly once, in the surroundings a real run meets: killed at any system
// call, interrupted, run twice at once, writing to a pipe nobody reads, and
// writing into a directory it may not list. Whatever happens, a dump in the
// output directory is whole, a marked message has its dump, and after a
// clean rerun every due message is in exactly one dump.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "msgbase/header.h"
#include "support/e2e.h"

namespace dorvex::testing {
namespace {

using fixtures::Area;
using fixtures::Message;

namespace fs = std::filesystem;

const std::string HDR = "0000000a.hdr";

// count messages, every third one deleted or already exported, so that
// only some are due; each due one has a dump of its own bytes.
Area area_of(int count) {
    Area a;
    for (int i = 0; i < count; ++i) {
        Message m;
        m.subj = "message " + std::to_string(i);
        m.flags = i % 3 == 1 ? (i % 2 ? HDR_DELETED : HDR_EXPORTED) : 0;
        if (i % 4 == 0) m.control = {fixtures::plain("MSGID: 1:2/3 " + std::to_string(i))};
        m.body = {fixtures::packed("body of message " + std::to_string(i)), fixtures::plain("")};
        fixtures::add_message(a, m);
    }
    return a;
}

bool due(const Area& a, size_t i) { return (a.hdr[i * HEADER_SIZE + FLAGS_OFFSET] & 0x11) == 0; }

// What a look at the output directory and the header file finds.
struct Findings {
    std::map<int, int> dumps_of;     // message -> number of whole dumps holding it
    std::vector<std::string> bad;    // anything that breaks the promise
    std::set<int> marked;            // due messages now marked
    std::set<std::string> work_files;
};

// The subject line names the message; the dump must then be exactly the
// bytes a healthy run writes for it.
Findings look(const std::string& dir, const Area& a, const std::map<int, std::string>& healthy) {
    Findings f;
    static const std::regex dump_name("[0-9a-f]{8}\\.DMP");
    for (const std::string& name : list_dir(dir + "/out")) {
        if (name.rfind(".dorvex-0000000a-", 0) == 0) {
            f.work_files.insert(name);
            continue;
        }
        if (!std::regex_match(name, dump_name)) {
            f.bad.push_back("a stray file " + name);
            continue;
        }
        std::string text = as_string(fixtures::read_file(dir + "/out/" + name));
        int k = -1;
        for (const auto& [i, bytes] : healthy)
            if (bytes == text) k = i;
        if (k < 0)
            f.bad.push_back("a dump that is no message's whole dump: " + name);
        else
            ++f.dumps_of[k];
    }
    Bytes hdr = fixtures::read_file(dir + "/" + HDR);
    if (hdr.size() != a.hdr.size()) f.bad.push_back("the header file changed its size");
    for (size_t i = 0; i < hdr.size() && i < a.hdr.size(); ++i) {
        if (i % HEADER_SIZE == FLAGS_OFFSET || hdr[i] == a.hdr[i]) continue;
        f.bad.push_back("header byte " + std::to_string(i) + " changed");
        break;
    }
    for (size_t i = 0; i * HEADER_SIZE < a.hdr.size(); ++i) {
        const uint8_t before = a.hdr[i * HEADER_SIZE + FLAGS_OFFSET], flags = hdr[i * HEADER_SIZE + FLAGS_OFFSET];
        if (!due(a, i)) {
            if (flags != before) f.bad.push_back("a message not due got marked");
            continue;
        }
        if (flags == (before | 0x11)) {
            f.marked.insert(static_cast<int>(i));
            if (!f.dumps_of.count(static_cast<int>(i)))
                f.bad.push_back("message " + std::to_string(i) + " is marked without its dump");
        } else if (flags != before) {
            f.bad.push_back("message " + std::to_string(i) + " is half marked");
        }
    }
    for (const auto& [k, n] : f.dumps_of)
        if (n > 1) f.bad.push_back("message " + std::to_string(k) + " is in " + std::to_string(n) + " dumps");
    return f;
}

// After a clean rerun: every due message in exactly one dump, all marked,
// and nothing but dumps in the output directory.
void expect_exactly_once(const std::string& dir, const Area& a, const std::map<int, std::string>& healthy,
                         const std::string& label) {
    Findings f = look(dir, a, healthy);
    for (const std::string& b : f.bad) ADD_FAILURE() << label << ": " << b;
    EXPECT_TRUE(f.work_files.empty()) << label << ": work files left, the first " << *f.work_files.begin();
    EXPECT_EQ(f.dumps_of.size(), healthy.size()) << label;
    EXPECT_EQ(f.marked.size(), healthy.size()) << label;
}

// A healthy run's dump of every due message.
std::map<int, std::string> healthy_dumps(const std::string& build, const Area& a) {
    ScratchDir dir(true);
    fixtures::write_area(dir.path, 10, a);
    fs::create_directory(dir / "out");
    RunOutput run = run_build(build, {"10", "out"}, dir.path);
    EXPECT_EQ(run.status, 0);
    std::map<int, std::string> by_message;
    for (const std::string& name : list_dir(dir / "out")) {
        std::string text = as_string(fixtures::read_file(dir / ("out/" + name)));
        size_t at = text.find("Subj: message ");
        if (at != std::string::npos) by_message[std::stoi(text.substr(at + 14))] = text;
    }
    size_t want = 0;
    for (size_t i = 0; i * HEADER_SIZE < a.hdr.size(); ++i) want += due(a, i);
    EXPECT_EQ(by_message.size(), want);
    return by_message;
}

void rerun(const std::string& build, const std::string& dir) {
    RunOutput again = run_build(build, {"10", "out"}, dir);
    EXPECT_TRUE(again.status == 0 || again.status == 1) << again.out;
}

// The system calls of one run, by name, with how often the thread that
// makes most of them makes each: when strace injects, it counts the calls
// of each thread apart. The waits of one thread for the other, as many as
// the scheduler makes them, are left out.
std::map<std::string, int> system_calls(const std::string& build, const Area& a) {
    ScratchDir dir(true);
    fixtures::write_area(dir.path, 10, a);
    fs::create_directory(dir / "out");
    RunOutput run = run_build(build, {"10", "out"}, dir.path, {traced({"-o", dir / "trace"})});
    EXPECT_EQ(run.status, 0);
    std::map<std::pair<std::string, std::string>, int> by_thread;
    std::ifstream trace(dir / "trace");
    static const std::regex call("^([0-9]+) +([a-z0-9_]+)\\(");
    std::smatch m;
    for (std::string line; std::getline(trace, line);)
        if (std::regex_search(line, m, call)) ++by_thread[{m[2], m[1]}];
    std::map<std::string, int> calls;
    for (const auto& [at, n] : by_thread)
        if (at.first != "futex") calls[at.first] = std::max(calls[at.first], n);
    return calls;
}

// Kills a run on entry to each of its system calls in turn, then checks
// the output directory and the header file, reruns, and checks again. Five
// messages are one batch, written and delivered by one thread; seventy are
// two, the second written while the first is delivered.
TEST(ExactlyOnce, KilledOnEntryToAnySystemCall) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: the crash points are not tried";
    const struct {
        int records;
        std::vector<const char*> builds;
    } cases[] = {{5, {"dorvex3", "dorvex16"}}, {105, {"dorvex3"}}};
    for (const auto& c : cases) {
        const Area a = area_of(c.records);
        for (const char* build : c.builds) {
            const std::map<int, std::string> healthy = healthy_dumps(build, a);
            const std::map<std::string, int> calls = system_calls(build, a);
            ASSERT_GT(calls.count("renameat2"), 0u) << "the dumps are not named by a rename";
            int points = 0;
            for (const auto& [name, count] : calls) {
                // The first execve starts the program: strace sees only its return.
                for (int k = name == "execve" ? 2 : 1; k <= count; ++k) {
                    ScratchDir dir(true);
                    fixtures::write_area(dir.path, 10, a);
                    fs::create_directory(dir / "out");
                    std::string inject = "inject=" + name + ":signal=SIGKILL:when=" + std::to_string(k);
                    RunOutput run = run_build(build, {"10", "out"}, dir.path,
                                              {traced({"-o", "/dev/null", "-e", "trace=" + name, "-e", inject})});
                    const std::string label = std::string(build) + " of " + std::to_string(c.records) +
                                              " records killed at " + name + " #" + std::to_string(k);
                    ++points;
                    EXPECT_EQ(run.status, -1) << label << ": not killed";
                    // Right after the kill: only whole dumps, none twice, no mark without its dump.
                    for (const std::string& b : look(dir.path, a, healthy).bad) ADD_FAILURE() << label << ": " << b;
                    rerun(build, dir.path);
                    expect_exactly_once(dir.path, a, healthy, label);
                }
            }
            std::printf("%s, %d records: killed on entry to %d system calls\n", build, c.records, points);
        }
    }
}

// Starts a run with debug lines and sends sig after its k-th record.
int interrupt_after(const std::string& dir, int sig, int k) {
    Running run = start_build("dorvex3", {"-D", "10", "out"}, dir);
    int records = 0;
    for (std::string line; run.next_line(&line);)
        if (line.rfind("Read hdr from ", 0) == 0 && ++records == k) {
            ::kill(run.pid, sig);
            break;
        }
    return run.finish();
}

TEST(ExactlyOnce, InterruptsWaitForTheMessageInFlight) {
    const Area a = area_of(3000);
    const std::map<int, std::string> healthy = healthy_dumps("dorvex3", a);
    const struct {
        int sig;
        int after;
    } cases[] = {{SIGINT, 1}, {SIGTERM, 700}, {SIGHUP, 1500}, {SIGQUIT, 2200}};
    for (const auto& c : cases) {
        ScratchDir dir(true);
        fixtures::write_area(dir.path, 10, a);
        fs::create_directory(dir / "out");
        const std::string label = std::string(strsignal(c.sig)) + " after record " + std::to_string(c.after);
        int wstatus = interrupt_after(dir.path, c.sig, c.after);
        ASSERT_TRUE(WIFSIGNALED(wstatus)) << label << ": the run ended by itself";
        EXPECT_EQ(WTERMSIG(wstatus), c.sig) << label;
        // The message in flight was finished: every dump is marked, every mark has its dump.
        Findings f = look(dir.path, a, healthy);
        for (const std::string& b : f.bad) ADD_FAILURE() << label << ": " << b;
        std::set<int> dumped;
        for (const auto& [k, n] : f.dumps_of) dumped.insert(k);
        EXPECT_EQ(dumped, f.marked) << label;
        EXPECT_LT(f.marked.size(), healthy.size()) << label;
        // It finished what it had begun and cleared its files away first.
        for (const std::string& w : f.work_files) ADD_FAILURE() << label << ": " << w << " stayed";
        rerun("dorvex3", dir.path);
        expect_exactly_once(dir.path, a, healthy, label);
    }
}

TEST(ExactlyOnce, OverlappingRunsOfOneArea) {
    const Area a = area_of(3000);
    const std::map<int, std::string> healthy = healthy_dumps("dorvex3", a);
    const std::string all = std::to_string(healthy.size()) + " messages processed";
    for (const char* second : {"dorvex3", "dorvex16"}) {
        ScratchDir dir(true);
        fixtures::write_area(dir.path, 10, a);
        fs::create_directory(dir / "out");
        Running one = start_build("dorvex3", {"10", "out"}, dir.path);
        Running two = start_build(second, {"10", "out"}, dir.path);
        std::vector<std::string> outs;
        std::vector<int> statuses;
        for (Running* r : {&one, &two}) {
            std::string text;
            for (std::string line; r->next_line(&line);) text += line + "\n";
            outs.push_back(text);
            statuses.push_back(WEXITSTATUS(r->finish()));
        }
        // One run exports everything; the other waits for it, then finds nothing.
        int full = outs[0].find(all) != std::string::npos ? 0 : 1;
        EXPECT_EQ(outs[full], "Dorvex v1.0a Begin\n" + all + "\nDorvex End.\n\n") << second;
        EXPECT_EQ(statuses[full], 0);
        const std::string nothing = "No messages processed\nDorvex End.\n\n";
        const std::string waited = "Dorvex v1.0a Begin\nWaiting for a lock on 0000000a.hdr\n" + nothing;
        EXPECT_TRUE(outs[1 - full] == waited || outs[1 - full] == "Dorvex v1.0a Begin\n" + nothing)
            << second << ": " << outs[1 - full];
        EXPECT_EQ(statuses[1 - full], 1);
        expect_exactly_once(dir.path, a, healthy, std::string("dorvex3 and ") + second);
    }
}

TEST(ExactlyOnce, AConsoleNobodyReadsIsNoReasonToStop) {
    // As in "dorvex3 -D 10 out | head -3": every console line meets a closed pipe.
    const Area a = area_of(60);
    const std::map<int, std::string> healthy = healthy_dumps("dorvex3", a);
    for (const char* build : ALL_BUILDS) {
        ScratchDir dir(true);
        fixtures::write_area(dir.path, 10, a);
        fs::create_directory(dir / "out");
        RunSetup unread;
        unread.stdout_unread = true;
        RunOutput run = run_build(build, {"-D", "10", "out"}, dir.path, unread);
        EXPECT_EQ(run.status, 0) << build;
        EXPECT_EQ(run.err, "") << build;
        expect_exactly_once(dir.path, a, healthy, build);
    }
}

TEST(ExactlyOnce, ADropBoxThatMayNotBeListed) {
    if (::geteuid() != 0) GTEST_SKIP() << "cannot switch users: not running as root";
    const int NOBODY = 65534;
    const Area a = area_of(12);
    const std::map<int, std::string> healthy = healthy_dumps("dorvex3", a);
    for (const char* build : ALL_BUILDS) {
        ScratchDir dir;
        fixtures::write_area(dir.path, 10, a);
        fs::create_directory(dir / "out");
        for (const std::string& p : {dir.path, dir / HDR, dir / "0000000a.txt", dir / "out"})
            ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
        // The names the run meets first are taken: each is tested by itself.
        std::vector<std::string> taken;
        for (unsigned long n = static_cast<unsigned long>(::time(nullptr)), k = 0; k < 20; ++k) {
            char name[16];
            std::snprintf(name, sizeof name, "%08lx.DMP", (n + k) & 0xFFFFFFFFul);
            taken.push_back(dir / (std::string("out/") + name));
            fixtures::write_file(taken.back(), {'x'});
        }
        ::chmod((dir / "out").c_str(), 0333);  // written and searched, never listed
        RunSetup as_nobody;
        as_nobody.uid = NOBODY;
        RunOutput run = run_build(build, {"10", "out"}, dir.path, as_nobody);
        EXPECT_EQ(run.out, crlf("Dorvex v1.0a Begin\n" + std::to_string(healthy.size()) +
                                " messages processed\nDorvex End.\n\n"))
            << build;
        EXPECT_EQ(run.status, 0) << build;
        for (const std::string& t : taken) {
            EXPECT_EQ(fixtures::read_file(t), Bytes{'x'}) << build << ": " << t;
            fs::remove(t);
        }
        expect_exactly_once(dir.path, a, healthy, build);
    }
}

}  // namespace
}  // namespace dorvex::testing

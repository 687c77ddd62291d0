// Exactly once, in the surroundings a real run meets: killed at any system
// call, interrupted, run twice at once, writing to a pipe nobody reads, and
// writing into a directory it may not list. Whatever happens, a dump in the
// output directory is whole, a marked message has its dump, and after a
// clean rerun every due message is in exactly one dump.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

#ifdef DORVEX_PROGRAMS_SANITIZED
constexpr bool PROGRAMS_SANITIZED = true;
#else
constexpr bool PROGRAMS_SANITIZED = false;
#endif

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

// A healthy run's dump of every due message, by subject.
std::map<std::string, std::string> healthy_dumps(const std::string& build, const Area& a) {
    std::map<std::string, std::string> by_subject = healthy_dumps_by_subject(a, build);
    size_t want = 0;
    for (size_t i = 0; i * HEADER_SIZE < a.hdr.size(); ++i) want += due(a, i);
    EXPECT_EQ(by_subject.size(), want);
    return by_subject;
}

// What the output directory and the header file show.
Delivered look(const std::string& dir, const Area& a, const std::map<std::string, std::string>& healthy) {
    return look_at_delivery(dir, {dir + "/out"}, a, healthy);
}

void rerun(const std::string& build, const std::string& dir) {
    RunOutput again = run_build(build, {"10", "out"}, dir);
    EXPECT_TRUE(again.status == 0 || again.status == 1) << again.out;
}

// The system calls of one run, by name, with how often the thread that
// makes most of them makes each: when strace injects, it counts the calls
// of each thread apart. The waits of one thread for the other, as many as
// the scheduler makes them, are left out.
std::map<std::string, int> most_calls_of_one_thread(const std::string& trace) {
    std::map<std::pair<std::string, std::string>, int> by_thread;
    for (const TracedCall& c : read_trace(trace)) ++by_thread[{c.name, c.thread}];
    std::map<std::string, int> calls;
    for (const auto& [at, n] : by_thread)
        if (at.first != "futex") calls[at.first] = std::max(calls[at.first], n);
    return calls;
}

std::map<std::string, int> system_calls(const std::string& build, const Area& a) {
    ScratchDir dir(true);
    fixtures::write_area(dir.path, 10, a);
    fs::create_directory(dir / "out");
    RunOutput run = run_build(build, {"10", "out"}, dir.path, {traced({"-o", dir / "trace"})});
    EXPECT_EQ(run.status, 0);
    return most_calls_of_one_thread(dir / "trace");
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
            const std::map<std::string, std::string> healthy = healthy_dumps(build, a);
            const std::map<std::string, int> calls = system_calls(build, a);
            ASSERT_GT(calls.count("renameat2"), 0u) << "the dumps are not named by a rename";
            int points = 0;
            for (const auto& [name, count] : calls) {
                // The first execve starts the program: strace sees only its return.
                for (int k = name == "execve" ? 2 : 1; k <= count; ++k) {
                    ScratchDir dir(true);
                    fixtures::write_area(dir.path, 10, a);
                    fs::create_directory(dir / "out");
                    RunOutput run = run_build(build, {"10", "out"}, dir.path, {traced(concat({"-o", dir / "trace"}, kill_at(name, k)))});
                    const std::string label = std::string(build) + " of " + std::to_string(c.records) +
                                              " records killed at " + name + " #" + std::to_string(k);
                    points += run.status == -1;
                    if (run.status != -1) {
                        // Not killed: the k-th call never came. A sanitizer's
                        // runtime makes calls of its own (the mappings of its
                        // shadow memory among them) whose number two runs need
                        // not share, and so does the allocator, by how far
                        // the walk runs ahead of the deliverer; the program's
                        // own calls are the same.
                        const int made = most_calls_of_one_thread(dir / "trace")[name];
                        const bool memory = name == "mmap" || name == "munmap" || name == "madvise" || name == "brk" ||
                                            name == "mprotect" || name == "mremap";
                        if (made >= k || (!PROGRAMS_SANITIZED && !memory))
                            ADD_FAILURE() << label << ": not killed; one thread made " << made << " such calls";
                        else
                            std::printf("%s: that call did not come, one thread made %d\n", label.c_str(), made);
                    }
                    // Right after the kill: only whole dumps, none twice, no mark without its dump.
                    expect_nothing_broken(look(dir.path, a, healthy), label);
                    rerun(build, dir.path);
                    expect_exactly_once(look(dir.path, a, healthy), label);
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

// The files of out/ but the lock file, looked for up to two seconds: a run
// that must wait makes none of them.
std::vector<std::string> made_while_waiting(const std::string& out) {
    for (int tries = 0; tries < 40; ++tries) {
        std::vector<std::string> made;
        for (const std::string& name : list_dir(out))
            if (name.size() < 4 || name.substr(name.size() - 4) != ".lck") made.push_back(name);
        if (!made.empty()) return made;
        ::usleep(50 * 1000);
    }
    return {};
}

// Only the holder of the lock file finishes what a killed run left, and a
// run that finds it held waits and says so; a lock taken on a file that is
// no longer at its name is no lock: here another holder took the name
// meanwhile, and the run waits for that one too.
TEST(ExactlyOnce, ARunWaitsForTheLockFileAtItsName) {
    const Area a = area_of(3);
    const std::map<std::string, std::string> healthy = healthy_dumps("dorvex3", a);
    ScratchDir dir(true);
    fixtures::write_area(dir.path, 10, a);
    fs::create_directory(dir / "out");
    const std::string name = work_prefix(dir.path, 10) + ".lck";
    // The output directory's lock file for the area, held as another run
    // holds it: one byte; let go as a run does, the file removed first.
    LockHolder first(dir / ("out/" + name), 1, true);
    Running run = start_build("dorvex3", {"10", "out"}, dir.path);
    std::string line;
    ASSERT_TRUE(run.next_line(&line));
    EXPECT_EQ(line, "Dorvex v1.0a Begin");
    ASSERT_TRUE(run.next_line(&line));
    EXPECT_EQ(line, "Waiting for a lock on out\\" + name);
    EXPECT_EQ(made_while_waiting(dir / "out"), std::vector<std::string>{});
    // The name goes to a new file that another holds, then the first lets go.
    ASSERT_EQ(::unlink((dir / ("out/" + name)).c_str()), 0);
    LockHolder second(dir / ("out/" + name), 1, true);
    ::close(first.fd);
    first.fd = -1;
    EXPECT_EQ(made_while_waiting(dir / "out"), std::vector<std::string>{});
    second.let_go();
    std::string rest;
    while (run.next_line(&line)) rest += line + "\n";
    EXPECT_EQ(rest, std::to_string(healthy.size()) + " messages processed\nDorvex End.\n\n");
    EXPECT_EQ(WEXITSTATUS(run.finish()), 0);
    expect_exactly_once(look(dir.path, a, healthy), "after the wait");
}

// The first 3,000 records were exported before: more debug lines than a
// pipe holds, so that a signal after record 1 comes while the walk passes
// over them, with the run's lock file held and nothing begun.
TEST(ExactlyOnce, InterruptsWaitForTheMessageInFlight) {
    const int passed_over = 3000;
    Area a = area_of(passed_over + 3000);
    for (int i = 0; i < passed_over; ++i) a.hdr[i * HEADER_SIZE + FLAGS_OFFSET] |= HDR_EXPORTED;
    const std::map<std::string, std::string> healthy = healthy_dumps("dorvex3", a);
    const struct {
        int sig;
        int after;
    } cases[] = {{SIGINT, 1}, {SIGTERM, passed_over + 1}, {SIGHUP, passed_over + 700}, {SIGQUIT, passed_over + 1500},
                 {SIGINT, passed_over + 2200}};
    for (const auto& c : cases) {
        ScratchDir dir(true);
        fixtures::write_area(dir.path, 10, a);
        fs::create_directory(dir / "out");
        const std::string label = std::string(strsignal(c.sig)) + " after record " + std::to_string(c.after);
        int wstatus = interrupt_after(dir.path, c.sig, c.after);
        ASSERT_TRUE(WIFSIGNALED(wstatus)) << label << ": the run ended by itself";
        EXPECT_EQ(WTERMSIG(wstatus), c.sig) << label;
        // The message in flight was finished: every dump is marked, every mark has its dump.
        const Delivered f = look(dir.path, a, healthy);
        expect_nothing_broken(f, label);
        std::set<std::string> dumped, marked;
        for (const auto& [subject, n] : f.dumps) dumped.insert(subject);
        for (const std::string& subject : f.marked) if (f.due.count(subject)) marked.insert(subject);
        EXPECT_EQ(dumped, marked) << label;
        EXPECT_LT(marked.size(), healthy.size()) << label;
        if (c.after < passed_over) {
            EXPECT_TRUE(f.dumps.empty()) << label << ": the walk went on past the signal";
        }
        // It finished what it had begun and cleared its files away first.
        for (const std::string& w : f.own_files) ADD_FAILURE() << label << ": " << w << " stayed";
        rerun("dorvex3", dir.path);
        expect_exactly_once(look(dir.path, a, healthy), label);
    }
}

TEST(ExactlyOnce, OverlappingRunsOfOneArea) {
    const Area a = area_of(3000);
    const std::map<std::string, std::string> healthy = healthy_dumps("dorvex3", a);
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
            EXPECT_EQ(r->err, "") << second;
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
        expect_exactly_once(look(dir.path, a, healthy), std::string("dorvex3 and ") + second);
    }
}

TEST(ExactlyOnce, AConsoleNobodyReadsIsNoReasonToStop) {
    // As in "dorvex3 -D 10 out | head -3": every console line meets a closed pipe.
    const Area a = area_of(60);
    const std::map<std::string, std::string> healthy = healthy_dumps("dorvex3", a);
    for (const char* build : ALL_BUILDS) {
        ScratchDir dir(true);
        fixtures::write_area(dir.path, 10, a);
        fs::create_directory(dir / "out");
        RunSetup unread;
        unread.stdout_unread = true;
        RunOutput run = run_build(build, {"-D", "10", "out"}, dir.path, unread);
        EXPECT_EQ(run.status, 0) << build;
        EXPECT_EQ(run.err, "") << build;
        expect_exactly_once(look(dir.path, a, healthy), build);
    }
}

// The scratch folder and everything in it handed to nobody, and out/ made
// a drop box, written and searched, never listed; *as_nobody runs a program
// as nobody. False where a file could not be handed over.
bool drop_box_of_nobody(const ScratchDir& dir, RunSetup* as_nobody) {
    const int NOBODY = 65534;
    std::vector<fs::path> all = {dir.path};
    for (const auto& e : fs::recursive_directory_iterator(dir.path)) all.push_back(e.path());
    bool ok = true;
    for (const fs::path& p : all)
        if (::chown(p.c_str(), NOBODY, NOBODY) != 0) {
            ADD_FAILURE() << p << " stays its owner's";
            ok = false;
        }
    ::chmod((dir / "out").c_str(), 0333);
    as_nobody->uid = NOBODY;
    return ok;
}

TEST(ExactlyOnce, ADropBoxThatMayNotBeListed) {
    if (::geteuid() != 0) GTEST_SKIP() << "cannot switch users: not running as root";
    const Area a = area_of(12);
    const std::map<std::string, std::string> healthy = healthy_dumps("dorvex3", a);
    for (const char* build : ALL_BUILDS) {
        ScratchDir dir;
        fixtures::write_area(dir.path, 10, a);
        fs::create_directory(dir / "out");
        RunSetup as_nobody;
        ASSERT_TRUE(drop_box_of_nobody(dir, &as_nobody));
        // The names the run meets first are taken, by files of root's: each
        // is tested by itself.
        std::vector<std::string> taken;
        for (unsigned long n = static_cast<unsigned long>(::time(nullptr)), k = 0; k < 20; ++k) {
            char name[16];
            std::snprintf(name, sizeof name, "%08lx.DMP", (n + k) & 0xFFFFFFFFul);
            taken.push_back(dir / (std::string("out/") + name));
            fixtures::write_file(taken.back(), {'x'});
        }
        RunOutput run = run_build(build, {"10", "out"}, dir.path, as_nobody);
        EXPECT_EQ(run.out, crlf("Dorvex v1.0a Begin\n" + std::to_string(healthy.size()) +
                                " messages processed\nDorvex End.\n\n"))
            << build;
        EXPECT_EQ(run.status, 0) << build;
        for (const std::string& t : taken) {
            EXPECT_EQ(fixtures::read_file(t), Bytes{'x'}) << build << ": " << t;
            fs::remove(t);
        }
        expect_exactly_once(look(dir.path, a, healthy), build);
    }
}

// A killed run's work files in a drop box that may not be listed: the
// rerun, which cannot see which are there, tries each work name of its key.
// Killed at the folder sync before a batch is noted: its work files are
// there, and the journal notes none of them. The second batch's work files
// have numbers the rerun's one batch does not make again.
TEST(ExactlyOnce, AKilledRunsWorkFilesGoFromADropBoxThatMayNotBeListed) {
    if (::geteuid() != 0) GTEST_SKIP() << "cannot switch users: not running as root";
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: the run is not killed";
    const struct {
        const char* name;
        int records;
        int fsync;       // the one killed at, counted in the delivering thread
        int work_files;  // left by the kill
    } cases[] = {
        {"the first batch", 12, 2, 8},
        {"the second batch", 105, 3, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Area a = area_of(c.records);
        const std::map<std::string, std::string> healthy = healthy_dumps("dorvex3", a);
        ScratchDir dir;
        fixtures::write_area(dir.path, 10, a);
        fs::create_directory(dir / "out");
        RunOutput killed = run_build("dorvex3", {"10", "out"}, dir.path,
                                     {traced(concat({"-o", "/dev/null"}, kill_at("fsync", c.fsync)))});
        ASSERT_EQ(killed.status, -1);
        int work_files = 0;
        for (const std::string& name : list_dir(dir / "out"))
            work_files += name.size() > 4 && name.substr(name.size() - 4) == ".tmp";
        ASSERT_EQ(work_files, c.work_files);
        RunSetup as_nobody;
        ASSERT_TRUE(drop_box_of_nobody(dir, &as_nobody));
        RunOutput rerun = run_build("dorvex3", {"10", "out"}, dir.path, as_nobody);
        EXPECT_EQ(rerun.status, 0) << rerun.out;
        expect_exactly_once(look(dir.path, a, healthy), "the rerun");
    }
}

// The names of the numbers from the clock on, taken by files of their own
// ("x"), so that the run meets them; they are checked and removed by
// check_and_remove_planted.
std::vector<std::string> plant_names(const std::string& out, int n) {
    std::vector<std::string> taken;
    for (uint32_t k = 0, now = static_cast<uint32_t>(::time(nullptr)) - 1; k < static_cast<uint32_t>(n); ++k) {
        taken.push_back(out + "/" + hex8(now + k) + ".DMP");
        fixtures::write_file(taken.back(), {'x'});
    }
    return taken;
}

void check_and_remove_planted(const std::vector<std::string>& taken, const std::string& label) {
    for (const std::string& t : taken) {
        EXPECT_EQ(fixtures::read_file(t), Bytes{'x'}) << label << ": " << t << " was replaced";
        fs::remove(t);
    }
}

// The folder that holds a path.
std::string folder_of(const std::string& path) { return fs::path(path).parent_path().string(); }

// The quoted arguments of a call, in order.
std::vector<std::string> quoted(const std::string& text) {
    std::vector<std::string> words;
    for (size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at + 1)) {
        size_t end = text.find('"', at + 1);
        if (end == std::string::npos) break;
        words.push_back(text.substr(at + 1, end - at - 1));
        at = end;
    }
    return words;
}

// The calls of a run that deliver its dumps, in order, each as a letter:
// h the journal's head written, D a dump's data synced, S a folder synced,
// J the journal's entries written, R a rename, M a mark, H the header file
// synced, U the journal removed; with the path each concerns, and in *of
// (where given) the call each letter stands for.
std::vector<std::pair<char, std::string>> delivery_calls(const std::vector<TracedCall>& calls,
                                                         std::vector<const TracedCall*>* of = nullptr) {
    std::vector<std::pair<char, std::string>> seen;
    for (const TracedCall& c : calls) {
        const size_t before = seen.size();
        const std::string path = descriptor_path(c.text);
        auto is = [&](const char* tail) {
            return path.size() >= std::strlen(tail) && path.compare(path.size() - std::strlen(tail), std::string::npos, tail) == 0;
        };
        if (c.name == "fdatasync" && is(".tmp")) seen.push_back({'D', path});
        if (c.name == "fdatasync" && is(".hdr")) seen.push_back({'H', path});
        if (c.name == "fsync") seen.push_back({'S', path});
        if (c.name == "pwrite64" && is(".jnl") && c.text.find("\"DVXE") != std::string::npos) seen.push_back({'J', path});
        if (c.name == "pwrite64" && is(".jnl") && c.text.find("\"DVXJ") != std::string::npos) seen.push_back({'h', path});
        if (c.name == "pwrite64" && is(".hdr")) seen.push_back({'M', path});
        if (c.name == "renameat2") seen.push_back({'R', descriptor_path(c.text, 1) + "/" + quoted(c.text).at(1)});
        if (c.name == "unlinkat" && quoted(c.text).at(0).find(".jnl") != std::string::npos) seen.push_back({'U', ""});
        if (of && seen.size() > before) of->push_back(&c);
    }
    return seen;
}

// Per batch, as a trace of the real program shows it: each dump's data
// synced, then the folders of its work files, then the journal written,
// then the renames, then every folder that gained a name synced, and only
// then the marks; at the end the header file is synced before the journal
// goes. On a disk the data syncs may wait together, but each has returned
// before the folder sync after them begins; in memory the thread that syncs
// the folder makes them in turn. Where the scratch folder for the disk lies
// in memory too, that half is not run. A kill keeps the page cache, so no
// kill test can see a sync left out: the calls must show them.
TEST(ExactlyOnce, EachBatchIsSyncedNotedNamedSyncedAndThenMarked) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: the order of the calls is not seen";
    const struct {
        const char* name;
        int records;
        std::vector<std::string> options;
        std::vector<int> batches;  // messages in each
    } cases[] = {
        {"one batch", 30, {}, {20}},
        {"two batches, delivered by the second thread", 105, {}, {64, 6}},
        {"names in folders of their own", 12, {"-eD\\X"}, {8}},
        {"names two folders deep", 12, {"-eD\\E\\X"}, {8}},
        {"names in folders of their own, \"/\" between", 12, {"-eD/X"}, {8}},
    };
    for (const auto& c : cases)
    for (bool in_memory : {true, false}) {
        ScratchDir dir(in_memory);
        if (no_disk_for_half(dir, in_memory)) continue;
        const bool memory = folder_in_memory(dir.path);
        fixtures::write_area(dir.path, 10, area_of(c.records));
        fs::create_directory(dir / "out");
        // The folders the names will need: one for each number near the
        // clock, with the extension's folders beneath it.
        std::string folders;
        if (!c.options.empty()) {
            folders = c.options[0].substr(2);
            folders.erase(folders.find_last_of("\\/"));
            std::replace(folders.begin(), folders.end(), '\\', '/');
        }
        for (uint32_t k = 0, now = static_cast<uint32_t>(::time(nullptr)) - 1; k < 60 && !c.options.empty(); ++k) {
            std::string folder = "out/";
            folder += hex8(now + k);
            folder += ".";
            folder += folders;
            fs::create_directories(dir / folder);
        }
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"10", "out"});
        RunOutput run = run_build("dorvex3", args, dir.path, {traced({"-o", dir / "trace", "-y"})});
        ASSERT_EQ(run.status, 0) << c.name;
        const std::vector<TracedCall> trace = read_trace(dir / "trace");
        std::vector<const TracedCall*> of;
        const auto calls = delivery_calls(trace, &of);
        std::string letters;
        for (const auto& [letter, path] : calls) letters += letter;
        SCOPED_TRACE(std::string(c.name) + (memory ? ", in memory: " : ", on the disk: ") + letters);
        size_t i = 0;
        auto take = [&](char letter) {
            std::vector<std::string> paths;
            for (; i < calls.size() && calls[i].first == letter; ++i) paths.push_back(calls[i].second);
            return paths;
        };
        // The journal is made with its head, and its own name synced.
        ASSERT_EQ(take('h').size(), 1u);
        ASSERT_EQ(take('S').size(), 1u);
        for (int n : c.batches) {
            const size_t first_data = i;
            const std::vector<std::string> data = take('D');
            const size_t first_folder = i;
            const std::vector<std::string> before = take('S'), noted = take('J'), names = take('R'), after = take('S'),
                                           marks = take('M');
            if (first_folder < calls.size()) {
                expect_returned_before({of.begin() + static_cast<std::ptrdiff_t>(first_data),
                                        of.begin() + static_cast<std::ptrdiff_t>(first_folder)},
                                       *of[first_folder]);
                for (size_t k = first_data; memory && k < first_folder; ++k)
                    EXPECT_EQ(of[k]->thread, of[first_folder]->thread)
                        << "in memory, " << of[k]->name << of[k]->text << " is not made by the thread that syncs the folder";
            }
            EXPECT_EQ(data.size(), static_cast<size_t>(n)) << "data syncs";
            EXPECT_EQ(noted.size(), 1u) << "journal writes";
            EXPECT_EQ(names.size(), static_cast<size_t>(n)) << "renames";
            EXPECT_EQ(marks.size(), static_cast<size_t>(n)) << "marks";
            const std::set<std::string> synced_before(before.begin(), before.end()), synced_after(after.begin(), after.end());
            for (const std::string& d : data) EXPECT_TRUE(synced_before.count(folder_of(d))) << folder_of(d) << " not synced before the journal";
            for (const std::string& r : names) EXPECT_TRUE(synced_after.count(folder_of(r))) << folder_of(r) << " not synced before the marks";
        }
        EXPECT_EQ(take('H').size(), 1u) << "the header file's sync";
        EXPECT_EQ(take('U').size(), 1u) << "the journal's removal";
        EXPECT_EQ(i, calls.size()) << "calls after the journal went";
    }
}

// Recovery keeps the order a batch keeps: the dumps a killed run noted but
// never named are named, the folder that gained the names is synced, and
// only then are the messages marked and the header file synced, before the
// journal goes. A kill keeps the page cache, so only the calls show it.
TEST(ExactlyOnce, RecoveryNamesSyncsAndThenMarks) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: the order of the calls is not seen";
    const Area a = area_of(8);
    const std::map<std::string, std::string> healthy = healthy_dumps("dorvex3", a);
    ScratchDir dir(true);
    fixtures::write_area(dir.path, 10, a);
    fs::create_directory(dir / "out");
    // Killed at its first rename: every dump noted, none named.
    RunOutput killed = run_build("dorvex3", {"10", "out"}, dir.path, {traced(concat({"-o", "/dev/null"}, kill_at("renameat2", 1)))});
    ASSERT_EQ(killed.status, -1);
    RunOutput again = run_build("dorvex3", {"10", "out"}, dir.path, {traced({"-o", dir / "trace", "-y"})});
    EXPECT_EQ(again.status, 1) << again.out;
    std::string letters;
    for (const auto& [letter, path] : delivery_calls(read_trace(dir / "trace"))) letters += letter;
    const std::string n(healthy.size(), 'R'), m(healthy.size(), 'M');
    EXPECT_EQ(letters, n + "S" + m + "HU");
    fs::remove(dir / "trace");
    expect_exactly_once(look(dir.path, a, healthy), "recovered");
}

// Names that appear after the directory was listed, as when another
// program makes them meanwhile: strace makes the listing come back empty,
// so that every rename meets a name taken since. A name is never given
// over an existing file; the dump takes the next free number, noted in the
// journal before the rename. In the second case the batch's names then
// fail to sync, and the run is killed after it cancelled the first dump's
// entries and took it back to its work name, but before it removed it; a
// power cut that lost that rename is played by putting it back. The next
// run must find the dump under the name it got late, and remove it.
TEST(ExactlyOnce, ANameTakenAfterTheListingIsNeverGivenOver) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: no listing can be emptied";
    const Area a = area_of(7);
    const std::map<std::string, std::string> healthy = healthy_dumps("dorvex3", a);
    const std::vector<std::string> empty_listing = {"-e", "trace=getdents64,renameat2", "-e", "inject=getdents64:retval=0"};
    for (bool killed : {false, true}) {
        const std::string label = killed ? "taken back, killed and put back" : "a clean run";
        ScratchDir dir(true);
        fixtures::write_area(dir.path, 10, a);
        fs::create_directory(dir / "out");
        const std::vector<std::string> taken = plant_names(dir / "out", 40);
        std::vector<std::string> options = {"-o", dir / "trace", "-y"};
        if (!killed) {
            options.insert(options.end(), empty_listing.begin(), empty_listing.end());
        } else {
            // Found on copies of the run: the sync of the names, and the first
            // removal after a cancel.
            auto probe = [&](const std::vector<std::string>& faults) {
                ScratchDir ref(true);
                fixtures::write_area(ref.path, 10, a);
                fs::create_directory(ref / "out");
                plant_names(ref / "out", 40);
                std::vector<std::string> o = {"-o", ref / "trace", "-y", "-e", "trace=getdents64,fsync,renameat2,pwrite64,unlinkat",
                                              "-e", "inject=getdents64:retval=0"};
                o.insert(o.end(), faults.begin(), faults.end());
                run_build("dorvex3", {"10", "out"}, ref.path, {traced(o)});
                return read_trace(ref / "trace");
            };
            int renames = 0, fsyncs = 0, sync_at = 0;
            for (const TracedCall& c : probe({})) {
                if (c.name == "renameat2" && c.text.find(") = 0") != std::string::npos) ++renames;
                if (c.name == "fsync" && ++fsyncs && renames > 0 && !sync_at) sync_at = fsyncs;
            }
            ASSERT_GT(sync_at, 0);
            const std::string fail = "fsync:error=EIO:when=" + std::to_string(sync_at);
            int unlinks = 0, removal = 0;
            bool cancelled = false;
            for (const TracedCall& c : probe({"-e", "inject=" + fail})) {
                if (c.name == "pwrite64" && c.text.find(".jnl>, \"DVXC") != std::string::npos) cancelled = true;
                if (c.name == "unlinkat" && ++unlinks && cancelled && !removal) removal = unlinks;
            }
            ASSERT_GT(removal, 0) << "no removal after a cancel";
            options = concat(options, kill_at("unlinkat", removal, {"getdents64:retval=0", fail}, {"renameat2"}));
        }
        RunOutput run = run_build("dorvex3", {"10", "out"}, dir.path, {traced(options)});
        int renamed_late = 0;
        std::map<std::string, std::string> last_name;  // work file -> the name it last got
        for (const TracedCall& c : read_trace(dir / "trace")) {
            if (c.name != "renameat2") continue;
            const std::vector<std::string> q = quoted(c.text);
            if (c.text.find(") = 0") != std::string::npos) last_name[q.at(0)] = q.at(1);
            if (c.text.find("EEXIST") != std::string::npos) ++renamed_late;
        }
        EXPECT_GT(renamed_late, 0) << label << ": no name was taken late";
        if (killed) {
            ASSERT_EQ(run.status, -1) << label;
            int put_back = 0;
            for (const std::string& name : list_dir(dir / "out")) {
                if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp" && last_name.count(name)) {
                    fs::rename(dir / ("out/" + name), dir / ("out/" + last_name[name]));
                    ++put_back;
                }
            }
            EXPECT_EQ(put_back, 1) << label;
            rerun("dorvex3", dir.path);
        } else {
            EXPECT_EQ(run.status, 0) << label << ": " << run.out;
        }
        check_and_remove_planted(taken, label);
        expect_exactly_once(look(dir.path, a, healthy), label);
    }
}

// A run whose standard descriptors are closed, as a wrapper or a cron line
// may leave them: the first file it opens would take the number of
// standard output, and the console lines would land in it. They go nowhere,
// and the base gets nothing but its marks.
TEST(ExactlyOnce, ClosedStandardDescriptorsNeverReachTheBase) {
    const Area a = area_of(12);
    const std::map<std::string, std::string> healthy = healthy_dumps("dorvex3", a);
    std::vector<std::string> names(11, "Other");
    names[10] = "General";
    const struct {
        const char* name;
        std::vector<std::string> args;
        unsigned closed;
        bool exports;
    } cases[] = {
        {"standard output closed, with debug lines", {"-D", "General", "out"}, 2, true},
        {"all three closed", {"-D", "-B", "10", "out"}, 7, true},
        {"standard output closed, and every create fails", {"10", "missing"}, 2, false},
    };
    for (const char* build : ALL_BUILDS)
        for (const auto& c : cases) {
            const std::string label = std::string(build) + ", " + c.name;
            ScratchDir dir(true);
            fixtures::write_area(dir.path, 10, a);
            fixtures::write_file(dir / "confcfg4.dat", fixtures::area_config(10, names));
            fs::create_directory(dir / "out");
            RunSetup setup;
            setup.closed = c.closed;
            RunOutput run = run_build(build, c.args, dir.path, setup);
            EXPECT_EQ(run.status, 0) << label;
            EXPECT_EQ(run.err, "") << label;
            if (c.exports) {
                expect_exactly_once(look(dir.path, a, healthy), label);
            } else {
                EXPECT_EQ(fixtures::read_file(dir / HDR), a.hdr) << label;
            }
            EXPECT_EQ(fixtures::read_file(dir / "confcfg4.dat"), fixtures::area_config(10, names)) << label;
            EXPECT_EQ(fixtures::read_file(dir / "0000000a.txt"), a.txt) << label;
        }
}

}  // namespace
}  // namespace dorvex::testing

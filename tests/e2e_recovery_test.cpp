// Exactly once across what an ordinary machine does between a killed run
// and the next one: the header file replaced by a copy, the disk back under
// another device number, the dumps taken away, the output directory
// renamed, a pack, a damaged journal, an edited record. Besides: the order
// of a delivery's syncs as the system calls show it, names taken behind the
// run's back, closed standard descriptors, and a journal that cannot be made.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "export/journal.h"
#include "msgbase/header.h"
#include "support/e2e.h"

namespace dorvex::testing {
namespace {

using fixtures::Area;
using fixtures::Message;
namespace fs = std::filesystem;

const std::string HDR = "0000000a.hdr", TXT = "0000000a.txt";

// Two deleted messages first, so that a pack moves every record after
// them and rewrites the text file; then twelve, three of them exported
// before.
std::vector<Message> table_messages() {
    std::vector<Message> ms;
    for (int i = 0; i < 14; ++i) {
        Message m;
        m.subj = "message " + std::to_string(i);
        m.flags = i < 2 ? HDR_DELETED : i % 4 == 3 ? HDR_EXPORTED : 0;
        if (i % 3 == 0) m.control = {fixtures::plain("MSGID: 1:2/3 " + std::to_string(i))};
        m.body = {fixtures::packed("body of message " + std::to_string(i)), fixtures::plain("")};
        ms.push_back(m);
    }
    return ms;
}

bool due(const Message& m) { return !(m.flags & (HDR_DELETED | HDR_EXPORTED)); }

// A healthy run's dump of every due message, by subject.
std::map<std::string, std::string> healthy_dumps(const std::vector<Message>& ms, const std::vector<std::string>& options = {}) {
    return healthy_dumps_by_subject(area_of(ms), "dorvex3", options);
}

// A base and what the test knows of it.
struct Base {
    std::string dir;
    std::string out = "out";
    std::vector<Message> records;          // what the header file holds, in order
    std::map<std::string, std::pair<int, int>> dumps;  // subject -> the least and most dumps it may have
};

Base fresh_base(const std::string& dir, const std::vector<Message>& ms) {
    Base b{dir, "out", ms, {}};
    fixtures::write_area(dir, 10, area_of(ms));
    fs::create_directory(dir + "/out");
    for (const Message& m : ms) b.dumps[m.subj] = due(m) ? std::pair{1, 1} : std::pair{0, 0};
    return b;
}

// Every dump written anywhere (the output directory, and where a downstream
// job took some), every record, and nothing left of the run's own files.
void expect_exactly_once(const Base& b, const std::map<std::string, std::string>& healthy, const std::string& label) {
    const std::string out = b.dir + "/" + b.out;
    expect_exactly_once(look_at_delivery(b.dir, {out, b.dir + "/taken"}, area_of(b.records), healthy), label, b.dumps);
}

// The changes between a killed run and the next.
void nothing(Base&) {}

void copy_header(Base& b) {
    // As a restore or many message base programs do: the same records in a new file.
    fs::copy_file(b.dir + "/" + HDR, b.dir + "/copy.hdr");
    fs::rename(b.dir + "/copy.hdr", b.dir + "/" + HDR);
}

void take_dumps(Base& b) {
    fs::create_directories(b.dir + "/taken");
    for (const std::string& name : list_dir(b.dir + "/" + b.out))
        if (name[0] != '.') fs::rename(b.dir + "/" + b.out + "/" + name, b.dir + "/taken/" + name);
}

void rename_output(Base& b) {
    fs::rename(b.dir + "/" + b.out, b.dir + "/out2");
    b.out = "out2";
}

void pack(Base& b) {
    // The deleted records go, those the run marked among them; the text
    // file is written anew, so every text offset changes too.
    const Bytes hdr = fixtures::read_file(b.dir + "/" + HDR);
    std::vector<Message> kept;
    for (size_t i = 0; i < b.records.size(); ++i) {
        Message m = b.records[i];
        m.flags = static_cast<uint16_t>(load_u16le(hdr.data() + i * HEADER_SIZE + FLAGS_OFFSET) & ~HDR_HAS_CONTROL);
        if (!(m.flags & HDR_DELETED)) kept.push_back(m);
    }
    fixtures::write_area(b.dir, 10, area_of(kept));
    b.records = kept;
}

void damage_journal(Base& b) {
    for (const std::string& name : list_dir(b.dir + "/" + b.out)) {
        if (name.size() < 4 || name.substr(name.size() - 4) != ".jnl") continue;
        const std::string path = b.dir + "/" + b.out + "/" + name;
        Bytes j = fixtures::read_file(path);
        std::string text = as_string(j);
        // Live or cancelled, the first entry is the first due message's.
        const size_t first = std::min(text.find("DVXE"), text.find("DVXC"));
        ASSERT_NE(first, std::string::npos) << "no entry in " << name;
        j[first + journal::ENTRY_HEAD_SUM + 1] ^= 0x40;  // the message's identity
        fixtures::write_file(path, j);
        // That entry's message may be exported again, but never marked unexported.
        for (const Message& m : b.records)
            if (due(m)) {
                b.dumps[m.subj] = {1, 2};
                break;
            }
        return;
    }
    ADD_FAILURE() << "no journal to damage";
}

const char* const EDITED = "edited message";

void edit_record(Base& b) {
    // Another program edits the first due message's subject in place.
    for (size_t i = 0; i < b.records.size(); ++i) {
        Message& m = b.records[i];
        if (!due(m)) continue;
        const std::string path = b.dir + "/" + HDR;
        Bytes hdr = fixtures::read_file(path);
        std::memset(&hdr[i * HEADER_SIZE + SUBJ_OFFSET], 0, SUBJ_SIZE);
        std::memcpy(&hdr[i * HEADER_SIZE + SUBJ_OFFSET], EDITED, std::strlen(EDITED));
        fixtures::write_file(path, hdr);
        b.dumps[m.subj] = {0, 1};  // what the killed run may have named of it stays
        m.subj = EDITED;
        b.dumps[m.subj] = {1, 1};
        return;
    }
}

// strace options that kill a run, found from traces of the same run.
struct KillPoints {
    std::vector<std::string> after_journal, between_renames, after_cancel, in_recovery;
};

// The position (from 1) of the first call named `name` after the first one
// that matches `after`, among the calls of that name.
int first_after(const std::vector<TracedCall>& calls, const std::string& name, const std::function<bool(const TracedCall&)>& after) {
    int seen = 0;
    bool past = false;
    for (const TracedCall& c : calls) {
        if (past && c.name == name) return seen + 1;
        if (c.name == name) ++seen;
        if (!past && after(c)) past = true;
    }
    return 0;
}

KillPoints kill_points(const std::vector<Message>& ms) {
    KillPoints k;
    k.after_journal = kill_at("renameat2", 1);   // the call right after the batch's journal write
    k.between_renames = kill_at("renameat2", 3);  // two dumps named, the rest not
    k.in_recovery = kill_at("renameat2", 2);      // the rerun's recovery has named one
    // A failed sync of the dump names takes the batch back: find that sync,
    // then the first removal after the first cancel.
    ScratchDir dir(true);
    fresh_base(dir.path, ms);
    run_build("dorvex3", {"10", "out"}, dir.path, {traced({"-o", dir / "trace", "-e", "trace=fsync,renameat2"})});
    const int names_sync = first_after(read_trace(dir / "trace"), "fsync", [](const TracedCall& c) { return c.name == "renameat2"; });
    const std::string fail = "fsync:error=EIO:when=" + std::to_string(names_sync);
    ScratchDir again(true);
    fresh_base(again.path, ms);
    run_build("dorvex3", {"10", "out"}, again.path,
              {traced({"-o", again / "trace", "-y", "-e", "trace=fsync,unlinkat,pwrite64", "-e", "inject=" + fail})});
    const int removal = first_after(read_trace(again / "trace"), "unlinkat", [](const TracedCall& c) {
        return c.name == "pwrite64" && c.text.find(".jnl>, \"DVXC") != std::string::npos;
    });
    EXPECT_GT(names_sync, 0);
    EXPECT_GT(removal, 0) << "no cancel was followed by a removal";
    k.after_cancel = kill_at("unlinkat", removal, {fail});
    return k;
}

// The kills of a row: the first run's, and the rerun's where it is killed too.
struct KillRow {
    const char* name;
    const std::vector<std::string>* first;
    const std::vector<std::string>* second;
};

std::vector<KillRow> kill_rows(const KillPoints& k) {
    return {
        {"killed right after the journal write", &k.after_journal, nullptr},
        {"killed between two renames", &k.between_renames, nullptr},
        {"killed between a cancel and its removal", &k.after_cancel, nullptr},
        {"killed between two renames, and the rerun killed in its recovery", &k.between_renames, &k.in_recovery},
    };
}

// Kills a run, changes the machine, reruns (killing the rerun too where
// asked), runs once more, and checks. Every run has the same options.
void run_row(Base& b, const std::vector<std::string>& first, void (*change)(Base&), const std::vector<std::string>* second,
             const std::map<std::string, std::string>& healthy, const std::string& label,
             const std::vector<std::string>& options = {}) {
    auto args = [&] { return concat(options, {"10", b.out}); };
    RunOutput killed = run_build("dorvex3", args(), b.dir, {traced(concat({"-o", "/dev/null"}, first))});
    ASSERT_EQ(killed.status, -1) << label << ": the run was not killed";
    change(b);
    if (second) {
        RunOutput again = run_build("dorvex3", args(), b.dir, {traced(concat({"-o", "/dev/null"}, *second))});
        ASSERT_EQ(again.status, -1) << label << ": the rerun was not killed in its recovery";
    }
    RunOutput last = run_build("dorvex3", args(), b.dir);
    EXPECT_TRUE(last.status == 0 || last.status == 1) << label << ": " << last.out;
    expect_exactly_once(b, healthy, label);
}

TEST(Recovery, SurvivesWhatHappensBeforeTheNextRun) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: no run can be killed at a call";
    const std::vector<Message> ms = table_messages();
    std::vector<Message> edited = ms;
    for (Message& m : edited)
        if (due(m)) {
            m.subj = EDITED;
            break;
        }
    std::map<std::string, std::string> healthy = healthy_dumps(ms);
    healthy[EDITED] = healthy_dumps(edited).at(EDITED);
    const KillPoints k = kill_points(ms);
    const struct {
        const char* name;
        void (*change)(Base&);
    } changes[] = {
        {"nothing", nothing},
        {"the header file replaced by a copy", copy_header},
        {"the dumps taken away", take_dumps},
        {"the output directory renamed", rename_output},
        {"a pack", pack},
        {"one byte of the first journal entry damaged", damage_journal},
        {"the first due record's subject edited", edit_record},
    };
    for (const KillRow& kill : kill_rows(k))
        for (const auto& c : changes) {
            ScratchDir dir(true);
            Base b = fresh_base(dir.path, ms);
            run_row(b, *kill.first, c.change, kill.second, healthy, std::string(kill.name) + ", then " + c.name);
        }
    // A run whose dumps leave the control lines out: its records are found
    // by the whole dump all the same. Killed after seven renames, so that
    // dumps of messages with control lines (6 and 9) were named.
    std::map<std::string, std::string> without_control = healthy_dumps(ms, {"-k"});
    without_control[EDITED] = healthy_dumps(edited, {"-k"}).at(EDITED);
    for (const auto& c : changes) {
        ScratchDir dir(true);
        Base b = fresh_base(dir.path, ms);
        run_row(b, kill_at("renameat2", 8), c.change, nullptr, without_control,
                std::string("a run with -k killed between two renames, then ") + c.name, {"-k"});
    }
}

// The same base under another device number: an ext4 image mounted from
void copy_and_delete_dumps(Base& b) {
    // As a pick-up that copies each dump, then removes it.
    fs::create_directories(b.dir + "/taken");
    for (const std::string& name : list_dir(b.dir + "/" + b.out))
        if (name[0] != '.') {
            fs::copy_file(b.dir + "/" + b.out + "/" + name, b.dir + "/taken/" + name);
            fs::remove(b.dir + "/" + b.out + "/" + name);
        }
}

// strace options for a file system that refuses a rename that never
// replaces, the namings by link and unlink traced.
const std::vector<std::string> RENAMES_REFUSED = {"-e", "trace=renameat2,linkat,unlinkat", "-e", "inject=renameat2:error=EINVAL"};

// A file system that refuses a rename that never replaces: each dump is
// named by a new link and an unlink of its work name, and its entry says
// so. A kill between the two leaves the dump under both names; the dumps
// are picked up before the rerun. Moved away, the dump keeps its second
// name, and the rerun takes the work name for the dump named. Copied and
// deleted, the copy is another file: the work name is the only name left,
// and that message goes out twice, as the manual says.
TEST(Recovery, AKillBetweenTheLinkAndTheUnlink) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: no rename can be refused";
    const std::vector<Message> ms = table_messages();
    const std::map<std::string, std::string> healthy = healthy_dumps(ms);
    ScratchDir probe(true);
    fresh_base(probe.path, ms);
    run_build("dorvex3", {"10", "out"}, probe.path, {traced(concat({"-o", probe / "trace"}, RENAMES_REFUSED))});
    const int unlink = first_after(read_trace(probe / "trace"), "unlinkat", [](const TracedCall& c) { return c.name == "linkat"; });
    ASSERT_GT(unlink, 0) << "no dump was named by a link";
    const struct {
        const char* name;
        void (*pick_up)(Base&);
        int first_dumps;  // of the first due message, which was under both names
    } rows[] = {{"the dumps moved away", take_dumps, 1}, {"the dumps copied and deleted", copy_and_delete_dumps, 2}};
    for (const auto& row : rows) {
        ScratchDir dir(true);
        Base b = fresh_base(dir.path, ms);
        const std::vector<std::string> kill = kill_at("unlinkat", unlink, {"renameat2:error=EINVAL"}, {"linkat"});
        RunOutput killed = run_build("dorvex3", {"10", "out"}, b.dir, {traced(concat({"-o", "/dev/null"}, kill))});
        ASSERT_EQ(killed.status, -1) << row.name;
        row.pick_up(b);
        RunOutput last = run_build("dorvex3", {"10", "out"}, b.dir, {traced(concat({"-o", "/dev/null"}, RENAMES_REFUSED))});
        EXPECT_EQ(last.status, 1) << row.name << ": " << last.out;  // recovery alone
        for (const Message& m : ms)
            if (due(m)) {
                b.dumps[m.subj] = {row.first_dumps, row.first_dumps};
                break;
            }
        expect_exactly_once(b, healthy, row.name);
    }
}

// Recovery names by a link and an unlink too, where the rename is refused,
// and notes that before the link, as a batch does. The first run is killed
// at its first link: every dump noted, none named. Its rerun names them,
// and is killed between the link and the unlink of a dump whose entries
// noted no link: only recovery's own note says that the second name is its
// own. The last run then takes the work name away and marks the message,
// and no dump goes out twice.
TEST(Recovery, ANameGivenByLinkInRecoveryIsNotedFirst) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: no rename can be refused";
    const std::vector<Message> ms = table_messages();
    const std::map<std::string, std::string> healthy = healthy_dumps(ms);
    const std::vector<std::string> first = kill_at("linkat", 1, {"renameat2:error=EINVAL"});
    ScratchDir probe(true);
    fresh_base(probe.path, ms);
    ASSERT_EQ(run_build("dorvex3", {"10", "out"}, probe.path, {traced(concat({"-o", "/dev/null"}, first))}).status, -1);
    run_build("dorvex3", {"10", "out"}, probe.path, {traced(concat({"-o", probe / "trace"}, RENAMES_REFUSED))});
    int links = 0;
    const int unlink = first_after(read_trace(probe / "trace"), "unlinkat",
                                   [&links](const TracedCall& c) { return c.name == "linkat" && ++links == 2; });
    ASSERT_GT(unlink, 0) << "recovery named no second dump by a link";
    ScratchDir dir(true);
    Base b = fresh_base(dir.path, ms);
    ASSERT_EQ(run_build("dorvex3", {"10", "out"}, b.dir, {traced(concat({"-o", "/dev/null"}, first))}).status, -1);
    const std::vector<std::string> in_recovery = kill_at("unlinkat", unlink, {"renameat2:error=EINVAL"}, {"linkat"});
    ASSERT_EQ(run_build("dorvex3", {"10", "out"}, b.dir, {traced(concat({"-o", "/dev/null"}, in_recovery))}).status, -1);
    const RunOutput last = run_build("dorvex3", {"10", "out"}, b.dir, {traced(concat({"-o", "/dev/null"}, RENAMES_REFUSED))});
    EXPECT_EQ(last.status, 1) << last.out;  // recovery alone
    expect_exactly_once(b, healthy, "killed in recovery between a link and its unlink");
}

// Two bases export into one output directory; each run is killed right
// after its journal write, then each is rerun, in both orders. Neither
// touches the other's files: every message of both ends up in exactly one
// dump, marked in its own base. The rerun that finds the other base's
// killed journal names it once, as one it leaves.
TEST(Recovery, TwoBasesKilledIntoOneOutputDirectory) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: no run can be killed at a call";
    std::vector<Message> ms[2] = {table_messages(), table_messages()};
    for (int k = 0; k < 2; ++k)
        for (Message& m : ms[k]) m.subj = std::string(k == 0 ? "first base, " : "second base, ") + m.subj;
    std::map<std::string, std::string> healthy = healthy_dumps(ms[0]);
    for (const auto& [subject, dump] : healthy_dumps(ms[1])) healthy[subject] = dump;
    for (const bool first_again_first : {true, false}) {
        const std::string label = first_again_first ? "rerun in the order killed" : "rerun in the other order";
        ScratchDir dir(true);
        fs::create_directory(dir / "out");
        const std::string bases[2] = {dir / "one", dir / "two"};
        for (int k = 0; k < 2; ++k) {
            fs::create_directory(bases[k]);
            fixtures::write_area(bases[k], 10, area_of(ms[k]));
            RunOutput killed = run_build("dorvex3", {"10", "../out"}, bases[k], {traced(concat({"-o", "/dev/null"}, kill_at("renameat2", 1)))});
            ASSERT_EQ(killed.status, -1) << label;
        }
        for (int n = 0; n < 2; ++n) {
            const int k = first_again_first ? n : 1 - n;
            RunOutput again = run_build("dorvex3", {"10", "../out"}, bases[k]);
            // The other base's journal is there, its run killed, until that base's rerun.
            const std::string other = n == 0 ? "Ignoring ../out\\" + work_prefix(bases[1 - k], 10) + ".jnl\n" : "";
            EXPECT_EQ(again.out, crlf("Dorvex v1.0a Begin\n" + other + "No messages processed\nDorvex End.\n\n")) << label;
        }
        // Each base's messages in one dump each, marked in its own base; the
        // other base's dumps are there once each too.
        for (int k = 0; k < 2; ++k) {
            std::map<std::string, std::pair<int, int>> others;
            for (const Message& m : ms[1 - k]) others[m.subj] = due(m) ? std::pair{1, 1} : std::pair{0, 0};
            const Delivered d = look_at_delivery(bases[k], {dir / "out"}, area_of(ms[k]), healthy);
            expect_exactly_once(d, label + ", base " + std::to_string(k), others);
        }
    }
}

// one loop device, then from another at the same place.
struct LoopMount {
    std::string image, at, device;
    bool ok = false;
    std::string why;
    LoopMount(const std::string& image_path, const std::string& mount_point) : image(image_path), at(mount_point) {
        if (::geteuid() != 0) {
            why = "not running as root";
            return;
        }
        if (std::system(("truncate -s 32M '" + image + "' && mkfs.ext4 -q '" + image + "' 2>/dev/null").c_str()) != 0) {
            why = "mkfs.ext4 failed";
            return;
        }
        fs::create_directories(at);
        ok = attach() && mount();
    }
    bool attach() {
        FILE* p = ::popen(("losetup -f --show '" + image + "' 2>/dev/null").c_str(), "r");
        char line[256] = "";
        if (!p || !std::fgets(line, sizeof line, p)) {
            if (p) ::pclose(p);
            why = "no loop device";
            return false;
        }
        ::pclose(p);
        device = std::string(line, std::strcspn(line, "\n"));
        return !device.empty();
    }
    bool mount() {
        if (::mount(device.c_str(), at.c_str(), "ext4", 0, nullptr) == 0) return true;
        why = "cannot mount " + device + ": " + std::strerror(errno);
        return false;
    }
    // Unmounted, then mounted again from a new loop device: the old one is
    // let go only once the new one holds the image, so the numbers differ.
    bool remount_elsewhere() {
        ::umount(at.c_str());
        const std::string old = device;
        if (!attach()) return false;
        if (std::system(("losetup -d '" + old + "'").c_str()) != 0) why = "cannot let go of " + old;
        return mount();
    }
    ~LoopMount() {
        ::umount2(at.c_str(), MNT_DETACH);
        // Nothing more can be done here where it fails.
        if (!device.empty() && std::system(("losetup -d '" + device + "' 2>/dev/null").c_str()) != 0) {
        }
    }
};

TEST(Recovery, TheSameBaseUnderAnotherDeviceNumber) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: no run can be killed at a call";
    ScratchDir dir;
    LoopMount loop(dir / "disk.img", dir / "mnt");
    if (!loop.ok) GTEST_SKIP() << "no loop device mount (" << loop.why << "): another device number is not tried";
    const std::vector<Message> ms = table_messages();
    const std::map<std::string, std::string> healthy = healthy_dumps(ms);
    const KillPoints k = kill_points(ms);
    static LoopMount* mounted;
    mounted = &loop;
    const struct {
        const char* name;
        const std::vector<std::string>* first;
        const std::vector<std::string>* second;
    } kills[] = {{"right after the journal write", &k.after_journal, nullptr},
                 {"between two renames", &k.between_renames, nullptr},
                 {"between a cancel and its removal", &k.after_cancel, nullptr},
                 {"between two renames, the rerun killed in its recovery,", &k.between_renames, &k.in_recovery}};
    for (const auto& [name, kill, second] : kills) {
        const std::string base = dir / "mnt/base";
        fs::remove_all(base);
        fs::create_directories(base);
        Base b = fresh_base(base, ms);
        struct stat before, after;
        ::stat(base.c_str(), &before);
        run_row(b, *kill, [](Base&) { ASSERT_TRUE(mounted->remount_elsewhere()) << mounted->why; }, second, healthy,
                std::string("killed ") + name + ", then the disk under another device number");
        ::stat(base.c_str(), &after);
        EXPECT_NE(before.st_dev, after.st_dev) << "the device number stayed";
    }
}

// The moves of a base between a killed run and the next: the journal's
// name follows the base's path, so the rerun finds the killed run's under
// another key, and must take it over. Each move as a function of the base.
std::string parent_of(const std::string& path) { return fs::path(path).parent_path().string(); }

void rename_base(Base& b) {
    const std::string to = parent_of(b.dir) + "/moved";
    fs::rename(b.dir, to);
    b.dir = to;
}

void rename_parent(Base& b) {
    const std::string parent = parent_of(b.dir), to = parent_of(parent) + "/moved";
    fs::rename(parent, to);
    b.dir = to + "/" + fs::path(b.dir).filename().string();
}

void restore_elsewhere(Base& b) {
    // A backup put back at another path, the old copy gone: new files all.
    const std::string to = parent_of(b.dir) + "/restored";
    fs::copy(b.dir, to, fs::copy_options::recursive);
    fs::remove_all(b.dir);
    b.dir = to;
}

TEST(Recovery, ABaseMovedBetweenAKillAndTheRerun) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: no run can be killed at a call";
    const std::vector<Message> ms = table_messages();
    const std::map<std::string, std::string> healthy = healthy_dumps(ms);
    const KillPoints k = kill_points(ms);
    const struct {
        const char* name;
        const char* base;  // beneath the scratch directory
        const char* out;   // from the base
        void (*move)(Base&);
    } moves[] = {
        {"the base's folder renamed, the output inside", "base", "out", rename_base},
        {"the base's folder renamed, the output outside", "base", "../out", rename_base},
        {"the base's parent renamed", "parent/base", "out", rename_parent},
        {"the base and its output restored to another path", "base", "out", restore_elsewhere},
    };
    for (const KillRow& kill : kill_rows(k))
        for (const auto& m : moves) {
            ScratchDir dir(true);
            const std::string base = dir / m.base;
            fs::create_directories(base);
            Base b = fresh_base(base, ms);
            b.out = m.out;
            fs::create_directories(base + "/" + b.out);
            run_row(b, *kill.first, m.move, kill.second, healthy, std::string(kill.name) + ", then " + m.name);
        }
}

// A bind mount of the base, mounted where the scratch directory is and
// let go at the end.
struct BindMount {
    std::string at;
    bool ok = false;
    std::string why;
    BindMount(const std::string& from, const std::string& to) : at(to) {
        fs::create_directories(to);
        if (::geteuid() != 0)
            why = "not running as root";
        else if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            why = std::string("cannot bind mount: ") + std::strerror(errno);
        else
            ok = true;
    }
    void let_go() {
        if (ok) ::umount2(at.c_str(), MNT_DETACH);
        ok = false;
    }
    ~BindMount() { let_go(); }
};

// A run through a bind mount of the base, killed, then the rerun by the
// base's own path: with the mount still there (the header file the old
// path names is this one), and with it gone (the old path an empty folder).
TEST(Recovery, ABaseReachedThroughABindMountThenDirectly) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: no run can be killed at a call";
    const std::vector<Message> ms = table_messages();
    const std::map<std::string, std::string> healthy = healthy_dumps(ms);
    const KillPoints k = kill_points(ms);
    for (const bool mount_stays : {true, false})
        for (const auto* kill : {&k.after_journal, &k.between_renames, &k.after_cancel}) {
            ScratchDir dir;
            fs::create_directories(dir / "base");
            Base b = fresh_base(dir / "base", ms);
            static BindMount* bound;
            BindMount mount(dir / "base", dir / "bound");
            if (!mount.ok) GTEST_SKIP() << "no bind mount (" << mount.why << "): a base under two paths is not tried";
            bound = &mount;
            Base through = b;
            through.dir = dir / "bound";
            RunOutput killed = run_build("dorvex3", {"10", "out"}, through.dir, {traced(concat({"-o", "/dev/null"}, *kill))});
            ASSERT_EQ(killed.status, -1);
            if (!mount_stays) bound->let_go();
            const std::string label = std::string("killed through a bind mount, then run directly, the mount ") +
                                      (mount_stays ? "still there" : "gone");
            RunOutput last = run_build("dorvex3", {"10", "out"}, b.dir);
            EXPECT_TRUE(last.status == 0 || last.status == 1) << label << ": " << last.out;
            expect_exactly_once(b, healthy, label);
        }
}

// Another key's journal of the area that must stay where it is, for a
// base that is not this one, or not provably: the run that finds it names
// it once and leaves it and its key's work files as they were, and the
// base whose journal it is finishes it later. Base one is killed into a
// shared output directory; then something happens to it, and base two
// runs. Base two holds the same messages as base one where the row says so
// (the same echomail in two bases), other messages elsewhere.
struct Neighbours {
    std::string root, home, one, two, out;  // base one was killed at home, and is now at one
};

void one_gone(Neighbours& n) {
    n.one = n.root + "/put-away";
    fs::rename(n.home, n.one);
}

void fifo_for_header(Neighbours& n) {
    // The header file the head names is a FIFO nobody writes.
    fs::rename(n.one + "/" + HDR, n.root + "/" + HDR);
    ASSERT_EQ(::mkfifo((n.one + "/" + HDR).c_str(), 0644), 0);
}

void one_stays(Neighbours&) {}

void one_back(Neighbours& n) {
    if (fs::exists(n.root + "/" + HDR)) {
        fs::remove(n.one + "/" + HDR);
        fs::rename(n.root + "/" + HDR, n.one + "/" + HDR);
    }
    if (n.one != n.home) fs::rename(n.one, n.home);
    n.one = n.home;
}

TEST(Recovery, AnotherBasesJournalIsNeverTakenOver) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: no run can be killed at a call";
    if (::geteuid() != 0) GTEST_SKIP() << "cannot switch users: not running as root";
    const int NOBODY = 65534;
    std::vector<Message> other = table_messages();
    for (Message& m : other) m.subj = "other base, " + m.subj;
    const std::vector<Message> same = table_messages();
    std::map<std::string, std::string> healthy = healthy_dumps(same);
    for (const auto& [subject, dump] : healthy_dumps(other)) healthy[subject] = dump;
    const struct {
        const char* name;
        const char* home;  // base one's folder, beneath the scratch directory
        bool two_same;     // base two holds base one's messages
        void (*change)(Neighbours&);
    } rows[] = {
        {"base one still there, holding the same messages", "one", true, one_stays},
        {"base one gone, base two holding other messages", "one", false, one_gone},
        // Its old path is not there, but no folder that is there says so:
        // the folder that held it may be searched, not read.
        {"base one gone from a folder that cannot be read, base two holding the same messages", "vault/one", true, one_gone},
        {"base one's header file a FIFO, base two holding the same messages", "one", true, fifo_for_header},
    };
    RunSetup nobody;
    nobody.uid = NOBODY;
    for (const auto& row : rows) {
        ScratchDir dir;
        Neighbours n{dir.path, dir / row.home, dir / row.home, dir / "two", dir / "out"};
        for (const std::string& p : {n.one, n.two, n.out}) fs::create_directories(p);
        fixtures::write_area(n.one, 10, area_of(same));
        fixtures::write_area(n.two, 10, area_of(row.two_same ? same : other));
        ASSERT_EQ(::chown(dir.path.c_str(), NOBODY, NOBODY), 0);
        for (const auto& e : fs::recursive_directory_iterator(dir.path)) ASSERT_EQ(::chown(e.path().c_str(), NOBODY, NOBODY), 0);
        if (fs::exists(dir / "vault")) {
            ASSERT_EQ(::chown((dir / "vault").c_str(), 0, 0), 0);
            ASSERT_EQ(::chmod((dir / "vault").c_str(), 0711), 0);
        }
        RunSetup killed_setup = nobody;
        killed_setup.prefix = traced(concat({"-o", "/dev/null"}, kill_at("renameat2", 3)));
        ASSERT_EQ(run_build("dorvex3", {"10", n.out}, n.one, killed_setup).status, -1) << row.name;
        const Tree left = snapshot(n.out);
        const std::string journal = "Ignoring " + n.out + "\\" + work_prefix(n.one, 10) + ".jnl\n";
        row.change(n);
        RunOutput two = run_build("dorvex3", {"10", n.out}, n.two, nobody);
        // The lock file of base one's killed run was tried, and let go as a holder does.
        EXPECT_EQ(two.out, crlf("Dorvex v1.0a Begin\n" + journal + "9 messages processed\nDorvex End.\n\n")) << row.name;
        // Everything base one's run left is as it was.
        const Tree now = snapshot(n.out);
        for (const auto& [name, bytes] : left) {
            if (name.size() > 4 && name.substr(name.size() - 4) == ".lck") continue;
            auto it = now.find(name);
            EXPECT_TRUE(it != now.end() && it->second == bytes) << row.name << ": " << name << " was touched";
        }
        one_back(n);
        RunOutput one = run_build("dorvex3", {"10", n.out}, n.one, nobody);
        EXPECT_EQ(one.status, 1) << row.name << ": " << one.out;
        // One dump of each message for each base that holds it, and nothing else.
        const Delivered d = look_at_delivery(n.one, {n.out}, area_of(same), healthy);
        for (const std::string& bad : d.bad) ADD_FAILURE() << row.name << ": " << bad;
        EXPECT_EQ(d.own_files, std::vector<std::string>{}) << row.name;
        std::map<std::string, int> count = d.dumps;
        for (const Message& m : same)
            if (due(m)) {
                EXPECT_EQ(count[m.subj], row.two_same ? 2 : 1) << row.name << ": " << m.subj;
            }
        for (const Message& m : other)
            if (due(m)) {
                EXPECT_EQ(count[m.subj], row.two_same ? 0 : 1) << row.name << ": " << m.subj;
            }
        for (const std::string& base : {n.one, n.two}) {
            const Bytes hdr = fixtures::read_file(base + "/" + HDR);
            for (size_t i = 0; i < same.size(); ++i)
                if (due(same[i])) {
                    EXPECT_EQ(load_u16le(hdr.data() + i * HEADER_SIZE + FLAGS_OFFSET) & 0x11, 0x11)
                        << row.name << ": " << base << " record " << i;
                }
        }
    }
}

// A run with an extension of folders ("-eD\X") writes each work file in
// its dump's folder. Killed before its first rename, with no journal to
// note them (-n -r marks nothing), it leaves them there; the next run
// clears them, however many folders of dumps the directory holds.
TEST(Recovery, WorkFilesInFoldersOfTheirOwnAreCleared) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: no run can be killed at a call";
    const std::vector<Message> ms = table_messages();
    const std::vector<std::string> options = {"-n", "-r", "-eD\\X"};
    // A dump's bytes do not hang on its name.
    const std::map<std::string, std::string> healthy = healthy_dumps(ms);
    ScratchDir dir(true);
    fresh_base(dir.path, ms);
    for (uint32_t k = 0, now = static_cast<uint32_t>(::time(nullptr)) - 1; k < 80; ++k)
        fs::create_directory(dir / ("out/" + hex8(now + k) + ".D"));
    const std::vector<std::string> args = concat(options, {"10", "out"});
    ASSERT_EQ(run_build("dorvex3", args, dir.path, {traced(concat({"-o", "/dev/null"}, kill_at("renameat2", 1)))}).status, -1);
    int work_files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "out"))
        work_files += e.path().filename().string().rfind(".dorvex-", 0) == 0 && e.path().extension() == ".tmp";
    ASSERT_EQ(work_files, 9) << "the killed run left no work file in a folder";
    RunOutput again = run_build("dorvex3", args, dir.path);
    EXPECT_EQ(again.status, 0) << again.out;
    std::map<std::string, int> count;
    for (const auto& e : fs::recursive_directory_iterator(dir / "out")) {
        if (e.is_directory()) continue;
        const std::string name = fs::relative(e.path(), dir / "out").string();
        const std::string text = as_string(fixtures::read_file(e.path().string()));
        auto it = healthy.find(subject_of(text));
        if (!std::regex_match(name, std::regex("[0-9a-f]{8}\\.D/X")) || it == healthy.end() || it->second != text)
            ADD_FAILURE() << name << " left";
        else
            ++count[it->first];
    }
    for (const Message& m : ms)
        if (due(m)) {
            EXPECT_EQ(count[m.subj], 1) << m.subj;
        }
    EXPECT_EQ(fixtures::read_file(dir / HDR), area_of(ms).hdr) << "-n -r marked something";
}

}  // namespace
}  // namespace dorvex::testing

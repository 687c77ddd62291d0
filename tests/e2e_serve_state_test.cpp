// dorvex-info serve's state folder end to end: article numbers that keep
// meaning the same message across restarts, packs, copies, appends, a
// damaged state and two servers at once; group names that stay; the
// folder's own refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "support/e2e.h"

namespace dorvex::testing {
namespace {

using fixtures::Area;
using fixtures::Message;

// Message k of a pool: odd ones carry a MSGID, even ones are known by
// their content alone.
Message pooled(int k) {
    Message m;
    m.subj = "Message " + std::to_string(k);
    if (k % 2) m.control.push_back(fixtures::plain("\x01MSGID: 2:240/1 " + std::to_string(1000 + k)));
    m.body.push_back(fixtures::plain("Text of message " + std::to_string(k)));
    return m;
}

// Area 1 ("Net Talk") holds the pooled messages given, in that order.
void put_area(const std::string& dir, const std::vector<int>& ks, const std::vector<std::string>& names = {"Netmail", "Net Talk"}) {
    Area a;
    for (int k : ks) fixtures::add_message(a, pooled(k));
    fixtures::write_area(dir, 1, a);
    fixtures::write_file(dir + "/confcfg4.dat", fixtures::area_config(static_cast<uint32_t>(names.size() - 1), names));
}

// A server on standard input and output: commands go down a pipe, replies
// come up another, standard error goes to a file. A prefix runs it (strace,
// env); the launcher, where the suite has one, too.
struct Server {
    int pid = -1, in = -1, out = -1;
    ScratchDir err_dir;
    std::string pending;
    Server(const std::string& dir, std::vector<std::string> args, const std::vector<std::string>& prefix = {}) {
        int i[2], o[2];
        if (::pipe2(i, O_CLOEXEC) != 0 || ::pipe2(o, O_CLOEXEC) != 0) return;
        args.insert(args.begin(), {"serve", "--stdio"});
        const std::vector<std::string> argv = command_of("dorvex-info", args, prefix);
        const std::string err = err_dir / "err";
        pid = ::fork();
        if (pid == 0) exec_child(argv, dir, i[0], o[1], ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), -1);
        ::close(i[0]);
        ::close(o[1]);
        in = i[1];
        out = o[0];
    }
    ~Server() {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    void send(const std::string& s) { ASSERT_EQ(::write(in, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // Replies up to and with a line that starts with the text given, or
    // an error reply's; what came where the output ends first.
    std::string until(const std::string& start) {
        std::string got;
        for (;;) {
            const size_t nl = pending.find("\r\n");
            if (nl != std::string::npos) {
                const std::string line = pending.substr(0, nl + 2);
                pending.erase(0, nl + 2);
                got += line;
                const bool error = line.size() > 4 && (line[0] == '4' || line[0] == '5') && std::isdigit(line[1]) &&
                                   std::isdigit(line[2]) && line[3] == ' ';
                if (line.compare(0, start.size(), start) == 0 || error) return got;
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) return got;
            pending.append(buf, static_cast<size_t>(n));
        }
    }
    // Ends the session; its exit status and standard error.
    int finish(std::string* err) {
        send("QUIT\r\n");
        until("205");
        return wait(err);
    }
    // Waits for its end; its exit status and standard error.
    int wait(std::string* err) {
        ::close(in);
        in = -1;
        int status = -1;
        ::waitpid(pid, &status, 0);
        pid = -1;
        *err = text_of(err_dir / "err");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// What a group serves: each number's Message-ID, and its high-water mark.
struct Served {
    std::map<uint64_t, std::string> ids;
    uint64_t high = 0;
    std::string err;
};

const char ASK[] = "GROUP dorvex.net.talk\r\nOVER 1-\r\n";

Served parse_served(const std::string& replies) {
    Served s;
    const size_t group = replies.find("211 ");
    if (group != std::string::npos) {
        unsigned long long count, low, high;
        if (std::sscanf(replies.c_str() + group, "211 %llu %llu %llu", &count, &low, &high) == 3) s.high = high;
    }
    size_t at = replies.find("224 ");
    if (at == std::string::npos) return s;
    for (const std::string& line : data_block(replies, &at)) {
        const std::vector<std::string> f = tab_fields(line);
        if (f.size() > 4) s.ids[std::stoull(f[0])] = f[4];
    }
    return s;
}

Served ask(Server* p) {
    p->send(ASK);
    std::string replies = p->until("211");
    replies += p->until(".\r\n");
    return parse_served(replies);
}

// One session from its start to QUIT.
Served serve_once(const std::string& dir, const std::string& state, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--state", state});
    Server p(dir, args);
    p.until("201");
    Served s = ask(&p);
    EXPECT_EQ(p.finish(&s.err), 0) << s.err;
    return s;
}

// The state's one file whose name ends so.
std::string state_file(const std::string& state, const std::string& tail) {
    std::string found;
    for (const std::string& n : list_dir(state))
        if (n.size() > tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0) {
            EXPECT_EQ(found, "") << "two files end in " << tail;
            found = state + "/" + n;
        }
    EXPECT_NE(found, "") << "no file ends in " << tail;
    return found;
}

constexpr size_t ENTRY = 67;  // one numbers entry, as the state's files hold them

// Whether the process is waiting for a lock (in fcntl F_OFD_SETLKW); false
// once it has ended. Looked at until it is, a bounded number of times.
bool waits_for_lock(int pid) {
    for (int tries = 0; tries < 6000; ++tries) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
        long number = -1;
        std::string fd, cmd;
        if (f >> number >> fd >> cmd && number == SYS_fcntl && cmd == "0x26") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A change made to the base or the state between two sessions; it may
// serve sessions of its own, and yields what the group serves after it.
struct Row {
    const char* name;
    std::function<Served(const std::string& dir, const std::string& state)> change;
    std::set<int> gone;    // pooled messages no longer in the base
    std::set<uint64_t> lost;  // numbers whose entries the change destroyed
    bool told = false;     // the damage is told, once, on standard error
};

TEST(ServeState, ANumberServedAlwaysMeansTheSameMessage) {
    const std::vector<int> first = {1, 2, 3, 4, 5, 6};
    const Row rows[] = {
        {"restart", [](const std::string& dir, const std::string& state) { return serve_once(dir, state); }, {}, {}},
        {"pack removing records",
         [](const std::string& dir, const std::string& state) {
             put_area(dir, {1, 3, 4, 6});
             return serve_once(dir, state);
         },
         {2, 5}, {}},
        {"pack moving records",
         [](const std::string& dir, const std::string& state) {
             put_area(dir, {6, 5, 4, 3, 2, 1});
             return serve_once(dir, state);
         },
         {}, {}},
        {"header file replaced by a copy",
         [](const std::string& dir, const std::string& state) {
             std::filesystem::copy_file(dir + "/00000001.hdr", dir + "/copy");
             std::filesystem::rename(dir + "/copy", dir + "/00000001.hdr");
             return serve_once(dir, state);
         },
         {}, {}},
        {"messages appended while a client holds the group",
         [](const std::string& dir, const std::string& state) {
             Server client(dir, {"--state", state});
             client.until("201");
             const Served held = ask(&client);
             // Another server gives the first appended message its number
             // meanwhile; then one more lands before it in the file.
             put_area(dir, {1, 2, 3, 4, 5, 6, 8});
             const Served other = serve_once(dir, state);
             put_area(dir, {1, 2, 3, 4, 5, 6, 7, 8});
             // The client looks at the area again no sooner than a second on.
             std::this_thread::sleep_for(std::chrono::milliseconds(1100));
             Served after = ask(&client);
             for (const auto& [n, id] : other.ids)
                 EXPECT_EQ(after.ids[n], id) << "the client gave the other server's number " << n << " to another message";
             for (const auto& [n, id] : held.ids) EXPECT_EQ(after.ids[n], id) << n;
             EXPECT_EQ(client.finish(&after.err), 0);
             return after;
         },
         {}, {}},
        {"numbers file cut in the middle of an entry",
         [](const std::string& dir, const std::string& state) {
             std::filesystem::resize_file(state_file(state, "-00000001.numbers"), 2 * ENTRY + 30);
             return serve_once(dir, state);
         },
         {}, {3, 4, 5, 6}, true},
        {"a damaged entry",
         [](const std::string& dir, const std::string& state) {
             // A hex digit of the third entry's id key changed for another.
             std::fstream f(state_file(state, "-00000001.numbers"), std::ios::in | std::ios::out | std::ios::binary);
             f.seekg(2 * ENTRY + 20);
             const char c = static_cast<char>(f.get());
             f.seekp(2 * ENTRY + 20);
             f.put(c == '0' ? '1' : '0');
             f.close();
             return serve_once(dir, state);
         },
         {}, {3, 4, 5, 6}, true},
        {"two servers giving numbers at once",
         [](const std::string& dir, const std::string& state) {
             put_area(dir, {1, 2, 3, 4, 5, 6, 7, 8, 9});
             const Tree before = snapshot(state);
             // The state folder's lock, held as another server would.
             LockHolder held(state_file(state, ".lock"), 0, false);
             Server a(dir, {"--state", state}), b(dir, {"--state", state});
             a.send(ASK);
             b.send(ASK);
             // Both wait while another holds the lock, and give nothing.
             EXPECT_TRUE(waits_for_lock(a.pid));
             EXPECT_TRUE(waits_for_lock(b.pid));
             EXPECT_EQ(snapshot(state), before);
             held.let_go();
             Served sa = parse_served(a.until(".\r\n")), sb = parse_served(b.until(".\r\n"));
             EXPECT_EQ(sa.ids, sb.ids);
             EXPECT_EQ(a.finish(&sa.err), 0);
             EXPECT_EQ(b.finish(&sb.err), 0);
             EXPECT_EQ(sb.err, "");
             return sa;
         },
         {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir, state;
        put_area(dir.path, first);
        const Served before = serve_once(dir.path, state.path);
        ASSERT_EQ(before.ids.size(), first.size());
        ASSERT_EQ(before.err, "");
        // What each pooled message was served as.
        std::map<std::string, int> pool_of;
        for (const auto& [n, id] : before.ids) pool_of[id] = static_cast<int>(n);
        const Served after = row.change(dir.path, state.path);
        std::map<std::string, uint64_t> number_of;
        for (const auto& [n, id] : after.ids) number_of[id] = n;
        for (const auto& [n, id] : before.ids) {
            SCOPED_TRACE("number " + std::to_string(n));
            if (row.gone.count(pool_of[id])) {
                EXPECT_EQ(after.ids.count(n), 0u);  // a gap
                EXPECT_EQ(number_of.count(id), 0u);
            } else if (row.lost.count(n)) {
                EXPECT_EQ(after.ids.count(n), 0u);  // never given again
                EXPECT_GT(number_of[id], before.high);
            } else {
                EXPECT_EQ(after.ids.count(n) ? after.ids.at(n) : "(none)", id);
            }
        }
        // Messages new to the group are numbered above the mark, in turn.
        uint64_t next = before.high;
        for (const auto& [n, id] : after.ids) {
            const bool renumbered = !pool_of.count(id) || row.lost.count(static_cast<uint64_t>(pool_of[id]));
            if (renumbered) {
                EXPECT_EQ(n, ++next) << id;
            }
        }
        EXPECT_GE(after.high, before.high);
        if (row.told)
            EXPECT_EQ(after.err, "dorvex-info: " + state_file(state.path, "-00000001.numbers") +
                                     " is cut or damaged after 2 whole entries: it is read up to there\n");
        else
            EXPECT_EQ(after.err, "");
        // And again: the same numbers, nothing more to tell.
        const Served again = serve_once(dir.path, state.path);
        EXPECT_EQ(again.ids, after.ids);
        EXPECT_EQ(again.high, after.high);
        EXPECT_EQ(again.err, "");
    }
}

// A pack as a BBS makes it: the area written anew beside the base, then
// each new file renamed over the old one, by a program of the build's own
// system. Under a launcher, its command interpreter's MOVE first moves
// each old file aside, which stops at a file another program holds open
// without letting it be deleted (wine lets a rename over such a file
// through, but not one of it).
void pack_area(const std::string& dir, const std::vector<int>& ks) {
    Area a;
    for (int k : ks) fixtures::add_message(a, pooled(k));
    const std::string packed = dir + "/pack";
    std::filesystem::create_directory(packed);
    fixtures::write_area(packed, 1, a);
    if (launched()) {
        ScratchDir said;
        std::string move = "cd '";
        move += dir + "' && '" + launcher() + "' cmd /c '";
        move += "move /y 00000001.hdr pack\\old.hdr && move /y 00000001.txt pack\\old.txt && ";
        move += "move /y pack\\00000001.hdr 00000001.hdr && move /y pack\\00000001.txt 00000001.txt' >'";
        move += said.path + "/out' 2>&1";
        EXPECT_EQ(std::system(move.c_str()), 0) << text_of(said / "out");
    } else {
        for (const char* name : {"00000001.hdr", "00000001.txt"})
            std::filesystem::rename(packed + "/" + name, dir + "/" + name);
    }
    std::error_code left;  // files a failed move left are told above
    std::filesystem::remove_all(packed, left);
}

// A pack replaces both files of an area while a client reads it: at its
// next GROUP (a second on) the moved message keeps its number and its
// article but for the record it now stands at, the removed one is gone,
// and the base holds only what the pack wrote.
TEST(ServeState, APackReplacingTheFilesWhileServedIsSeenAtTheNextGroup) {
    ScratchDir dir, state, packed;
    put_area(dir.path, {1, 2, 3, 4, 5, 6});
    put_area(packed.path, {1, 3, 5, 6});
    Server p(dir.path, {"--state", state.path});
    EXPECT_EQ(p.until("201"), "201 dorvex-info news server ready (no posting)\r\n");
    p.send("GROUP dorvex.net.talk\r\nARTICLE 2\r\nARTICLE 3\r\n");
    EXPECT_EQ(p.until("211"), "211 6 1 6 dorvex.net.talk Group selected\r\n");
    const std::string two = p.until(".\r\n"), three = p.until(".\r\n");
    ASSERT_EQ(two.compare(0, 6, "220 2 "), 0) << two;
    ASSERT_EQ(three.compare(0, 6, "220 3 "), 0) << three;
    pack_area(dir.path, {1, 3, 5, 6});
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the once a second the area is looked at
    p.send("GROUP dorvex.net.talk\r\nARTICLE 3\r\nARTICLE 2\r\nSTAT 4\r\nSTAT 5\r\nQUIT\r\n");
    EXPECT_EQ(p.until("211"), "211 4 1 6 dorvex.net.talk Group selected\r\n");
    std::string moved = three;
    const size_t index = moved.find("X-Dorvex-Index: 2\r\n");
    ASSERT_NE(index, std::string::npos) << three;
    moved.replace(index, 19, "X-Dorvex-Index: 1\r\n");
    EXPECT_EQ(p.until(".\r\n"), moved);
    EXPECT_EQ(p.until("423"), "423 No article with that number\r\n");
    EXPECT_EQ(p.until("423"), "423 No article with that number\r\n");
    EXPECT_EQ(p.until("223").compare(0, 6, "223 5 "), 0);
    EXPECT_EQ(p.until("205"), "205 Connection closing\r\n");
    std::string err;
    EXPECT_EQ(p.wait(&err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(snapshot(dir.path), snapshot(packed.path));
}

// The paths of the files the process holds open.
std::set<std::string> held_files(int pid) {
    std::set<std::string> held;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code gone;  // closed meanwhile
        const auto target = std::filesystem::read_symlink(e.path(), gone);
        if (!gone) held.insert(target.string());
    }
    return held;
}

// A pack may move the base files aside and put new ones in their place
// while the server holds them open, between the commands of a batch whose
// replies the client has not read yet (on Windows, since it opens them
// with delete sharing); the held files serve the rest of the batch, even
// the message the pack removed.
TEST(ServeState, APackMayMoveTheFilesAsideWhileTheServerHoldsThem) {
    ScratchDir dir, state, packed;
    put_area(dir.path, {1, 2, 3, 4, 5, 6});
    put_area(packed.path, {1, 3, 5, 6});
    Server p(dir.path, {"--state", state.path});
    p.until("201");
    // Message 2 as served before the pack.
    p.send("GROUP dorvex.net.talk\r\nARTICLE 2\r\n");
    p.until("211");
    const std::string old = p.until(".\r\n");
    ASSERT_EQ(old.compare(0, 6, "220 2 "), 0) << old;
    // Replies far beyond what the output pipe and the server's own limit
    // hold: it waits for the reader with commands still to run.
    constexpr int ARTICLES = 1000;
    std::string batch = "GROUP dorvex.net.talk\r\n";
    for (int i = 0; i < ARTICLES; ++i) batch += "ARTICLE 2\r\n";
    p.send(batch);
    const int capacity = ::fcntl(p.out, F_GETPIPE_SZ);
    int waiting = 0;
    for (int tries = 0; tries < 6000 && waiting < capacity; ++tries) {
        if (::ioctl(p.out, FIONREAD, &waiting) != 0) break;
        if (waiting < capacity) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(waiting, capacity) << "the server never filled its output";
    const std::string base = std::filesystem::canonical(dir.path).string();
    const std::set<std::string> held = held_files(p.pid);
    for (const char* name : {"/00000001.hdr", "/00000001.txt"}) ASSERT_EQ(held.count(base + name), 1u) << name;
    pack_area(dir.path, {1, 3, 5, 6});
    EXPECT_EQ(p.until("211"), "211 6 1 6 dorvex.net.talk Group selected\r\n");
    int same = 0;
    for (int i = 0; i < ARTICLES; ++i) same += p.until(".\r\n") == old;
    EXPECT_EQ(same, ARTICLES);
    std::string err;
    EXPECT_EQ(p.finish(&err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(snapshot(dir.path), snapshot(packed.path));
}

// Every number and mark reaches the disk before the server says a word:
// each write to them is made through a descriptor that writes through
// (O_DSYNC) or is synced after, the mark before the numbers, and the
// names of new files are synced in the state folder.
TEST(ServeState, NumbersReachTheDiskBeforeTheyAreServed) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    ScratchDir dir, state, trace;
    put_area(dir.path, {1, 2, 3});
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass ? "numbers appended" : "a new state");
        if (pass) put_area(dir.path, {1, 2, 3, 4});
        {
            Server p(dir.path, {"--state", state.path},
                     traced({"-y", "-o", trace / "calls", "-e", "trace=openat,write,pwrite64,fsync,fdatasync"}));
            p.until("201");
            std::string err;
            EXPECT_EQ(p.finish(&err), 0) << err;
        }
        std::set<std::string> write_through, unsynced, made;
        std::string order;  // h: the mark written, n: numbers, S: the folder synced
        bool spoke = false;
        for (const TracedCall& c : read_trace(trace / "calls")) {
            const std::string fd = descriptor_path(c.text);
            if (c.name == "openat") {
                // The descriptor it gave, where it has returned.
                const size_t r = c.text.rfind("= ");
                const std::string opened = r == std::string::npos ? "" : descriptor_path(c.text.substr(r));
                if (!beneath(opened, state.path)) continue;
                if (c.text.find("O_DSYNC") != std::string::npos) write_through.insert(opened);
                if (c.text.find("O_CREAT") != std::string::npos) made.insert(opened);
            } else if (c.name == "write" && c.text.compare(0, 3, "(1<") == 0) {
                if (c.text.find("\"201 ") != std::string::npos) spoke = true;
            } else if (beneath(fd, state.path) && (c.name == "write" || c.name == "pwrite64")) {
                EXPECT_FALSE(spoke) << "written after the greeting: " << c.text;
                if (!write_through.count(fd)) unsynced.insert(fd);
                order += fd.find(".high") != std::string::npos ? "h" : fd.find(".numbers") != std::string::npos ? "n" : "";
            } else if (c.name == "fdatasync" || c.name == "fsync") {
                if (!spoke) unsynced.erase(fd);
                if (fd == state.path && !spoke) {
                    order += "S";
                    made.clear();
                }
            }
        }
        EXPECT_TRUE(spoke);
        EXPECT_EQ(unsynced, std::set<std::string>{});
        EXPECT_EQ(made, std::set<std::string>{}) << "made, and its name not synced before the greeting";
        EXPECT_EQ(order, pass ? "hn" : "SShSnS");  // the base noted and the names fixed first
    }
}

// A group's name, once served, stays the group's: a renamed area keeps
// it, and a new area whose name clashes with it takes its number; another
// prefix gives names of its own, and the first come back with it.
TEST(ServeState, GroupNamesStayAsFirstServed) {
    ScratchDir dir, state;
    auto groups = [&](const std::vector<std::string>& names, std::vector<std::string> args = {}) {
        Area a;
        fixtures::add_message(a, pooled(1));
        for (uint32_t n = 1; n < names.size(); ++n) fixtures::write_area(dir.path, n, a);
        fixtures::write_file(dir.path + "/confcfg4.dat", fixtures::area_config(static_cast<uint32_t>(names.size() - 1), names));
        args.insert(args.begin(), {"--state", state.path});
        Server p(dir.path, args);
        p.send("LIST NEWSGROUPS\r\n");
        std::string err, list = p.until(".\r\n");
        EXPECT_EQ(p.finish(&err), 0);
        EXPECT_EQ(err, "");
        return list.substr(list.find("215 "));
    };
    const struct {
        const char* name;
        std::vector<std::string> areas, args;
        std::string list;
    } steps[] = {
        {"first served", {"Netmail", "Net Talk", "Rules"}, {},
         "dorvex.net.talk\tNet Talk\r\ndorvex.rules\tRules\r\n"},
        {"renamed, and a new area of the old name", {"Netmail", "Chat", "Rules", "Net Talk"}, {},
         "dorvex.net.talk\tChat\r\ndorvex.rules\tRules\r\ndorvex.net.talk.3\tNet Talk\r\n"},
        {"another prefix", {"Netmail", "Chat", "Rules", "Net Talk"}, {"--prefix", "fido"},
         "fido.chat\tChat\r\nfido.rules\tRules\r\nfido.net.talk\tNet Talk\r\n"},
        {"the first prefix again", {"Netmail", "Chat", "Rules", "Net Talk"}, {},
         "dorvex.net.talk\tChat\r\ndorvex.rules\tRules\r\ndorvex.net.talk.3\tNet Talk\r\n"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(groups(step.areas, step.args), "215 Information follows\r\n" + step.list + ".\r\n");
    }
}

// The state folder where it cannot be kept: one line with the reason,
// exit 2, nothing made in the base; a file in it that anybody but its
// user could have written, or a link, is never read.
TEST(ServeState, AStateFolderThatCannotBeKeptIsRefused) {
    ScratchDir dir, elsewhere;
    put_area(dir.path, {1});
    fixtures::write_file(elsewhere / "file", fixtures::plain("x"));
    {
        // The files of a state made before, one of which is then spoiled.
        Server p(dir.path, {"--state", elsewhere / "kept"});
        std::string err;
        EXPECT_EQ(p.finish(&err), 0) << err;
    }
    const std::string numbers = state_file(elsewhere / "kept", "-00000001.numbers");
    const std::string base = std::filesystem::canonical(dir.path).string();
    const std::string not_ours = ": it is not a regular file of this user's that only this user may write\n";
    const struct {
        const char* name;
        std::string state;
        std::function<void()> spoil;
        std::string err;
    } cases[] = {
        {"inside the base", dir / "state", [] {},
         "dorvex-info: the state folder " + dir / "state" + " is inside the message base's folder " + base +
             ": give another with --state\n"},
        {"the base itself", dir.path, [] {},
         "dorvex-info: the state folder " + dir.path + " is inside the message base's folder " + base +
             ": give another with --state\n"},
        {"a link into the base", elsewhere / "link",
         [&] { std::filesystem::create_directory_symlink(dir.path, elsewhere / "link"); },
         "dorvex-info: the state folder " + elsewhere / "link" + " is inside the message base's folder " + base +
             ": give another with --state\n"},
        {"beneath a link to a folder in the base", elsewhere / "inner/state",
         [&] {
             std::filesystem::create_directory(dir / "sub");
             std::filesystem::create_directory_symlink(dir / "sub", elsewhere / "inner");
         },
         "dorvex-info: the state folder " + elsewhere / "inner/state" + " is inside the message base's folder " + base +
             ": give another with --state\n"},
        {"beneath a file", elsewhere / "file/state", [] {},
         "dorvex-info: cannot make the state folder " + elsewhere / "file/state" + ": Not a directory\n"},
        {"a file others may write", elsewhere / "kept", [&] { ::chmod(numbers.c_str(), 0664); },
         "dorvex-info: cannot use " + numbers + not_ours},
        {"a link for a file", elsewhere / "kept",
         [&] {
             ::chmod(numbers.c_str(), 0644);
             std::filesystem::rename(numbers, elsewhere / "moved");
             std::filesystem::create_symlink(elsewhere / "moved", numbers);
         },
         "dorvex-info: cannot use " + numbers + not_ours},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        const Tree before = snapshot(dir.path);
        Server p(dir.path, {"--state", c.state});
        std::string err;
        EXPECT_EQ(p.wait(&err), 2);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(p.until("201"), "");
        EXPECT_EQ(snapshot(dir.path), before);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(numbers));  // left as it was
}

// The line that refuses the state folder given.
std::string folder_refused(const std::string& state) {
    return "dorvex-info: cannot use the state folder " + state +
           ": it is not a folder of this user's that only this user may write\n";
}

// The state folder itself where its group or others may write it (and so
// remove or replace the numbers files): refused before anything is
// written in it, with one line and exit 2. A link to a folder is
// followed, and the folder it leads to, which the files go to, counts.
TEST(ServeState, AStateFolderOthersMayWriteIsRefused) {
    const struct {
        const char* name;
        mode_t mode;
        bool by_link;  // --state names a link to the folder
        bool refused;
    } rows[] = {
        {"only this user may write it", 0700, false, false},
        // As mkdir -p makes it under umask 022, and a service's state folder.
        {"its group and others may read it but not write it", 0755, false, false},
        {"its group may write it", 0770, false, true},
        {"others may write it", 0707, false, true},
        {"a link to a folder only this user may write", 0700, true, false},
        {"a link to a folder its group may write", 0770, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir, top;
        put_area(dir.path, {1, 2});
        const std::string folder = top / "state", named = row.by_link ? top / "link" : folder;
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), row.mode), 0);
        if (row.by_link) std::filesystem::create_directory_symlink(folder, named);
        const Tree base_before = snapshot(dir.path);
        Server p(dir.path, {"--state", named});
        std::string err;
        if (row.refused) {
            EXPECT_EQ(p.wait(&err), 2);
            EXPECT_EQ(err, folder_refused(named));
            EXPECT_EQ(p.until("201"), "");
            EXPECT_EQ(list_dir(folder), std::vector<std::string>{});
        } else {
            if (p.until("201").empty()) {
                ADD_FAILURE() << "the server ended before its greeting";
                continue;
            }
            EXPECT_EQ(ask(&p).ids.size(), 2u);
            EXPECT_EQ(p.finish(&err), 0);
            EXPECT_EQ(err, "");
            EXPECT_NE(state_file(folder, ".numbers"), "");
        }
        EXPECT_EQ(snapshot(dir.path), base_before);
        struct stat st = {};
        EXPECT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.mode) << "the folder's mode changed";
        if (row.by_link) {
            EXPECT_TRUE(std::filesystem::is_symlink(named));
        }
    }
}

// The refusals of another user's state: a state file or folder that user
// owns, and a state folder this user may not write or make. Served as
// nobody, and as root where only the owner stops it.
TEST(ServeState, AnotherUsersStateIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "cannot switch users: not running as root";
    const int NOBODY = 65534, ROOT = 0;
    RunSetup nobody;
    nobody.uid = NOBODY;
    using Names = std::function<std::string(const std::string& kept, const std::string& state)>;
    // Makes the state folder, as root, with this owner and mode.
    const auto folder_of = [](int owner, mode_t mode) {
        return [=](const std::string& state) {
            std::filesystem::create_directory(state);
            ASSERT_EQ(::chown(state.c_str(), owner, owner), 0);
            ASSERT_EQ(::chmod(state.c_str(), mode), 0);
        };
    };
    const auto name_in = [](const std::string& kept, const std::string& tail, const std::string& folder) {
        return folder + "/" + std::filesystem::path(state_file(kept, tail)).filename().string();
    };
    const struct {
        const char* name;
        const char* state;                             // beneath the scratch folder
        std::function<void(const std::string&)> make;  // readies the state, as root
        Names err;                                     // the line told
        bool as_root = false;                          // served by root, not by nobody
    } rows[] = {
        // Root may write anything: only the owner keeps it from nobody's
        // folder, and from nobody's files in a folder of its own.
        {"a state nobody owns, served by root", "kept", [](const std::string&) {},
         [&](const std::string&, const std::string& state) { return folder_refused(state); }, true},
        {"nobody's state files in a folder of root's, served by root", "kept",
         [](const std::string& state) { ASSERT_EQ(::chown(state.c_str(), ROOT, ROOT), 0); },
         [&](const std::string& kept, const std::string& state) {
             return "dorvex-info: cannot use " + name_in(kept, ".lock", state) +
                    ": it is not a regular file of this user's that only this user may write\n";
         },
         true},
        {"a numbers file another user owns", "kept",
         [](const std::string& state) {
             ASSERT_EQ(::chown(state_file(state, "-00000001.numbers").c_str(), ROOT, ROOT), 0);
         },
         [&](const std::string& kept, const std::string& state) {
             return "dorvex-info: cannot use " + name_in(kept, "-00000001.numbers", state) +
                    ": it is not a regular file of this user's that only this user may write\n";
         }},
        {"a state folder another user owns", "theirs", folder_of(ROOT, 0755),
         [](const std::string&, const std::string& state) { return folder_refused(state); }},
        {"a state folder of this user's without its write bit", "mine", folder_of(NOBODY, 0500),
         [&](const std::string& kept, const std::string& state) {
             return "dorvex-info: cannot write " + name_in(kept, ".lock", state) + ": Permission denied\n";
         }},
        {"a state folder this user may not make", "theirs/inner",
         [](const std::string& state) {
             const std::string above = std::filesystem::path(state).parent_path().string();
             std::filesystem::create_directory(above);
             ASSERT_EQ(::chown(above.c_str(), ROOT, ROOT), 0);
             ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
         },
         [](const std::string&, const std::string& state) {
             return "dorvex-info: cannot make the state folder " + state + ": Permission denied\n";
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir top;
        const std::string dir = top / "base", kept = top / "kept", state = top / row.state;
        std::filesystem::create_directory(dir);
        put_area(dir, {1, 2});
        ASSERT_EQ(::chown(top.path.c_str(), NOBODY, NOBODY), 0);
        for (const auto& e : std::filesystem::recursive_directory_iterator(top.path))
            ASSERT_EQ(::chown(e.path().c_str(), NOBODY, NOBODY), 0);
        // A state of nobody's own, served from once.
        const RunOutput first = run_build("dorvex-info", {"serve", "--stdio", "--state", kept}, dir, nobody);
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_EQ(first.err, "");
        row.make(state);
        const Tree base_before = snapshot(dir), kept_before = snapshot(kept);
        const RunOutput run =
            run_build("dorvex-info", {"serve", "--stdio", "--state", state}, dir, row.as_root ? RunSetup{} : nobody);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, row.err(kept, state));
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(snapshot(dir), base_before);
        EXPECT_EQ(snapshot(kept), kept_before);
    }
}

// Where the state is by default, and --state taken from where the command
// was run, not from -C; a state kept for another base says so.
TEST(ServeState, WhereTheStateIsKept) {
    ScratchDir top, home;
    const std::string dir = top / "base";
    std::filesystem::create_directory(dir);
    put_area(dir, {1});
    // Dated an hour ahead, the area's files stay too new for a load to be
    // kept however slowly the runs go: the state holds its five files.
    for (const char* f : {"/00000001.hdr", "/00000001.txt"})
        std::filesystem::last_write_time(dir + f, std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    auto run = [&](std::vector<std::string> env, std::vector<std::string> args, const std::string& cwd) {
        env.insert(env.begin(), {"env", "-u", "XDG_STATE_HOME", "-u", "HOME"});
        Server p(cwd, args, env);
        std::string err;
        EXPECT_EQ(p.wait(&err), 0) << err;
        return err;
    };
    EXPECT_EQ(run({"HOME=" + home.path}, {}, dir), "");
    EXPECT_EQ(list_dir(home / ".local/state/dorvex-info").size(), 5u);
    EXPECT_EQ(run({"HOME=" + home.path, "XDG_STATE_HOME=" + top / "xdg"}, {}, dir), "");
    EXPECT_EQ(list_dir(top / "xdg/dorvex-info").size(), 5u);
    // A relative XDG_STATE_HOME counts for nothing.
    EXPECT_EQ(run({"HOME=" + home.path, "XDG_STATE_HOME=rel"}, {}, dir), "");
    EXPECT_FALSE(std::filesystem::exists(dir + "/rel"));
    EXPECT_EQ(run({}, {"-C", "base", "--state", "kept"}, top.path), "");
    EXPECT_EQ(list_dir(top / "kept").size(), 5u);
    {
        Server p(dir, {}, {"env", "-u", "XDG_STATE_HOME", "-u", "HOME"});
        std::string err;
        EXPECT_EQ(p.wait(&err), 2);
        EXPECT_EQ(err, "dorvex-info: serve needs a state folder: neither XDG_STATE_HOME nor HOME is set; give --state DIR\n");
    }
    // The base copied elsewhere, and its state's files with it under the
    // names of the copy's.
    const std::string copy = top / "copy";
    std::filesystem::copy(dir, copy);
    EXPECT_EQ(run({}, {"--state", top / "kept"}, copy), "");
    std::string old_stem, new_stem;
    for (const std::string& n : list_dir(top / "kept")) {
        if (n.size() < 5 || n.compare(n.size() - 5, 5, ".base") != 0) continue;
        (text_of(top / "kept" + "/" + n).find(std::filesystem::canonical(dir).string() + " ") == 0 ? old_stem : new_stem) =
            n.substr(0, n.size() - 5);
    }
    ASSERT_NE(old_stem, "");
    ASSERT_NE(new_stem, "");
    for (const std::string& n : list_dir(top / "kept"))
        if (n.compare(0, old_stem.size(), old_stem) == 0)
            std::filesystem::copy_file(top / "kept" + "/" + n, top / "kept" + "/" + new_stem + n.substr(old_stem.size()),
                                       std::filesystem::copy_options::overwrite_existing);
    const std::string told = "dorvex-info: the state in " + top / "kept" + " was kept for the base " +
                             std::filesystem::canonical(dir).string() + "; it now serves " +
                             std::filesystem::canonical(copy).string() + "\n";
    EXPECT_EQ(run({}, {"--state", top / "kept"}, copy), told);
    EXPECT_EQ(run({}, {"--state", top / "kept"}, copy), "");  // told once: the state is the copy's now
}

}  // namespace
}  // namespace dorvex::testing

// dorvex-info serve's state folder end to end: article numbers that keep
// meaning the same message across restarts, packs, copies, appends, a
// damaged state and two servers at once; group names that stay; the
// folder's own refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

const char GROUP[] = "dorvex.net.talk";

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
// come up another, standard error goes to a file.
struct Server {
    int pid = -1, in = -1, out = -1;
    ScratchDir err_dir;
    std::string pending;
    Server(const std::string& dir, const std::vector<std::string>& args) {
        int i[2], o[2];
        if (::pipe(i) != 0 || ::pipe(o) != 0) return;
        std::vector<std::string> argv = {std::string(DORVEX_BIN_DIR) + "/dorvex-info", "serve", "--stdio"};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string err = err_dir / "err";
        pid = ::fork();
        if (pid == 0) {
            ::dup2(i[0], 0);
            ::dup2(o[1], 1);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(e, 2);
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
            std::vector<char*> cargv;
            for (std::string& a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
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
    // Replies up to and with a line that starts with the text given; what
    // came where the output ends first.
    std::string until(const std::string& start) {
        std::string got;
        for (;;) {
            const size_t nl = pending.find("\r\n");
            if (nl != std::string::npos) {
                const std::string line = pending.substr(0, nl + 2);
                pending.erase(0, nl + 2);
                got += line;
                if (line.compare(0, start.size(), start) == 0) return got;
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
        int status = -1;
        ::waitpid(pid, &status, 0);
        pid = -1;
        std::ifstream f(err_dir / "err", std::ios::binary);
        err->assign(std::istreambuf_iterator<char>(f), {});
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
    const size_t from = replies.find("224 ");
    for (size_t at = replies.find("\r\n", from) + 2; from != std::string::npos && at < replies.size();) {
        const size_t end = replies.find("\r\n", at);
        const std::string line = replies.substr(at, end - at);
        at = end + 2;
        if (line == ".") break;
        std::vector<std::string> f;
        for (size_t p = 0;;) {
            const size_t t = line.find('\t', p);
            f.push_back(line.substr(p, t - p));
            if (t == std::string::npos) break;
            p = t + 1;
        }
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

// Holds the lock of a state folder, as another server would.
struct HeldLock {
    int fd = -1;
    explicit HeldLock(const std::string& path) {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock l = {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &l) != 0) ADD_FAILURE() << "cannot lock " << path;
    }
    ~HeldLock() { release(); }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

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
             EXPECT_EQ(after.ids.at(other.ids.rbegin()->first), other.ids.rbegin()->second)
                 << "the client gave the other server's number to another message";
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
             HeldLock held(state_file(state, ".lock"));
             Server a(dir, {"--state", state}), b(dir, {"--state", state});
             a.send(ASK);
             b.send(ASK);
             // Both wait while another holds the lock, and give nothing.
             EXPECT_TRUE(waits_for_lock(a.pid));
             EXPECT_TRUE(waits_for_lock(b.pid));
             EXPECT_EQ(snapshot(state), before);
             held.release();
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

}  // namespace
}  // namespace dorvex::testing

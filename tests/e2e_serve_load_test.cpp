// dorvex-info serve's kept load end to end: a restart takes what the last
// load made of the texts from the state folder, and serves every byte a
// load from the texts serves; any change to the area's files, the rules
// or the numbers, and a kept load that is cut, damaged, another user's or
// a link, makes it read the texts again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/e2e.h"

namespace dorvex::testing {
namespace {

namespace fs = std::filesystem;
using fixtures::Area;
using fixtures::Message;

// Message k: odd ones carry a MSGID, 3 replies to 1, 4 to 3; 5 is deleted
// and exported (served), 6 deleted only (hidden); 2 has a CP437 letter in
// its subject and body.
Message message(int k) {
    Message m;
    m.subj = "Message " + std::to_string(k);
    if (k == 2) m.subj += " \x84";
    if (k % 2) m.control.push_back(fixtures::plain("\x01MSGID: 2:240/1 " + std::to_string(1000 + k)));
    if (k == 3 || k == 4) m.control.push_back(fixtures::plain("\x01REPLY: 2:240/1 " + std::to_string(1000 + k - 2)));
    if (k == 5) m.flags = 0x0011;
    if (k == 6) m.flags = 0x0001;
    m.body.push_back(fixtures::plain("Text of message " + std::to_string(k) + (k == 2 ? " \x94" : "")));
    return m;
}

Area area_of(const std::vector<int>& ks) {
    Area a;
    for (int k : ks) fixtures::add_message(a, message(k));
    return a;
}

// Area 1 ("Net Talk") holds the messages given; area 2 ("Echo") message 1
// again, so that one article has two groups.
void put_base(const std::string& dir, const std::vector<int>& ks) {
    fixtures::write_area(dir, 1, area_of(ks));
    fixtures::write_area(dir, 2, area_of({1}));
    fixtures::write_file(dir + "/confcfg4.dat", fixtures::area_config(2, {"Netmail", "Net Talk", "Echo"}));
}

// Gives the file the last write of seconds ago, to the nanosecond given:
// a base written an hour ago, as a BBS's area often was.
void date_file(const std::string& path, time_t seconds_ago, long ns = 0) {
    const timespec t[2] = {{::time(nullptr) - seconds_ago, ns}, {::time(nullptr) - seconds_ago, ns}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}
void date_base(const std::string& dir, time_t seconds_ago) {
    for (const char* f : {"00000001.hdr", "00000001.txt", "00000002.hdr", "00000002.txt"}) date_file(dir + "/" + f, seconds_ago);
}

struct stat stat_of(const std::string& path) {
    struct stat st = {};
    ::lstat(path.c_str(), &st);
    return st;
}

// Gives the file its last write as it was before a change.
void keep_date(const std::string& path, const struct stat& was) {
    const timespec t[2] = {was.st_mtim, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

// Every command whose reply a kept load could change: the groups, and in
// each its overview, headers, figures and articles.
std::string commands() {
    std::string c = "LIST\r\nLIST ACTIVE\r\n";
    for (const char* g : {"dorvex.net.talk", "fido.net.talk", "dorvex.echo", "fido.echo"}) {
        c += "GROUP ";
        c += g;
        c += "\r\nOVER 1-\r\nHDR Subject 1-\r\nHDR References 1-\r\nHDR :bytes 1-\r\nHDR :lines 1-\r\nHDR Xref 1-\r\n";
        for (int n = 1; n <= 9; ++n) c += "ARTICLE " + std::to_string(n) + "\r\n";
    }
    return c + "QUIT\r\n";
}

struct Session {
    std::string out, err;
    int status = -1;
};

// One session over standard input and output, every command sent at once.
Session serve(const std::string& dir, const std::string& state, const std::vector<std::string>& args,
              const std::vector<std::string>& prefix = {}) {
    ScratchDir io;
    fixtures::write_file(io / "in", [] {
        const std::string c = commands();
        return fixtures::Bytes(c.begin(), c.end());
    }());
    const std::vector<std::string> argv = command_of("dorvex-info", concat({"serve", "--stdio", "--state", state}, args), prefix);
    const int pid = ::fork();
    if (pid == 0)
        exec_child(argv, dir, ::open((io / "in").c_str(), O_RDONLY), ::open((io / "out").c_str(), O_WRONLY | O_CREAT, 0600),
                   ::open((io / "err").c_str(), O_WRONLY | O_CREAT, 0600), -1);
    int status = -1;
    ::waitpid(pid, &status, 0);
    Session s;
    s.out = text_of(io / "out");
    s.err = text_of(io / "err");
    s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return s;
}

// The state's one kept load of area 1.
std::string load_file(const std::string& state) {
    for (const std::string& n : list_dir(state))
        if (n.size() > 14 && n.compare(n.size() - 14, 14, "-00000001.load") == 0) return state + "/" + n;
    return "";
}

// A copy of the state without any kept load: what a load from the texts
// serves with the very same numbers.
void copy_without_loads(const std::string& from, const std::string& to) {
    fs::create_directory(to);
    for (const std::string& n : list_dir(from))
        if (n.find(".load") == std::string::npos) fs::copy_file(from + "/" + n, to + "/" + n);
}

// Rewrites the byte at from the end of the file (at < 0) or from its start,
// in place.
void change_byte(const std::string& path, long at, char to) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const auto size = static_cast<long>(fs::file_size(path));
    f.seekp(static_cast<std::streamoff>(at < 0 ? size + at : at));
    f.put(to);
}

// A change between two starts, the first with first_args, the second
// with args; told is what the second says of the kept load (its path at
// {}), kept whether it takes the load; moved, where the change moved the
// kept load to the load's name with that ending, where it stays untouched.
struct Row {
    const char* name;
    std::function<void(const std::string& dir, const std::string& load)> change;
    std::vector<std::string> args = {};
    std::string told = {};
    bool kept = false;
    std::vector<std::string> first_args = args;
    std::string moved = {};
};

TEST(ServeLoad, AKeptLoadServesWhatALoadFromTheTextsServes) {
    const std::string not_ours = "dorvex-info: cannot use {}: it is not a regular file of this user's that only this "
                                 "user may write; the area is read from its texts\n";
    const std::string damaged = "dorvex-info: {} is cut or damaged: the area is read from its texts\n";
    const std::vector<Row> rows = {
        {"restart, nothing changed", [](const std::string&, const std::string&) {}, {}, "", true},
        {"a record's flag changed in place",
         [](const std::string& dir, const std::string&) {
             // Message 3 deleted: no longer served, its reply's chain as before.
             change_byte(dir + "/00000001.hdr", 2 * 252 + 224, 0x01);
             date_file(dir + "/00000001.hdr", 1800);
         }},
        {"a record appended",
         [](const std::string& dir, const std::string&) {
             Area a = area_of({1, 2, 3, 4, 5, 6});
             fixtures::add_message(a, message(7));
             std::ofstream(dir + "/00000001.txt", std::ios::binary | std::ios::app)
                 .write(reinterpret_cast<const char*>(a.txt.data()) + fs::file_size(dir + "/00000001.txt"),
                        static_cast<std::streamsize>(a.txt.size() - fs::file_size(dir + "/00000001.txt")));
             std::ofstream(dir + "/00000001.hdr", std::ios::binary | std::ios::app)
                 .write(reinterpret_cast<const char*>(a.hdr.data()) + 6 * 252, 252);
             date_base(dir, 1800);
         }},
        {"a pack",
         [](const std::string& dir, const std::string&) {
             put_base(dir, {1, 3, 4, 2});
             date_base(dir, 1800);
         }},
        {"the text file replaced by a copy with a new date",
         [](const std::string& dir, const std::string&) {
             fs::copy_file(dir + "/00000001.txt", dir + "/copy");
             fs::rename(dir + "/copy", dir + "/00000001.txt");
             date_file(dir + "/00000001.txt", 1800);
         }},
        {"the header's first record changed, its size and date kept",
         [](const std::string& dir, const std::string&) {
             const std::string hdr = dir + "/00000001.hdr";
             const struct stat was = stat_of(hdr);
             change_byte(hdr, 148, 'X');  // the first subject's first letter
             keep_date(hdr, was);
         }},
        {"a text grown in place, its date kept",
         [](const std::string& dir, const std::string&) {
             // The last message's one line, a letter longer: only the text
             // file's size tells.
             const std::string txt = dir + "/00000001.txt";
             const struct stat was = stat_of(txt);
             std::string line = "Text of message 6";
             const fixtures::Bytes old_rec = fixtures::plain(line), new_rec = fixtures::plain(line + "!");
             fs::resize_file(txt, fs::file_size(txt) - old_rec.size());
             std::ofstream(txt, std::ios::binary | std::ios::app)
                 .write(reinterpret_cast<const char*>(new_rec.data()), static_cast<std::streamsize>(new_rec.size()));
             keep_date(txt, was);
         },
         {"--deleted", "show"}},
        {"a text changed in place to the same size",
         [](const std::string& dir, const std::string&) {
             change_byte(dir + "/00000001.txt", -1, '9');  // "Text of message 9"
             date_file(dir + "/00000001.txt", 1800, 1);
         },
         {"--deleted", "show"}},
        {"another rule for deleted records", [](const std::string&, const std::string&) {}, {"--deleted", "show"}, "", false, {}},
        {"another prefix", [](const std::string&, const std::string&) {}, {"--prefix", "fido"}, "", false, {}},
        {"another code page", [](const std::string&, const std::string&) {}, {"--charset", "cp850"}, "", false, {}},
        {"the numbers file cut",
         [](const std::string&, const std::string& load) {
             const std::string numbers = load.substr(0, load.size() - 5) + ".numbers";
             fs::resize_file(numbers, 67 * 2);
         }},
        {"the kept load cut", [](const std::string&, const std::string& load) { fs::resize_file(load, fs::file_size(load) / 2); },
         {}, damaged},
        {"the kept load damaged",
         [](const std::string&, const std::string& load) {
             std::fstream f(load, std::ios::in | std::ios::out | std::ios::binary);
             f.seekg(static_cast<std::streamoff>(fs::file_size(load) - 40));
             const char c = static_cast<char>(f.get());
             f.seekp(static_cast<std::streamoff>(fs::file_size(load) - 40));
             f.put(static_cast<char>(c ^ 1));
         },
         {}, damaged},
        {"the kept load a link",
         [](const std::string&, const std::string& load) {
             fs::rename(load, load + ".moved");
             fs::create_symlink(load + ".moved", load);
         },
         {}, not_ours, false, {}, ".moved"},
        {"the kept load writable by others", [](const std::string&, const std::string& load) { ::chmod(load.c_str(), 0666); },
         {}, not_ours},
        {"the kept load another user's",
         [](const std::string&, const std::string& load) { ASSERT_EQ(::chown(load.c_str(), 65534, 65534), 0); }, {},
         not_ours},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (std::string(row.name) == "the kept load another user's" && ::geteuid() != 0) {
            // Only root gives a file away.
            continue;
        }
        // A file's owner and mode bits, and a link at its name, are the
        // posix host's to refuse: Windows keeps no such bits, and wine
        // opens the file a Unix link leads to.
        if (launched() && row.told == not_ours) continue;
        ScratchDir dir, top;
        const std::string state = top / "state", fresh = top / "fresh";
        put_base(dir.path, {1, 2, 3, 4, 5, 6});
        date_base(dir.path, 3600);
        const Session first = serve(dir.path, state, row.first_args);
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_EQ(first.err, "");
        const std::string load = load_file(state);
        ASSERT_NE(load, "") << "no load kept";
        const struct stat kept_before = stat_of(load);
        const fixtures::Bytes kept_bytes = fixtures::read_file(load);
        // The state's files: the base's, each area's, and the moved load
        // where a row leaves one; no work file left, nothing more made.
        const std::string stem = fs::path(load).filename().string().substr(0, 23);  // "dorvex-KEY"
        std::vector<std::string> names;
        for (const char* n : {".base", ".groups", ".lock", "-00000001.high", "-00000001.load", "-00000001.numbers",
                              "-00000002.high", "-00000002.load", "-00000002.numbers"})
            names.push_back(stem + n);
        std::sort(names.begin(), names.end());
        ASSERT_EQ(list_dir(state), names);
        row.change(dir.path, load);
        if (!row.moved.empty()) {
            names.push_back(stem + "-00000001.load" + row.moved);
            std::sort(names.begin(), names.end());
        }
        copy_without_loads(state, fresh);
        const Session with = serve(dir.path, state, row.args), from_texts = serve(dir.path, fresh, row.args);
        EXPECT_EQ(with.status, 0);
        EXPECT_EQ(from_texts.status, 0);
        ASSERT_NE(from_texts.out.find("\r\n211 "), std::string::npos) << from_texts.out;
        EXPECT_EQ(with.out, from_texts.out);
        // What the load from the texts tells of the numbers, it tells of
        // its own copy.
        std::string told = row.told, also = from_texts.err;
        if (const size_t at = told.find("{}"); at != std::string::npos)
            told.replace(at, 2, as_named(state) + "/" + fs::path(load).filename().string());
        for (size_t at; (at = also.find(as_named(fresh) + "/")) != std::string::npos;)
            also.replace(at, as_named(fresh).size(), as_named(state));
        EXPECT_EQ(with.err, told + also);
        EXPECT_EQ(list_dir(state), names);
        if (!row.moved.empty()) {
            EXPECT_EQ(fixtures::read_file(load + row.moved), kept_bytes) << "written through the link";
        }
        // Taken, it is left as it was; otherwise the load from the texts
        // is kept in its place, a file of this user's alone.
        const struct stat kept_after = stat_of(load);
        const bool same = kept_after.st_ino == kept_before.st_ino &&
                          kept_after.st_mtim.tv_nsec == kept_before.st_mtim.tv_nsec &&
                          kept_after.st_mtim.tv_sec == kept_before.st_mtim.tv_sec;
        EXPECT_EQ(same, row.kept);
        EXPECT_TRUE(S_ISREG(kept_after.st_mode));
        EXPECT_EQ(kept_after.st_uid, ::geteuid());
        // Windows gives a new file the access of its folder, not these bits.
        if (!launched()) {
            EXPECT_EQ(kept_after.st_mode & 022, 0u);
            EXPECT_EQ(kept_after.st_mode & 077, 0u) << "others may read the load kept";
        }
        // And again, from what is kept now: the same bytes, nothing told.
        const Session again = serve(dir.path, state, row.args);
        EXPECT_EQ(again.out, from_texts.out);
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(stat_of(load).st_ino, kept_after.st_ino) << "the load kept was not taken";
        EXPECT_EQ(list_dir(state), names);
    }
}

// The kept load of an area gone from the base's configuration, and a load's
// work file a killed process left there, are removed at the next start;
// its numbers stay, and so does every name of another form or another
// base's. An area still configured, or still served, keeps its load, and
// a configuration cut short drops nothing.
TEST(ServeLoad, TheLoadsOfAreasGoneFromTheBaseAreRemoved) {
    const std::vector<std::string> names = {"Netmail", "Net Talk", "Echo"};
    // Names beside the base's own files, by their endings after "dorvex-KEY".
    const std::vector<std::string> planted = {"-00000002.load.tmp", "-0000000a.load", "-0000000a.load.tmp",
                                              "-0000000A.load", "-00000002.load.old", "-00000002.loads"};
    const auto cut = [&](const std::string& dir) {
        fs::resize_file(dir + "/confcfg4.dat", fixtures::area_config(1, {names[0], names[1]}).size());
    };
    const struct {
        const char* name;
        std::function<void(const std::string& dir)> change;
        std::vector<std::string> args;
        std::vector<std::string> removed;  // the endings that go
    } rows[] = {
        {"an area taken out of the configuration",
         [&](const std::string& dir) { fixtures::write_file(dir + "/confcfg4.dat", fixtures::area_config(1, names)); },
         {},
         {"-00000002.load", "-00000002.load.tmp", "-0000000a.load", "-0000000a.load.tmp"}},
        {"an area no longer served but still configured", [](const std::string&) {}, {"--areas", "1"},
         {"-0000000a.load", "-0000000a.load.tmp"}},
        {"an area still served that the configuration no longer holds",
         [&](const std::string& dir) { fixtures::write_file(dir + "/confcfg4.dat", fixtures::area_config(1, names)); },
         {"--areas", "1,2"},
         {"-0000000a.load", "-0000000a.load.tmp"}},
        {"the configuration cut before the area's entry", cut, {}, {}},
        {"the configuration cut before the area's entry, the areas served named", cut, {"--areas", "1"}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir, top;
        const std::string state = top / "state";
        put_base(dir.path, {1, 2, 3});
        date_base(dir.path, 3600);
        const Session first = serve(dir.path, state, {});
        ASSERT_EQ(first.status, 0) << first.err;
        const std::string load = load_file(state);
        ASSERT_NE(load, "") << "no load kept";
        const std::string stem = state + "/" + fs::path(load).filename().string().substr(0, 23);  // "dorvex-KEY"
        const ino_t kept[2] = {stat_of(stem + "-00000001.load").st_ino, stat_of(stem + "-00000002.load").st_ino};
        for (const std::string& p : planted) fixtures::write_file(stem + p, fixtures::plain("x"));
        // Another base's load of the same area.
        fixtures::write_file(state + "/dorvex-0123456789abcdef-00000002.load", fixtures::plain("x"));
        std::vector<std::string> left = list_dir(state);
        for (const std::string& r : row.removed)
            left.erase(std::remove(left.begin(), left.end(), fs::path(stem + r).filename().string()), left.end());
        row.change(dir.path);
        const Session second = serve(dir.path, state, row.args);
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(second.err, "");
        EXPECT_EQ(list_dir(state), left);
        EXPECT_EQ(stat_of(stem + "-00000001.load").st_ino, kept[0]) << "area 1's load not taken";
        if (fs::exists(stem + "-00000002.load")) {
            EXPECT_EQ(stat_of(stem + "-00000002.load").st_ino, kept[1]) << "area 2's load written again";
        }
    }
}

// A load of files written within the last seconds is never kept: a write
// still to come could leave their size and date as they are. Files dated
// an hour ahead are as new as that, however long the start takes.
TEST(ServeLoad, ALoadOfFilesJustWrittenIsNotKept) {
    ScratchDir dir, state;
    put_base(dir.path, {1, 2, 3});
    date_base(dir.path, -3600);
    const Session s = serve(dir.path, state.path, {});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(load_file(state.path), "");
    date_base(dir.path, 3600);
    serve(dir.path, state.path, {});
    EXPECT_NE(load_file(state.path), "");
}

// Where the file system refuses a rename that never replaces, the load is
// named by a link (once per area), and the next start takes it.
TEST(ServeLoad, ALoadIsKeptByALinkWhereRenamesAreRefused) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    if (launched()) GTEST_SKIP() << "names by a link only where the posix host's rename is refused";
    ScratchDir dir, state, trace;
    put_base(dir.path, {1, 2, 3, 4});
    date_base(dir.path, 3600);
    const Session first = serve(dir.path, state.path, {},
                                traced({"-o", trace / "calls", "-e", "trace=renameat2,linkat", "-e", "inject=renameat2:error=EINVAL"}));
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    size_t links = 0;
    for (const TracedCall& c : read_trace(trace / "calls")) links += c.name == "linkat" && c.text.find(".load\"") != std::string::npos;
    EXPECT_EQ(links, 2u) << "one link for each area's load";
    const std::string load = load_file(state.path);
    ASSERT_NE(load, "") << "no load kept";
    EXPECT_FALSE(fs::exists(load + ".tmp"));
    const struct stat kept = stat_of(load);
    EXPECT_EQ(kept.st_nlink, 1u);
    const Session again = serve(dir.path, state.path, {});
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(stat_of(load).st_ino, kept.st_ino) << "the load kept was not taken";
}

// A start that takes the kept load reads no text: the text file is
// opened for its size and date, and read first for an ARTICLE. A start
// from the texts, traced alike, reads them before its greeting.
TEST(ServeLoad, AKeptLoadIsTakenWithoutReadingTheTexts) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    // Wine's own layer reads the head of each file it opens, in the same
    // process: the trace cannot tell the program's reads from its.
    if (launched()) GTEST_SKIP() << "the reads are the launcher's as well as the program's";
    ScratchDir dir, state, trace;
    put_base(dir.path, {1, 2, 3, 4});
    date_base(dir.path, 3600);
    serve(dir.path, state.path, {});
    ASSERT_NE(load_file(state.path), "");
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "the load kept" : "a fresh state");
        ScratchDir other;
        const Session s = serve(dir.path, kept ? state.path : other.path, {},
                                traced({"-y", "-o", trace / "calls", "-e", "trace=read,pread64,readv,preadv,write"}));
        ASSERT_EQ(s.status, 0) << s.err;
        std::string path_in_trace = "<";
        path_in_trace += fs::canonical(dir.path).string() + "/00000001.txt>";
        bool greeted = false;
        size_t before = 0, after = 0;
        for (const TracedCall& c : read_trace(trace / "calls")) {
            if (c.name == "write" && c.text.compare(0, 3, "(1<") == 0) {
                greeted |= c.text.find("\"201 ") != std::string::npos;
                continue;
            }
            if (c.text.find(path_in_trace) == std::string::npos) continue;
            (greeted ? after : before) += 1;
        }
        EXPECT_NE(s.out.find("\r\n220 1 "), std::string::npos) << s.out;
        if (kept) {
            EXPECT_EQ(before, 0u) << "the text file read before the greeting";
        } else {
            EXPECT_GT(before, 0u);
        }
        EXPECT_GT(after, 0u) << "no ARTICLE read the text file";
    }
}

}  // namespace
}  // namespace dorvex::testing

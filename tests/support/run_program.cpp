/*
 * Runs built programs as child processes and turns their output, exit status and strace logs into
 * values that tests can compare. run_build and start_build both assemble a command with
 * command_of, fork, and let exec_child set up the child's streams and replace it with the program.
 * run_build waits and returns everything at once. start_build returns a Running whose standard
 * output is read line by line while the program works, and whose finish must be called to reap it.
 * For traced runs, traced supplies the command prefix, and read_trace and descriptor_path take the
 * log apart.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace dorvex::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(bool in_memory) {
    // Where /dev/shm is missing, a request for memory quietly falls back to the ordinary temporary
    // directory.
    fs::path base = in_memory && fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "dorvex-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, which then
    // holds the real path.
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
}

ScratchDir::~ScratchDir() {
    // Errors are collected and dropped: an exception leaving a destructor would end the whole test
    // process.
    std::error_code ec;
    // Give back write permission that a test took away, so everything goes.
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

namespace {

std::string program_path(const std::string& build) {
    const char* dir = std::getenv("DORVEX_TEST_BIN_DIR");
    const char* suffix = std::getenv("DORVEX_TEST_EXE_SUFFIX");
    // An empty directory variable counts as unset and falls back to the compiled-in one. The
    // suffix is joined to the build's name, so "dorvex3" with ".exe" gives "dorvex3.exe".
    return std::string(dir && *dir ? dir : DORVEX_BIN_DIR) + "/" + build + (suffix ? suffix : "");
}

}  // namespace

std::string launcher() {
    const char* l = std::getenv("DORVEX_TEST_LAUNCHER");
    return l ? l : "";
}

// With a launcher, "/tmp/a" becomes "Z:\tmp\a"; without one the folder is returned unchanged.
std::string as_named(std::string folder) {
    if (!launched()) return folder;
    std::replace(folder.begin(), folder.end(), '/', '\\');
    folder.insert(0, "Z:");
    return folder;
}

// The order is that of execution: the prefix (strace, say) starts the launcher, if there is one,
// which starts the program with its arguments.
std::vector<std::string> command_of(const std::string& build, const std::vector<std::string>& args,
                                    const std::vector<std::string>& prefix) {
    std::vector<std::string> command = prefix;
    if (launched()) command.push_back(launcher());
    command.push_back(program_path(build));
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// Runs in the forked child and never returns. It leaves by _exit, so that buffers and exit
// handlers copied from the test process are not run a second time. Status 127 means that the setup
// or the exec failed, 126 that the change of user did.
[[noreturn]] void exec_child(const std::vector<std::string>& command, const std::string& cwd, int in, int out,
                             int err, int uid, unsigned closed) {
    // The callers pass the results of open unchecked, so a failed one is caught here. The
    // directory is entered before the user changes, with the rights of the original user.
    if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    // Kept clear of 0 to 2 first, so that no dup2 below closes another.
    const int streams[3] = {::fcntl(in, F_DUPFD_CLOEXEC, 3), ::fcntl(out, F_DUPFD_CLOEXEC, 3),
                            ::fcntl(err, F_DUPFD_CLOEXEC, 3)};
    // The originals would otherwise stay open in the program. Those from 0 to 2 are left alone,
    // since the loop below replaces or closes them.
    for (int fd : {in, out, err})
        if (fd > 2) ::close(fd);
    for (int fd = 0; fd < 3; ++fd) {
        // Bit n of closed stands for descriptor n, so the value 2 closes standard output alone.
        // dup2 clears close-on-exec on its target: streams 0 to 2 survive the exec while the
        // copies vanish.
        if (closed & (1u << fd))
            ::close(fd);
        else
            ::dup2(streams[fd], fd);
    }
    // The group goes first: once the user has changed, the process may no longer have the right to
    // change its group.
    if (uid >= 0 && (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0)) ::_exit(126);
    // execvp takes pointers to writable strings. store owns the characters, so it must not change
    // once argv points into it.
    std::vector<std::string> store = command;
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

RunOutput run_build(const std::string& build, const std::vector<std::string>& args, const std::string& cwd) {
    return run_build(build, args, cwd, RunSetup{});
}

RunOutput run_build(const std::string& build, const std::vector<std::string>& args, const std::string& cwd,
                    const RunSetup& setup) {
    ScratchDir capture;
    // Output goes to files rather than pipes, so a program that writes a lot cannot block while
    // this process only waits for its end.
    const std::string out_path = capture / "stdout", err_path = capture / "stderr";
    std::vector<std::string> command = command_of(build, args, setup.prefix);
    // Another user may not reach the programs where the checkout lies (a
    // home of mode 0700, say): that user runs a copy in a folder of its own.
    std::unique_ptr<ScratchDir> programs;
    if (setup.uid >= 0) {
        // mkdtemp makes the folder with mode 0700, so it is opened to 0755 for the other user to
        // enter. The folder has to live until the run is over.
        programs = std::make_unique<ScratchDir>();
        const std::string program = program_path(build);
        const std::string copy = *programs / fs::path(program).filename().string();
        fs::copy_file(program, copy);
        ::chmod(programs->path.c_str(), 0755);
        // Only the word equal to the program's path is swapped; prefix, launcher and other
        // arguments stay.
        for (std::string& word : command)
            if (word == program) word = copy;
    }
    int unread[2] = {-1, -1};
    // With no reader left, the program's writes to standard output raise SIGPIPE or fail with
    // EPIPE. r.out stays empty for such a run.
    if (setup.stdout_unread) {
        if (::pipe(unread) != 0) std::abort();
        ::close(unread[0]);  // the reader is gone before the program starts
    }
    RunOutput r;
    // Taken before the fork, and clock_after once the child has ended, so the program's start time
    // lies between the two. expect_run searches that range.
    r.clock_before = static_cast<uint32_t>(std::time(nullptr));
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = setup.stdout_unread ? unread[1] : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        exec_child(command, cwd, ::open("/dev/null", O_RDONLY), out, err, setup.uid, setup.closed);
    }
    if (setup.stdout_unread) ::close(unread[1]);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
    }
    r.clock_after = static_cast<uint32_t>(std::time(nullptr));
    // Death by a signal reads as -1, which no exit status (0 to 255) can equal.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    if (!setup.stdout_unread) r.out = text_of(out_path);
    r.err = text_of(err_path);
    return r;
}

// Only standard output is a pipe; standard error goes to a file, since a second pipe that nobody
// reads could fill up and block the program. The parent closes its copy of the write end after the
// fork, or the reader would never see the end of the output.
Running start_build(const std::string& build, const std::vector<std::string>& args, const std::string& cwd) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    Running r;
    // Kept in the Running, because the file of standard error must exist until finish reads it.
    r.capture = std::make_shared<ScratchDir>();
    const std::string err_path = *r.capture / "stderr";
    r.pid = ::fork();
    if (r.pid == 0) {
        ::close(out[0]);
        struct rlimit no_core {};  // an interrupted run leaves no core file behind
        ::setrlimit(RLIMIT_CORE, &no_core);
        exec_child(command_of(build, args, {}), cwd, ::open("/dev/null", O_RDONLY), out[1],
                   ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), -1);
    }
    ::close(out[1]);
    r.out = out[0];
    return r;
}

// Blocks until a whole line is there and returns it without its LF or CR LF. Bytes read beyond it
// wait in pending: after "ab\r\ncd" the line is "ab" and "cd" remains. At the end of the output an
// unterminated rest is not returned as a line.
bool Running::next_line(std::string* line) {
    for (;;) {
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            *line = pending.substr(0, nl > 0 && pending[nl - 1] == '\r' ? nl - 1 : nl);
            pending.erase(0, nl + 1);
            return true;
        }
        char buf[4096];
        ssize_t got = out < 0 ? 0 : ::read(out, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        pending.append(buf, static_cast<size_t>(got));
    }
}

int Running::finish() {
    // Reads the output to its end before waiting, since a program blocked on a full pipe would
    // never exit. The lines are dropped.
    for (std::string line; next_line(&line);) {
    }
    if (out >= 0) ::close(out);
    out = -1;
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (capture) err = text_of(*capture / "stderr");
    // This is the raw wait status, unlike RunOutput's status, so a caller can tell a signal from
    // an exit with the W macros.
    return wstatus;
}

bool have_strace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

std::vector<std::string> traced(std::vector<std::string> options) {
    // -f follows threads and children. -E sets the variable for the traced program alone:
    // LeakSanitizer does not work under ptrace, so its check is turned off.
    std::vector<std::string> command = {"strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0"};
    command.insert(command.end(), options.begin(), options.end());
    return command;
}

std::vector<TracedCall> read_trace(const std::string& path) {
    std::vector<TracedCall> calls;
    std::ifstream trace(path);
    std::map<std::string, size_t> unfinished;  // by thread: the call it is in
    size_t number = 0;
    for (std::string line; std::getline(trace, line); ++number) {
        // "PID name(...", or "PID <... name resumed>..." for the end of one
        // listed already, or "+++ exited ..."
        size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string thread = line.substr(0, space);
        size_t at = line.find_first_not_of(' ', space);
        if (at != std::string::npos && line.compare(at, 5, "<... ") == 0) {
            // A thread waits in one call at a time, so its id is enough to find the entry. A
            // resumed line with no known start is passed over.
            if (auto it = unfinished.find(thread); it != unfinished.end()) {
                calls[it->second].ended = number;
                unfinished.erase(it);
            }
            continue;
        }
        size_t paren = line.find('(', at);
        if (at == std::string::npos || paren == std::string::npos || line[at] == '<' || line[at] == '+') continue;
        std::string name = line.substr(at, paren - at);
        // A real call's name has only these characters, which keeps out other lines that happen to
        // contain a parenthesis.
        if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) continue;
        // The size before the push is the index the new call will get. Its ended equals began
        // until a resumed line moves it.
        if (line.find("<unfinished ...>") != std::string::npos) unfinished[thread] = calls.size();
        calls.push_back({thread, name, line.substr(paren), number, number});
    }
    return calls;
}

// Counts the <...> parts from 0: in "(3</a>, 4</b>)", n = 1 gives "/b", and n = 2 gives an empty
// string.
std::string descriptor_path(const std::string& text, int n) {
    size_t open = std::string::npos, close = 0;
    for (int k = 0; k <= n; ++k) {
        open = text.find('<', close);
        close = open == std::string::npos ? open : text.find('>', open);
        if (close == std::string::npos) return "";
    }
    return text.substr(open + 1, close - open - 1);
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // A directory that cannot be opened gives an empty list, not an exception. The iteration order
    // is unspecified, hence the sort below.
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each LF gains a CR, even one that has a CR before it already, so expected texts must be written
// with bare LFs.
std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

// Pads to eight lowercase digits: 10 gives "0000000a". Dump numbers and work file names both rely
// on this form.
std::string hex8(uint32_t n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(n));
    return buf;
}

}  // namespace dorvex::testing

#include "support/run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace dorvex::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "dorvex-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Give back write permission that a test took away, so everything goes.
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

namespace {

std::string slurp(const std::string& path) {
    auto b = fixtures::read_file(path);
    return std::string(b.begin(), b.end());
}

}  // namespace

RunOutput run_build(const std::string& build, const std::vector<std::string>& args, const std::string& cwd) {
    const char* dir = std::getenv("DORVEX_TEST_BIN_DIR");
    const char* suffix = std::getenv("DORVEX_TEST_EXE_SUFFIX");
    const char* launcher = std::getenv("DORVEX_TEST_LAUNCHER");
    const std::string program = std::string(dir && *dir ? dir : DORVEX_BIN_DIR) + "/" + build + (suffix ? suffix : "");
    ScratchDir capture;
    const std::string out_path = capture / "stdout", err_path = capture / "stderr";
    const std::string exe = launcher && *launcher ? launcher : program;
    std::vector<std::string> argv_store{exe};
    if (exe != program) argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    RunOutput r;
    r.clock_before = static_cast<uint32_t>(std::time(nullptr));
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
    }
    r.clock_after = static_cast<uint32_t>(std::time(nullptr));
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

std::string hex8(uint32_t n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(n));
    return buf;
}

}  // namespace dorvex::testing

// Export benchmark: dorvex3 with default options against the least file
// work the same result needs, delivered the same way in batches
// (export_limit), on a tmpfs and on the disk, as the median ratio of
// alternating runs on fresh copies; then peak resident memory of dorvex3
// for a small and a large area.
// Usage: export_bench BIN_DIR WORK_DIR [MESSAGES [RUNS]]
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_area.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

struct Child {
    double seconds;
    std::string out;
    double user = 0;  // its user CPU time
};

// Starts a program in cwd with its standard output and error sent to files.
// posix_spawn keeps the child from starting as a copy of this process.
pid_t spawn(std::vector<std::string> command, const std::string& cwd, const std::string& out, const std::string& err) {
    std::vector<char*> args;
    for (auto& a : command) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    fflush(stdout);
    pid_t pid;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        fprintf(stderr, "cannot start %s\n", args[0]);
        exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::string slurp(const std::string& path) {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        fclose(f);
    }
    fs::remove(path);
    return text;
}

// Runs a program in cwd with its standard output sent to out; its wall
// time, and its user CPU time in *user.
double timed(const std::vector<std::string>& command, const std::string& cwd, const std::string& out,
             double* user = nullptr) {
    auto start = std::chrono::steady_clock::now();
    int status = 0;
    struct rusage usage {};
    wait4(spawn(command, cwd, out, "/dev/null"), &status, 0, &usage);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (user) *user = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        fprintf(stderr, "%s failed\n", command[0].c_str());
        exit(1);
    }
    return took.count();
}

// Runs a program in cwd; its wall time and standard output.
Child run(const std::vector<std::string>& command, const std::string& cwd) {
    const std::string capture = cwd + "/../.bench-out";
    double user = 0;
    double seconds = timed(command, cwd, capture, &user);
    return {seconds, slurp(capture), user};
}

// Runs a program in cwd with its output sent away; its wall time.
double time_quiet(const std::vector<std::string>& command, const std::string& cwd) {
    return timed(command, cwd, "/dev/null");
}

void fresh_copy(const std::string& base, const std::string& dir, bool with_text) {
    fs::remove_all(dir);
    fs::create_directories(dir + "/out");
    fs::copy_file(base + "/00000001.hdr", dir + "/00000001.hdr");
    if (with_text) fs::copy_file(base + "/00000001.txt", dir + "/00000001.txt");
}


double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: export_bench BIN_DIR WORK_DIR [MESSAGES [RUNS]]\n");
        return 2;
    }
    const std::string bin = fs::absolute(argv[1]).string(), work = fs::absolute(argv[2]).string();
    const int messages = argc > 3 ? atoi(argv[3]) : 20000;
    const int runs = argc > 4 ? atoi(argv[4]) : 5;
    const std::string dorvex3 = bin + "/dorvex3", limit = bin + "/tools/bench/export_limit";
    fs::create_directories(work);

    std::string tmpfs = work + "/tmpfs";
    fs::create_directories(tmpfs);
    bool mounted = geteuid() == 0 && mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, "size=4g") == 0;
    if (!mounted) {
        tmpfs = "/dev/shm/dorvex-bench";
        fs::create_directories(tmpfs);
    }
    const std::string disk = work + "/disk";
    fs::create_directories(disk);

    printf("area: %d messages, %d runs per program and place\n", messages, runs);
    for (const std::string& place : {tmpfs, disk}) {
        const std::string base = place + "/base";
        fs::create_directories(base);
        dorvex::fixtures::write_area(base, 1, dorvex::bench::make_bench_area(messages));
        const std::string ref = place + "/ref";
        fresh_copy(base, ref, true);
        run({dorvex3, "1", "out"}, ref);  // its dumps are the limit's bytes
        std::vector<double> ratios, ours, least, ours_user, least_user;
        for (int r = 0; r < runs; ++r) {
            const std::string dir = place + "/run";
            for (int turn = 0; turn < 2; ++turn) {
                if ((turn == 0) == (r % 2 == 0)) {
                    fresh_copy(base, dir, true);
                    Child c = run({dorvex3, "1", "out"}, dir);
                    ours.push_back(c.seconds);
                    ours_user.push_back(c.user);
                } else {
                    fresh_copy(base, dir, false);
                    Child c = run({limit, dir + "/00000001.hdr", ref + "/out", dir + "/out"}, dir);
                    least.push_back(std::stod(c.out));
                    least_user.push_back(c.user);
                }
                fs::remove_all(dir);
            }
            ratios.push_back(ours.back() / least.back());
        }
        const char* name = place == disk ? "disk" : mounted ? "tmpfs" : "tmpfs (/dev/shm)";
        printf("%-17s dorvex3 %.3f s, limit %.3f s (medians); ratio dorvex3/limit %.3f (median of %d; goal %s)\n",
               name, median(ours), median(least), median(ratios), runs, "<= 1.0");
        // The limit's whole process reads the dumps it writes: its user time
        // is the floor of what making them costs.
        if (place != disk)
            printf("%-17s user CPU of the whole run: dorvex3 %.3f s, limit %.3f s (medians); ratio %.2f (goal <= 1.5)\n", name,
                   median(ours_user), median(least_user), median(ours_user) / median(least_user));
        fs::remove_all(base);
        fs::remove_all(ref);
    }

    // Peak memory through the small wrapper; its own figure on /bin/true is
    // the floor that any program measured so shows.
    const std::string peak = bin + "/tools/bench/peak_rss";
    auto peak_of = [&](std::vector<std::string> command, const std::string& dir) {
        command.insert(command.begin(), peak);
        const std::string err = dir + "/../.bench-err";
        int status = 0;
        waitpid(spawn(command, dir, "/dev/null", err), &status, 0);
        return atol(slurp(err).c_str());
    };
    fs::create_directories(tmpfs + "/idle");
    printf("peak resident memory of /bin/true (the floor):  %ld KiB\n", peak_of({"/bin/true"}, tmpfs + "/idle"));
    // Flat cost at scale, on the tmpfs: wall time per message taken and
    // peak memory as the area grows. The sizes take turns, round by round,
    // so that a machine whose speed drifts over the minutes weighs on all.
    const int sizes[] = {2000, 20000, 200000};
    const int ROUNDS = 5;
    std::vector<double> per_message;
    std::vector<std::vector<double>> t(3);
    long taken[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const std::string base = tmpfs + "/scale" + std::to_string(i);
        fs::create_directories(base);
        dorvex::fixtures::write_area(base, 1, dorvex::bench::make_bench_area(sizes[i]));
    }
    const std::string scale_run = tmpfs + "/scalerun";
    for (int k = 0; k < ROUNDS; ++k) {
        for (int i = 0; i < 3; ++i) {
            fresh_copy(tmpfs + "/scale" + std::to_string(i), scale_run, true);
            Child c = run({dorvex3, "1", "out"}, scale_run);
            taken[i] = atol(c.out.c_str() + c.out.find('\n') + 1);
            t[i].push_back(c.seconds / static_cast<double>(taken[i]));
            fs::remove_all(scale_run);
        }
    }
    for (int i = 0; i < 3; ++i) {
        const std::string base = tmpfs + "/scale" + std::to_string(i);
        fresh_copy(base, scale_run, true);
        long kib = peak_of({dorvex3, "1", "out"}, scale_run);
        per_message.push_back(median(t[i]));
        printf("scale %6d messages (%6ld taken): %.2f us per message (median of %d), peak memory %ld KiB (goal < 4096)\n",
               sizes[i], taken[i], median(t[i]) * 1e6, ROUNDS, kib);
        fs::remove_all(scale_run);
        fs::remove_all(base);
    }
    printf("scale: per-message time varies by %.1f%% across the three (goal <= 10%%)\n",
           100 * (*std::max_element(per_message.begin(), per_message.end()) /
                      *std::min_element(per_message.begin(), per_message.end()) -
                  1));

    // A directory that already holds 20,000 dumps numbered from now on: the
    // clock-based start meets all of them.
    {
        const std::string base = tmpfs + "/taken";
        fs::create_directories(base);
        dorvex::fixtures::write_area(base, 1, dorvex::bench::make_bench_area(messages));
        std::vector<double> empty_dir, full_dir;
        for (int k = 0; k < ROUNDS; ++k) {
            const std::string dir = tmpfs + "/takenrun";
            fresh_copy(base, dir, true);
            empty_dir.push_back(run({dorvex3, "1", "out"}, dir).seconds);
            fs::remove_all(dir);
            fresh_copy(base, dir, true);
            const unsigned long now = static_cast<unsigned long>(time(nullptr));
            for (unsigned long n = 0; n < 20000; ++n) {
                char name[32];
                snprintf(name, sizeof name, "/out/%08lx.DMP", (now + n) & 0xFFFFFFFFul);
                fclose(fopen((dir + name).c_str(), "w"));
            }
            full_dir.push_back(run({dorvex3, "1", "out"}, dir).seconds);
            fs::remove_all(dir);
        }
        printf("into a directory of 20000 earlier dumps: %.3f s, into an empty one %.3f s (ratio %.2f, medians of %d; goal: "
               "no slower per message)\n",
               median(full_dir), median(empty_dir), median(full_dir) / median(empty_dir), ROUNDS);
        fs::remove_all(base);
    }

    // dorvex-info: list and areas on a large area against one read of its
    // header file, with peak memory as the area grows; the JSON Lines export
    // against dorvex3's export of the same area.
    const std::string info = bin + "/dorvex-info";
    auto info_base = [&](const std::string& dir, int n) {
        fs::create_directories(dir);
        dorvex::fixtures::write_area(dir, 1, dorvex::bench::make_bench_area(n));
        dorvex::fixtures::write_file(dir + "/confcfg4.dat", dorvex::fixtures::area_config(1, {"Netmail", "Bench"}));
    };
    const std::string big = tmpfs + "/info";
    info_base(big, 100000);
    for (const char* command : {"list", "areas"}) {
        std::vector<double> r;
        for (int k = 0; k < runs; ++k) {
            double cat = time_quiet({"/bin/cat", "00000001.hdr"}, big);
            std::vector<std::string> cmd = {info, command};
            if (std::string(command) == "list") cmd.push_back("1");
            r.push_back(time_quiet(cmd, big) / cat);
        }
        printf("dorvex-info %-6s 100000 messages: %.2f times one read of the header file (median of %d; goal <= 1.5)\n",
               command, median(r), runs);
    }
    for (int n : {10000, 100000}) {
        const std::string dir = tmpfs + "/infomem";
        info_base(dir, n);
        printf("peak resident memory of dorvex-info list, %6d messages: %ld KiB (goal: flat)\n", n,
               peak_of({info, "list", "1"}, dir));
        fs::remove_all(dir);
    }
    fs::remove_all(big);
    // A dorvex-info export of the area in base against dorvex3's export of
    // a fresh copy of it beside base, on the same file system, as the
    // median ratio of alternating runs; what the export leaves at made goes
    // after each.
    auto against_dorvex3 = [&](const std::string& base, const std::vector<std::string>& command, const std::string& made) {
        std::vector<double> r;
        for (int k = 0; k < runs; ++k) {
            const std::string dir = base + "-run";
            fresh_copy(base, dir, true);
            const double ours = time_quiet({dorvex3, "1", "out"}, dir);
            fs::remove_all(dir);
            r.push_back(time_quiet(command, base) / ours);
            if (!made.empty()) fs::remove_all(made);
        }
        return median(r);
    };
    const std::string mid = tmpfs + "/infoexport";
    info_base(mid, messages);
    printf("dorvex-info export --format jsonl, %d messages: %.2f times dorvex3's export (median of %d; goal <= 2)\n",
           messages, against_dorvex3(mid, {info, "export", "1", "--format", "jsonl"}, ""), runs);
    fs::remove_all(mid);
    // The Maildir export into a fresh folder, on the disk and the tmpfs.
    for (const std::string& place : {disk, tmpfs}) {
        const std::string base = place + "/infomaildir";
        info_base(base, messages);
        const double ratio =
            against_dorvex3(base, {info, "export", "1", "--format", "maildir", "-o", place + "/maildir"}, place + "/maildir");
        printf("dorvex-info export --format maildir, %d messages, %s: %.2f times dorvex3's export (median of %d; goal <= 1)\n",
               messages, place == disk ? "disk" : "tmpfs", ratio, runs);
        fs::remove_all(base);
    }
    if (mounted) umount2(tmpfs.c_str(), MNT_DETACH);
    return 0;
}

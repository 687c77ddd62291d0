// Export benchmark: dorvex3 with default options against the least file
// work the same result needs, delivered the same way in batches
// (export_limit, also with the journal's steps, and with each batch's data
// syncs issued from four threads at once), on a tmpfs and on the disk, as
// medians of runs in turns on fresh copies, with their spread; small areas
// on the disk alone and beside a second disk-heavy job, and where their
// time goes; long messages; peak resident memory; the conference lookup by
// name in a large confcfg4.dat; dorvex-info. Every figure is printed with
// its goal, and whether it is met.
// Usage: export_bench BIN_DIR WORK_DIR [MESSAGES [RUNS]]
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_area.h"

namespace fs = std::filesystem;

namespace {

struct Child {
    double seconds;
    std::string out;
    double user = 0;  // its user CPU time
};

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
    wait4(dorvex::bench::spawn(command, cwd, out, "/dev/null"), &status, 0, &usage);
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

using dorvex::bench::median;
using dorvex::bench::verdict;

// A median with the lowest and highest figure beside it.
std::string spread(const std::vector<double>& v, const char* format = "%.3f") {
    char m[32], lo[32], hi[32];
    snprintf(m, sizeof m, format, median(v));
    snprintf(lo, sizeof lo, format, *std::min_element(v.begin(), v.end()));
    snprintf(hi, sizeof hi, format, *std::max_element(v.begin(), v.end()));
    return std::string(m) + " (" + lo + " to " + hi + ")";
}

// Figure by figure, a[i] / b[i].
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
    return r;
}

// One program of a comparison: dorvex3 on a fresh copy of the area, or
// export_limit (with its extra arguments) on a fresh copy of the header
// file and the reference dumps; its wall times (the limit's own figure of
// its file work) and user CPU times.
struct Contender {
    std::string name;
    bool limit;
    std::vector<std::string> extra;
    std::vector<double> wall, user;
};

// Runs every contender once a round, in an order that turns by one from
// round to round, so that a drift of the machine weighs on all.
void run_rounds(const std::string& bin, const std::string& place, const std::string& base, const std::string& ref,
                std::vector<Contender>& cs, int rounds) {
    const std::string dir = place + "/run";
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < cs.size(); ++i) {
            Contender& c = cs[(i + static_cast<size_t>(r)) % cs.size()];
            fresh_copy(base, dir, !c.limit);
            if (c.limit) {
                std::vector<std::string> cmd = {bin + "/tools/bench/export_limit", dir + "/00000001.hdr", ref + "/out",
                                                dir + "/out"};
                cmd.insert(cmd.end(), c.extra.begin(), c.extra.end());
                Child ch = run(cmd, dir);
                c.wall.push_back(std::stod(ch.out));
                c.user.push_back(ch.user);
            } else {
                Child ch = run({bin + "/dorvex3", "1", "out"}, dir);
                c.wall.push_back(ch.seconds);
                c.user.push_back(ch.user);
            }
            fs::remove_all(dir);
        }
    }
}

// Writes the area as area 1 into place/name, and the dumps a run of
// dorvex3 makes of it, which the limit writes, into place/name-ref/out.
void prepare_area(const std::string& bin, const std::string& place, const std::string& name,
                  const dorvex::fixtures::Area& area) {
    const std::string base = place + "/" + name, ref = base + "-ref";
    fs::remove_all(base);
    fs::create_directories(base);
    dorvex::fixtures::write_area(base, 1, area);
    fresh_copy(base, ref, true);
    run({bin + "/dorvex3", "1", "out"}, ref);
}

// A second disk-heavy job: 1 MiB written and synced, again and again,
// until stopped.
struct DiskLoad {
    std::atomic<bool> stop{false};
    std::thread worker;
};

void start_disk_load(DiskLoad* load, const std::string& dir) {
    load->worker = std::thread([load, path = dir + "/.disk-load"] {
        std::vector<char> block(1 << 20, 'L');
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (off_t at = 0; fd >= 0 && !load->stop; at = (at + (1 << 20)) % (64 << 20)) {
            if (::pwrite(fd, block.data(), block.size(), at) < 0 || ::fdatasync(fd) != 0) break;
        }
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    });
}

void stop_disk_load(DiskLoad* load) {
    load->stop = true;
    load->worker.join();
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

    printf("area: %d messages, %d runs per program and place; figures are medians, the lowest and highest in brackets\n",
           messages, runs);
    for (const std::string& place : {tmpfs, disk}) {
        const char* name = place == disk ? "disk" : mounted ? "tmpfs" : "tmpfs (/dev/shm)";
        prepare_area(bin, place, "base", dorvex::bench::make_bench_area(messages));
        std::vector<Contender> cs = {{"dorvex3", false, {}, {}, {}},
                                     {"limit", true, {}, {}, {}},
                                     {"limit with journal", true, {"journal"}, {}, {}}};
        run_rounds(bin, place, place + "/base", place + "/base-ref", cs, runs);
        printf("%-17s dorvex3 %s s, limit %s s, limit with the journal's steps %s s\n", name, spread(cs[0].wall).c_str(),
               spread(cs[1].wall).c_str(), spread(cs[2].wall).c_str());
        const std::vector<double> r = ratios(cs[0].wall, cs[1].wall), rj = ratios(cs[0].wall, cs[2].wall);
        if (place != disk) {
            printf("%-17s dorvex3 / limit %s (goal <= 0.75: %s); / limit with journal %s\n", name, spread(r).c_str(),
                   verdict(median(r) <= 0.75), spread(rj).c_str());
            // The limit's whole process reads the dumps it writes: its user
            // time is the floor of what making them costs.
            const std::vector<double> u = ratios(cs[0].user, cs[1].user);
            printf("%-17s user CPU of the whole run: dorvex3 %s s, limit %s s; ratio %s (goal <= 1.5: %s)\n", name,
                   spread(cs[0].user).c_str(), spread(cs[1].user).c_str(), spread(u, "%.2f").c_str(),
                   verdict(median(u) <= 1.5));
        } else {
            printf("%-17s dorvex3 / limit %s; / limit with journal %s (goal <= 1.0: %s)\n", name, spread(r).c_str(),
                   spread(rj).c_str(), verdict(median(rj) <= 1.0));
        }
        fs::remove_all(place + "/base");
        fs::remove_all(place + "/base-ref");
    }

    // Small areas on the disk, alone and beside a second disk-heavy job:
    // dorvex3 against the limit with and without the journal's steps, and
    // the limit with each batch's data syncs issued from four threads at
    // once, which pays only where it is below the plain one both ways.
    for (int size : {2000, 10000}) {
        prepare_area(bin, disk, "small", dorvex::bench::make_bench_area(size));
        for (bool loaded : {false, true}) {
            DiskLoad load;
            if (loaded) start_disk_load(&load, disk);
            std::vector<Contender> cs = {{"dorvex3", false, {}, {}, {}},
                                         {"limit", true, {}, {}, {}},
                                         {"limit with journal", true, {"journal"}, {}, {}},
                                         {"limit with journal, 4 sync threads", true, {"journal", "threads=4"}, {}, {}}};
            run_rounds(bin, disk, disk + "/small", disk + "/small-ref", cs, runs);
            // A run of the area that finds nothing due: the fixed costs.
            std::vector<double> idle;
            if (!loaded && size == 2000) {
                for (int k = 0; k < runs; ++k) {
                    const std::string dir = disk + "/idle";
                    fresh_copy(disk + "/small", dir, true);
                    run({dorvex3, "1", "out"}, dir);
                    idle.push_back(run({dorvex3, "1", "out"}, dir).seconds);
                    fs::remove_all(dir);
                }
            }
            if (loaded) stop_disk_load(&load);
            const char* how = loaded ? "beside a disk-heavy job" : "alone";
            printf("disk, %5d messages, %s: dorvex3 %s s, limit %s s, with journal %s s, with journal and 4 sync threads %s s\n",
                   size, how, spread(cs[0].wall).c_str(), spread(cs[1].wall).c_str(), spread(cs[2].wall).c_str(),
                   spread(cs[3].wall).c_str());
            const std::vector<double> rj = ratios(cs[0].wall, cs[2].wall), rt = ratios(cs[3].wall, cs[2].wall);
            printf("disk, %5d messages, %s: dorvex3 / limit with journal %s%s; syncs from 4 threads / from one %s\n", size,
                   how, spread(rj).c_str(),
                   size == 2000 && !loaded ? (std::string(" (goal <= 1.0: ") + verdict(median(rj) <= 1.0) + ")").c_str()
                                           : "",
                   spread(rt).c_str());
            if (!idle.empty()) {
                const double gap = median(cs[0].wall) - median(cs[1].wall);
                const double journal = median(cs[2].wall) - median(cs[1].wall);
                printf("disk, %5d messages: dorvex3's %.1f ms over the limit: the journal's steps %.1f ms, a run that finds "
                       "nothing due %.1f ms, the rest %.1f ms\n",
                       size, gap * 1e3, journal * 1e3, median(idle) * 1e3, (gap - journal - median(idle)) * 1e3);
            }
        }
        fs::remove_all(disk + "/small");
        fs::remove_all(disk + "/small-ref");
    }

    // Long messages on the tmpfs: texts of about 64 KiB.
    {
        prepare_area(bin, tmpfs, "long", dorvex::bench::make_long_area(400));
        std::vector<Contender> cs = {{"dorvex3", false, {}, {}, {}}, {"limit", true, {}, {}, {}}};
        run_rounds(bin, tmpfs, tmpfs + "/long", tmpfs + "/long-ref", cs, runs);
        const std::vector<double> r = ratios(cs[0].wall, cs[1].wall);
        printf("long messages (400 of about 64 KiB), tmpfs: dorvex3 %s s, limit %s s; ratio %s (goal <= 1.2: %s)\n",
               spread(cs[0].wall).c_str(), spread(cs[1].wall).c_str(), spread(r).c_str(), verdict(median(r) <= 1.2));
        fs::remove_all(tmpfs + "/long");
        fs::remove_all(tmpfs + "/long-ref");
    }

    // Peak memory through the small wrapper; its own figure on /bin/true is
    // the floor that any program measured so shows.
    const std::string peak = bin + "/tools/bench/peak_rss";
    auto peak_of = [&](std::vector<std::string> command, const std::string& dir) {
        command.insert(command.begin(), peak);
        const std::string err = dir + "/../.bench-err";
        int status = 0;
        waitpid(dorvex::bench::spawn(command, dir, "/dev/null", err), &status, 0);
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
            t[i].push_back(1e6 * c.seconds / static_cast<double>(taken[i]));
            fs::remove_all(scale_run);
        }
    }
    for (int i = 0; i < 3; ++i) {
        const std::string base = tmpfs + "/scale" + std::to_string(i);
        fresh_copy(base, scale_run, true);
        long kib = peak_of({dorvex3, "1", "out"}, scale_run);
        per_message.push_back(median(t[i]));
        printf("scale %6d messages (%6ld taken): %s us per message, peak memory %ld KiB (goal < 4096: %s)\n", sizes[i],
               taken[i], spread(t[i], "%.2f").c_str(), kib, verdict(kib < 4096));
        fs::remove_all(scale_run);
        fs::remove_all(base);
    }
    const double varies = 100 * (*std::max_element(per_message.begin(), per_message.end()) /
                                     *std::min_element(per_message.begin(), per_message.end()) -
                                 1);
    printf("scale: per-message time varies by %.1f%% across the three (goal <= 10%%: %s)\n", varies, verdict(varies <= 10));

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
        const std::vector<double> r = ratios(full_dir, empty_dir);
        printf("into a directory of 20000 earlier dumps: %s s, into an empty one %s s; ratio %s (goal: no slower, 1.1 "
               "at most: %s)\n",
               spread(full_dir).c_str(), spread(empty_dir).c_str(), spread(r, "%.2f").c_str(), verdict(median(r) <= 1.1));
        fs::remove_all(base);
    }

    // The conference lookup by name in a large confcfg4.dat: a run on a
    // small area named by its conference, the last entry, against the same
    // run named by its number; the lookup reads the entries in turn, so its
    // cost per entry stays the same as the file grows.
    double per_entry[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const int entries = i ? 10000 : 1000;
        const std::string base = tmpfs + "/config";
        fs::remove_all(base);
        fs::create_directories(base);
        std::vector<std::string> names;
        for (int a = 0; a < entries; ++a) names.push_back("Conference " + std::to_string(a));
        dorvex::fixtures::write_file(base + "/confcfg4.dat",
                                     dorvex::fixtures::area_config(static_cast<uint32_t>(entries - 1), names));
        dorvex::fixtures::write_area(base, static_cast<uint32_t>(entries - 1), dorvex::bench::make_bench_area(20));
        std::vector<double> by_name, by_number;
        for (int k = 0; k < 2 * runs + 1; ++k) {
            const std::string dir = tmpfs + "/configrun";
            fs::remove_all(dir);
            fs::copy(base, dir);
            fs::create_directories(dir + "/out");
            const bool name_first = k % 2 == 0;
            for (int turn = 0; turn < 2; ++turn) {
                fs::remove_all(dir + "/out");
                fs::create_directories(dir + "/out");
                // -n -r: nothing is marked, so that both runs take the same messages.
                if (turn == 0 ? name_first : !name_first)
                    by_name.push_back(1e3 * time_quiet({dorvex3, "-n", "-r", names.back(), "out"}, dir));
                else
                    by_number.push_back(1e3 * time_quiet({dorvex3, "-n", "-r", std::to_string(entries - 1), "out"}, dir));
            }
            fs::remove_all(dir);
        }
        per_entry[i] = (median(by_name) - median(by_number)) * 1e-3 / entries;
        printf("confcfg4.dat of %5d entries: by name %s ms, by number %s ms; %.1f ns per entry%s\n", entries,
               spread(by_name, "%.2f").c_str(), spread(by_number, "%.2f").c_str(), per_entry[i] * 1e9,
               i ? (std::string(" (goal: linear, at most 1.5 times the 1000 entries' cost per entry: ") +
                    verdict(per_entry[1] <= 1.5 * std::max(per_entry[0], 0.0) || per_entry[1] <= 0) + ")")
                       .c_str()
                 : "");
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
        // A pair takes some 40 ms, so more of them steady the median on a
        // shared machine.
        for (int k = 0; k < 5 * runs; ++k) {
            double cat = time_quiet({"/bin/cat", "00000001.hdr"}, big);
            std::vector<std::string> cmd = {info, command};
            if (std::string(command) == "list") cmd.push_back("1");
            r.push_back(time_quiet(cmd, big) / cat);
        }
        printf("dorvex-info %-6s 100000 messages: %s times one read of the header file (goal <= 1.5: %s)\n", command,
               spread(r, "%.2f").c_str(), verdict(median(r) <= 1.5));
    }
    // dorvex-info areas over many small areas whose files have the names
    // of a base copied from DOS, in capitals, against the same base in
    // small letters.
    for (int areas : {3000, 10000}) {
        std::vector<double> took[2];
        for (int upper = 0; upper < 2; ++upper) {
            const std::string dir = tmpfs + "/manyareas";
            fs::remove_all(dir);
            fs::create_directories(dir);
            std::vector<std::string> names;
            const dorvex::fixtures::Area one = dorvex::bench::make_bench_area(1);
            for (int a = 0; a < areas; ++a) {
                names.push_back("Area " + std::to_string(a));
                char stem[16];
                snprintf(stem, sizeof stem, upper ? "%08X" : "%08x", static_cast<unsigned>(a));
                dorvex::fixtures::write_file(dir + "/" + stem + (upper ? ".HDR" : ".hdr"), one.hdr);
                dorvex::fixtures::write_file(dir + "/" + stem + (upper ? ".TXT" : ".txt"), one.txt);
            }
            dorvex::fixtures::write_file(dir + "/confcfg4.dat",
                                         dorvex::fixtures::area_config(static_cast<uint32_t>(areas - 1), names));
            for (int k = 0; k < runs; ++k) took[upper].push_back(time_quiet({info, "areas"}, dir));
            fs::remove_all(dir);
        }
        const double r = median(took[1]) / median(took[0]);
        printf("dorvex-info areas, %5d areas: names in capitals %s s, in small letters %s s; ratio %.2f (goal <= 2: %s)\n",
               areas, spread(took[1]).c_str(), spread(took[0]).c_str(), r, verdict(r <= 2));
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
    const double jsonl = against_dorvex3(mid, {info, "export", "1", "--format", "jsonl"}, "");
    printf("dorvex-info export --format jsonl, %d messages: %.2f times dorvex3's export (median of %d; goal <= 2: %s)\n",
           messages, jsonl, runs, verdict(jsonl <= 2));
    fs::remove_all(mid);
    // The Maildir export into a fresh folder, on the disk and the tmpfs.
    for (const std::string& place : {disk, tmpfs}) {
        const std::string base = place + "/infomaildir";
        info_base(base, messages);
        const double ratio =
            against_dorvex3(base, {info, "export", "1", "--format", "maildir", "-o", place + "/maildir"}, place + "/maildir");
        printf("dorvex-info export --format maildir, %d messages, %s: %.2f times dorvex3's export (median of %d; goal <= 1: "
               "%s)\n",
               messages, place == disk ? "disk" : "tmpfs", ratio, runs, verdict(ratio <= 1));
        fs::remove_all(base);
    }
    if (mounted) umount2(tmpfs.c_str(), MNT_DETACH);
    return 0;
}

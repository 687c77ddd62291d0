// dorvex-info serve benchmark: what a reader waits for, against the least
// the same bytes cost. OVER of a whole group of 100,000 articles and
// ARTICLE of 10,000 articles pipelined, each against the same bytes sent
// from a file through a loopback socket and read the same way; the first
// GROUP after start against one `dorvex-info list` of the area; the memory
// of idle connections and of the served messages beyond their overview.
// Every figure is printed with its goal, and whether it is met.
// Usage: serve_bench BIN_DIR WORK_DIR [RUNS]
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_area.h"

#ifdef SERVE_BENCH_TLS
#include <openssl/ssl.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr int MESSAGES = 100000;
constexpr int ARTICLES = 10000;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

using dorvex::bench::median;
using dorvex::bench::verdict;

[[noreturn]] void fail(const std::string& what) {
    fprintf(stderr, "serve_bench: %s\n", what.c_str());
    exit(1);
}

// A server started in a base's folder on a port the system chose, with
// a state folder of the bench's own.
struct Server {
    pid_t pid = -1;
    int port = 0;
    Server(const std::string& bin, const std::string& dir, const std::string& state,
           const std::vector<std::string>& extra = {}) {
        int p[2];
        if (pipe(p) != 0) fail("no pipe");
        std::vector<std::string> cmd = {bin + "/dorvex-info", "serve", "--listen", "127.0.0.1:0", "--state", state};
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        pid = dorvex::bench::spawn(cmd, dir, "/dev/null", "/dev/null", p[1]);
        close(p[1]);
        // "dorvex-info: serving N groups of DIR on 127.0.0.1:PORT"
        std::string line;
        char c;
        pollfd pfd{p[0], POLLIN, 0};
        while (poll(&pfd, 1, 600000) == 1 && read(p[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        close(p[0]);
        const size_t colon = line.rfind(':');
        if (colon == std::string::npos || line.find("serving") == std::string::npos) fail("no start line: " + line);
        port = std::atoi(line.c_str() + colon + 1);
    }
    ~Server() {
        kill(pid, SIGTERM);
        int st;
        waitpid(pid, &st, 0);
    }
    // A figure of /proc/PID/status in KiB ("VmRSS").
    long status_kib(const char* name) const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(f, line);)
            if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::string(name).size() + 1));
        return -1;
    }
};

int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("cannot connect");
    return fd;
}

void send_all(int fd, const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0) fail("send failed");
        at += static_cast<size_t>(n);
    }
}

// Reads until the text read ends with `end` `count` times over (each
// counted where it ends what was read so far, as a reader would look for
// it), appending to *got; how the reader of both sides reads.
void read_until(int fd, const std::string& end, size_t count, std::string* got) {
    static char buf[1 << 16];
    size_t seen = 0, from = got->size();
    while (seen < count) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) fail("connection closed early");
        got->append(buf, static_cast<size_t>(n));
        for (size_t at; (at = got->find(end, from)) != std::string::npos;) {
            ++seen;
            from = at + end.size();
        }
        if (got->size() > end.size()) from = std::max(from, got->size() - end.size() + 1);
    }
}

std::string greeting(int fd) {
    std::string g;
    read_until(fd, "\r\n", 1, &g);
    return g;
}

// The same bytes from a file through a loopback socket: a sender that
// hands the file to the socket (sendfile), a reader as the server's client
// reads.
double from_file(const std::string& path, const std::string& end, size_t count) {
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        fail("no loopback listener");
    std::thread sender([&] {
        const int c = accept(lfd, nullptr, nullptr);
        const int f = open(path.c_str(), O_RDONLY);
        off_t at = 0;
        while (sendfile(c, f, &at, 1 << 20) > 0) {
        }
        close(f);
        close(c);
    });
    const int fd = connect_to(ntohs(a.sin_port));
    std::string got;
    const double start = now();
    read_until(fd, end, count, &got);
    const double took = now() - start;
    close(fd);
    sender.join();
    close(lfd);
    return took;
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A reader in the group, greeted and answered.
int in_group(int port) {
    const int fd = connect_to(port);
    greeting(fd);
    send_all(fd, "GROUP dorvex.bench\r\n");
    std::string reply;
    read_until(fd, "\r\n", 1, &reply);
    return fd;
}

// The lowest and the highest of the figures.
std::pair<double, double> spread(const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return {*lo, *hi};
}

// The commands sent by a reader in the group, all at once from a thread
// of their own as a pipelining reader sends them, and their replies read
// to the count-th end of a data block, against the same bytes from a
// file. Each side runs once first, uncounted (the server's pages and the
// file's cache warm), then the rounds run both in turns, so that a change
// of the machine's load falls on both; the medians with their spread
// (lowest to highest) and their ratio, printed with the goal.
void compare(int port, const std::string& commands, size_t count, int rounds, const std::string& file, std::string* got,
             const std::string& what) {
    auto served_once = [&] {
        const int fd = in_group(port);
        got->clear();
        const double start = now();
        std::thread writer([&] { send_all(fd, commands); });
        read_until(fd, "\r\n.\r\n", count, got);
        const double took = now() - start;
        writer.join();
        close(fd);
        return took;
    };
    served_once();
    write_text(file, *got);
    from_file(file, "\r\n.\r\n", count);
    std::vector<double> served, sent;
    for (int k = 0; k < rounds; ++k) {
        served.push_back(served_once());
        sent.push_back(from_file(file, "\r\n.\r\n", count));
    }
    const double ratio = median(served) / median(sent);
    const auto [served_lo, served_hi] = spread(served);
    const auto [sent_lo, sent_hi] = spread(sent);
    printf("serve: %s (%zu bytes) %.3f s (%.3f-%.3f), from a file %.3f s (%.3f-%.3f), %d rounds in turns; ratio %.2f "
           "(goal <= 2: %s)\n",
           what.c_str(), got->size(), median(served), served_lo, served_hi, median(sent), sent_lo, sent_hi, rounds, ratio,
           verdict(ratio <= 2));
}

// Memory: 200 idle connections from one address, each opened by open_one,
// after one opened first, so that what the server sets up once is not
// counted; printed with the goal (what: "" or "TLS ").
template <class Open>
void idle_memory(const Server& quiet, const char* what, Open open_one) {
    open_one();
    const long before = quiet.status_kib("VmRSS:");
    for (int i = 0; i < 200; ++i) open_one();
    const long after = quiet.status_kib("VmRSS:");
    const double per = static_cast<double>(after - before) / 200;
    printf("serve: 200 idle %sconnections: %.1f KiB each (VmRSS %ld -> %ld KiB; goal <= 16: %s)\n", what, per, before,
           after, verdict(per <= 16));
}

// Memory: 200 idle connections from one address, each after its STARTTLS
// handshake and one command over TLS, to a server of the empty area, with
// a certificate made here; one such connection opened first, so that
// what TLS sets up once is not counted. Printed with the goal of the
// plain ones.
void idle_tls_memory(const std::string& bin, const std::string& empty, const std::string& work) {
#ifdef SERVE_BENCH_TLS
    const std::string cert = work + "/cert.pem", key = work + "/key.pem";
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" + key +
                             "' -out '" + cert + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) fail("cannot make a certificate with openssl");
    Server quiet(bin, empty, work + "/empty-state", {"--max-connections", "1000", "--tls-cert", cert, "--tls-key", key});
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) fail("no TLS client context");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    std::vector<std::pair<int, SSL*>> open;
    auto open_one = [&] {
        const int fd = connect_to(quiet.port);
        greeting(fd);
        send_all(fd, "STARTTLS\r\n");
        if (greeting(fd).rfind("382 ", 0) != 0) fail("STARTTLS refused");
        SSL* tls = SSL_new(ctx);
        if (!tls || SSL_set_fd(tls, fd) != 1 || SSL_connect(tls) != 1) fail("TLS handshake failed");
        // A reply over TLS: the server is through its side of the handshake.
        const char date[] = "DATE\r\n";
        if (SSL_write(tls, date, sizeof date - 1) != static_cast<int>(sizeof date - 1)) fail("TLS write failed");
        std::string reply;
        char c;
        while (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\r\n") != 0) {
            if (SSL_read(tls, &c, 1) != 1) fail("TLS read failed");
            reply.push_back(c);
        }
        open.emplace_back(fd, tls);
    };
    idle_memory(quiet, "TLS ", open_one);
    for (auto& [fd, tls] : open) {
        SSL_free(tls);
        close(fd);
    }
    SSL_CTX_free(ctx);
#else
    (void)bin;
    (void)empty;
    (void)work;
    printf("serve: idle TLS connections: not measured, this build has no TLS\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: serve_bench BIN_DIR WORK_DIR [RUNS]\n");
        return 2;
    }
    const std::string bin = fs::absolute(argv[1]).string(), work = fs::absolute(argv[2]).string() + "/serve";
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const std::string base = work + "/base", empty = work + "/empty";
    fs::remove_all(work);
    fs::create_directories(base);
    fs::create_directories(empty);
    dorvex::fixtures::write_area(base, 1, dorvex::bench::make_bench_area(MESSAGES));
    dorvex::fixtures::write_file(base + "/confcfg4.dat", dorvex::fixtures::area_config(1, {"Netmail", "Bench"}));
    dorvex::fixtures::write_area(empty, 1, dorvex::fixtures::Area{});
    dorvex::fixtures::write_file(empty + "/confcfg4.dat", dorvex::fixtures::area_config(1, {"Netmail", "Bench"}));

    // The first GROUP after start, against one `dorvex-info list` of the
    // area: with a fresh state (cold: the texts read), and with the state
    // a start before left (warm: a restart). The base was last written an
    // hour ago, as a BBS's area often was: a load of files written within
    // the last seconds is never kept.
    for (const char* file : {"/00000001.hdr", "/00000001.txt"}) {
        const timespec hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        if (utimensat(AT_FDCWD, (base + file).c_str(), hour_ago, 0) != 0) fail("cannot date " + base + file);
    }
    const std::string state = work + "/state", cold_state = work + "/cold-state";
    auto first_group = [&](const std::string& folder) {
        const double start = now();
        Server s(bin, base, folder);
        const int fd = in_group(s.port);
        const double took = now() - start;
        close(fd);
        return took;
    };
    first_group(state);  // the load the restarts find kept
    std::vector<double> cold, warm, list;
    for (int k = 0; k < runs; ++k) {
        const double start = now();
        const pid_t p = dorvex::bench::spawn({bin + "/dorvex-info", "list", "1"}, base, "/dev/null", "/dev/null");
        int st;
        waitpid(p, &st, 0);
        list.push_back(now() - start);
        fs::remove_all(cold_state);
        cold.push_back(first_group(cold_state));
        warm.push_back(first_group(state));
    }
    const double cold_ratio = median(cold) / median(list), warm_ratio = median(warm) / median(list);
    printf("serve: first GROUP of %d messages after start: cold (fresh state) %.3f s, ratio %.2f (goal <= 3: %s); "
           "warm (restart) %.3f s, ratio %.2f (goal <= 3: %s); dorvex-info list %.3f s\n",
           MESSAGES, median(cold), cold_ratio, verdict(cold_ratio <= 3), median(warm), warm_ratio,
           verdict(warm_ratio <= 3), median(list));

    Server s(bin, base, state, {"--max-connections", "1000"});
    // OVER of the whole group, against the same bytes from a file.
    std::string overview;
    // Three rounds to a run: a round of either row is short, and its
    // figures move with the machine's load.
    compare(s.port, "OVER 1-\r\n", 1, 3 * runs, work + "/over", &overview,
            "OVER of " + std::to_string(MESSAGES) + " articles");

    // The numbers served, and the overview the server keeps: each line's
    // fields but its number and its Xref.
    std::vector<std::string> numbers;
    size_t kept = 0;
    for (size_t at = overview.find("\r\n") + 2; at < overview.size();) {
        const size_t e = overview.find("\r\n", at);
        const std::string line = overview.substr(at, e - at);
        at = e + 2;
        if (line == ".") break;
        const size_t tab = line.find('\t'), xref = line.rfind("\tXref: ");
        numbers.push_back(line.substr(0, tab));
        kept += xref - tab - 1;
    }
    // ARTICLE of 10,000 articles, all sent before a reply is read.
    std::string articles, article_bytes;
    for (size_t i = 0; i < numbers.size() && i < static_cast<size_t>(ARTICLES); ++i)
        articles += "ARTICLE " + numbers[i] + "\r\n";
    compare(s.port, articles, ARTICLES, 3 * runs, work + "/articles", &article_bytes,
            "ARTICLE x " + std::to_string(ARTICLES) + " pipelined");

    // Memory: 200 idle connections from one address, to a server of an
    // empty area, so that no memory the base's load gave back serves them.
    {
        Server quiet(bin, empty, work + "/empty-state", {"--max-connections", "1000"});
        std::vector<int> idle;
        idle_memory(quiet, "", [&] {
            idle.push_back(connect_to(quiet.port));
            greeting(idle.back());
        });
        for (int fd : idle) close(fd);
    }
    // Memory: the server of the area against one of an empty area, beyond
    // the overview kept.
    {
        Server none(bin, empty, work + "/empty-state");
        const int fd = in_group(none.port);
        Server full(bin, base, state);
        const int fd2 = in_group(full.port);
        const long a = full.status_kib("VmRSS:"), b = none.status_kib("VmRSS:");
        const double per = (static_cast<double>(a - b) * 1024 - static_cast<double>(kept)) / static_cast<double>(numbers.size());
        printf("serve: %zu messages served: %.1f bytes each beyond the %zu bytes of overview kept (VmRSS %ld KiB, "
               "empty area %ld KiB; goal <= 40: %s)\n",
               numbers.size(), per, kept, a, b, verdict(per <= 40));
        close(fd);
        close(fd2);
    }
    idle_tls_memory(bin, empty, work);
    if (!std::getenv("SERVE_BENCH_KEEP")) fs::remove_all(work);
    return 0;
}

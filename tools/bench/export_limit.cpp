// The least work an export can do for the same result, delivered the way
// the exporter delivers it: for every batch of 64 selected messages, each
// message's final dump bytes (read into memory beforehand from a run's dump
// directory) written to a work file of its own in one write, started on its
// way to the disk where there is one; then every work file's data synced,
// the directory synced, each given its dump name by a rename that never
// replaces, the directory synced again, and then the 2-byte flag words
// written. What it leaves out is the exporter's own bookkeeping: reading
// and decoding the base, and (unless told "journal") the journal.
//
// With "journal", also the journal's steps: the journal made (its head in
// one synced write, the directory synced for its name); for every batch,
// after its data syncs and the directory sync, its entries in one synced
// write; at the end the header file synced, the journal closed and
// removed. With "threads=N", the data syncs of a batch are issued from N
// threads at once, each taking every N-th work file; every one of them has
// completed before the directory sync.
// Usage: export_limit AREA_HDR REFERENCE_DUMPS OUT_DIR [journal] [threads=N];
// prints the seconds the file work took.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/message_base.h"
#include "msgbase/header.h"

namespace {

std::vector<std::string> sorted_entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

constexpr size_t BATCH = 64;
// What the exporter's journal holds: a head, and per message an entry of
// its two names, sizes, checksums and marks.
constexpr size_t JOURNAL_HEAD = 64, JOURNAL_ENTRY = 112;

// fdatasync of fds[0..n) from `threads` threads, each taking every
// threads-th one; true when all succeeded. All have returned when it does.
bool sync_all(const int* fds, size_t n, unsigned threads) {
    if (threads <= 1) {
        for (size_t k = 0; k < n; ++k)
            if (::fdatasync(fds[k]) != 0) return false;
        return true;
    }
    std::vector<std::thread> pool;
    std::vector<char> ok(threads, 1);
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (size_t k = t; k < n; k += threads)
                if (::fdatasync(fds[k]) != 0) ok[t] = 0;
        });
    for (std::thread& th : pool) th.join();
    for (char c : ok)
        if (!c) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: export_limit AREA_HDR REFERENCE_DUMPS OUT_DIR [journal] [threads=N]\n");
        return 2;
    }
    using namespace dorvex;
    const std::string hdr_path = argv[1], ref_dir = argv[2], out_dir = argv[3];
    bool with_journal = false;
    unsigned threads = 1;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "journal") == 0)
            with_journal = true;
        else if (std::strncmp(argv[i], "threads=", 8) == 0)
            threads = static_cast<unsigned>(std::atoi(argv[i] + 8));
        else
            return 2;
    }
    fixtures::Bytes hdr = fixtures::read_file(hdr_path);
    std::vector<std::string> names = sorted_entries(ref_dir);
    std::vector<fixtures::Bytes> dumps;
    for (const std::string& n : names) dumps.push_back(fixtures::read_file(ref_dir + "/" + n));
    std::vector<size_t> selected;
    for (size_t r = 0; r + HEADER_SIZE <= hdr.size(); r += HEADER_SIZE) {
        uint16_t flags = load_u16le(hdr.data() + r + FLAGS_OFFSET);
        if (!(flags & (HDR_DELETED | HDR_EXPORTED))) selected.push_back(r);
    }
    if (selected.size() != dumps.size()) {
        std::fprintf(stderr, "export_limit: %zu selected messages, %zu reference dumps\n", selected.size(), dumps.size());
        return 3;
    }
    struct statfs fs {};
    const bool disk = !(::statfs(out_dir.c_str(), &fs) == 0 && (fs.f_type == 0x01021994 || fs.f_type == 0x858458f6));
    auto start = std::chrono::steady_clock::now();
    int hdr_fd = ::open(hdr_path.c_str(), O_RDWR);
    int dir_fd = ::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (hdr_fd < 0 || dir_fd < 0) return 3;
    int fds[BATCH];
    std::string work[BATCH];
    for (size_t k = 0; k < BATCH; ++k) work[k] = out_dir + "/.work-" + std::to_string(k) + ".tmp";
    const std::string journal_path = out_dir + "/.journal.jnl";
    int journal = -1;
    off_t journal_end = 0;
    std::vector<char> entries(BATCH * JOURNAL_ENTRY, 'j');
    if (with_journal) {
        journal = ::open(journal_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_DSYNC, 0666);
        if (journal < 0 || ::pwrite(journal, entries.data(), JOURNAL_HEAD, 0) != JOURNAL_HEAD || ::fsync(dir_fd) != 0)
            return 3;
        journal_end = JOURNAL_HEAD;
    }
    for (size_t first = 0; first < selected.size(); first += BATCH) {
        const size_t n = std::min(BATCH, selected.size() - first);
        for (size_t k = 0; k < n; ++k) {
            const fixtures::Bytes& d = dumps[first + k];
            fds[k] = ::open(work[k].c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fds[k] < 0 || ::write(fds[k], d.data(), d.size()) != static_cast<ssize_t>(d.size())) return 3;
            if (disk) ::sync_file_range(fds[k], 0, 0, SYNC_FILE_RANGE_WRITE);
        }
        if (!sync_all(fds, n, threads)) return 3;
        for (size_t k = 0; k < n; ++k)
            if (::close(fds[k]) != 0) return 3;
        if (::fsync(dir_fd) != 0) return 3;
        if (with_journal) {
            const auto size = static_cast<ssize_t>(n * JOURNAL_ENTRY);
            if (::pwrite(journal, entries.data(), static_cast<size_t>(size), journal_end) != size) return 3;
            journal_end += size;
        }
        for (size_t k = 0; k < n; ++k) {
            const std::string path = out_dir + "/" + names[first + k];
            if (::renameat2(AT_FDCWD, work[k].c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) return 3;
        }
        if (::fsync(dir_fd) != 0) return 3;
        for (size_t k = 0; k < n; ++k) {
            uint8_t* flags = hdr.data() + selected[first + k] + FLAGS_OFFSET;
            store_u16le(flags, static_cast<uint16_t>(load_u16le(flags) | 0x11));
            if (::pwrite(hdr_fd, flags, 2, static_cast<off_t>(selected[first + k] + FLAGS_OFFSET)) != 2) return 3;
        }
    }
    if (with_journal && (::fsync(hdr_fd) != 0 || ::close(journal) != 0 || ::unlink(journal_path.c_str()) != 0)) return 3;
    ::close(dir_fd);
    ::close(hdr_fd);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", took.count());
    return 0;
}

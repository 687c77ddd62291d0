// POSIX host: gives Linux the file semantics of the program's targets.
#include <dirent.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/host.h"
#include "platform/seams.h"

namespace dorvex {

namespace {

// A dump path with "\" as its separator, in the host's form. Trailing dots
// of the file name go, as the targets' file systems drop them: "NAME." is NAME.
std::string native_path(const char* path) {
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    size_t name = p.rfind('/') + 1;  // 0 when there is no directory part
    size_t end = p.size();
    while (end > name && p[end - 1] == '.') --end;
    if (end > name) p.resize(end);
    return p;
}

// The directory part of a native path: "." when it has none, "/" for the root.
std::string parent_dir(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

// Compares two names by their folded forms: below, equal or above 0.
int folded_compare(const char* a, const char* b) {
    for (;; ++a, ++b) {
        // The NUL ends the shorter name: it is below every folded byte.
        const unsigned char x = fold_ascii_case(static_cast<unsigned char>(*a));
        const unsigned char y = fold_ascii_case(static_cast<unsigned char>(*b));
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

// Orders names by their folded form, and those equal so in byte order, so
// that the first of a folded name in a sorted listing is the one to open.
bool folded_before(const std::string& a, const std::string& b) {
    const int c = folded_compare(a.c_str(), b.c_str());
    return c != 0 ? c < 0 : a < b;
}

// The one listing of the current directory that a holder of
// hold_base_listing looks names up in, and which directory it lists.
struct BaseListing {
    std::mutex lock;
    int holds = 0;
    bool made = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> names;  // sorted by folded_before
};

BaseListing& base_listing() {
    static BaseListing listing;
    return listing;
}

// The first entry of the current directory, in byte order, that equals
// name ignoring case, from the held listing (made now where there is none
// of this directory); false where none can be made.
bool listed_base_name(BaseListing* l, const char* name, std::string* found) {
    struct stat dir;
    if (::stat(".", &dir) != 0) return false;
    if (!l->made || l->dev != dir.st_dev || l->ino != dir.st_ino) {
        DIR* d = ::opendir(".");
        if (!d) return false;
        l->names.clear();
        while (dirent* e = ::readdir(d)) l->names.emplace_back(e->d_name);
        ::closedir(d);
        std::sort(l->names.begin(), l->names.end(), folded_before);
        l->made = true;
        l->dev = dir.st_dev;
        l->ino = dir.st_ino;
    }
    // Sorted by folded_before, the names are sorted by their folded forms
    // too: the first whose folded form is not below the name's is the first
    // in byte order of those that equal it ignoring case, where any does.
    auto at = std::lower_bound(l->names.begin(), l->names.end(), name,
                               [](const std::string& e, const char* n) { return folded_compare(e.c_str(), n) < 0; });
    *found = at != l->names.end() && folded_compare(at->c_str(), name) == 0 ? *at : std::string(name);
    return true;
}

// The names an open directory holds, but "." and ".."; it is closed. False
// when there is none, or it could not be read to its end.
bool read_names(DIR* d, std::vector<std::string>* names) {
    if (!d) return false;
    errno = 0;
    while (const struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
    const bool ok = errno == 0;
    ::closedir(d);
    return ok;
}

// The first of the names, in byte order, that equals name ignoring case;
// null where none does.
const std::string* first_folded_match(const std::vector<std::string>& names, const char* name) {
    const std::string* best = nullptr;
    for (const std::string& n : names)
        if (folded_compare(n.c_str(), name) == 0 && (!best || *best > n)) best = &n;
    return best;
}

// The name to open: the exact one when it exists, otherwise the first entry
// of the current directory, in byte order, that matches it ignoring case.
std::string resolve_base_name(const char* name) {
    struct stat st;
    if (::stat(name, &st) == 0 || errno != ENOENT) return name;
    {
        BaseListing& l = base_listing();
        std::lock_guard<std::mutex> hold(l.lock);
        std::string found;
        if (l.holds > 0 && listed_base_name(&l, name, &found)) return found;
    }
    // Of a listing cut short, the names it had.
    std::vector<std::string> names;
    if (DIR* d = ::opendir(".")) read_names(d, &names);
    const std::string* best = first_folded_match(names, name);
    return best ? *best : std::string(name);
}

// A file of the base as opened, without waiting: refused, with the reason
// in errno, where it is no regular file, or where it is to be updated and
// has no write bit.
HostFile keep_base_file(int fd, bool update) {
    if (fd < 0) return INVALID_HOST_FILE;
    struct stat st;
    int refused = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? NOT_A_REGULAR_FILE : 0;
    // No write bit at all is the read-only attribute, for every user.
    if (!refused && update && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) refused = EACCES;
    if (refused) {
        ::close(fd);
        errno = refused;
        return INVALID_HOST_FILE;
    }
    // Reads of a regular file never wait: the flag goes for what follows.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Writes all n bytes, at pos or (pos < 0) where the file stands.
bool write_all(int fd, const void* src, size_t n, int64_t pos) {
    const char* in = static_cast<const char*>(src);
    size_t done = 0;
    while (done < n) {
        ssize_t put = pos < 0 ? ::write(fd, in + done, n - done)
                              : ::pwrite(fd, in + done, n - done, static_cast<off_t>(pos) + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

unsigned keep_standard_streams_open() {
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        closed |= 1u << fd;
        // The lowest free number is fd itself: those below it are open by now.
        // Where there is no null device, the root directory read-only takes
        // the number: nothing can be written through it either.
        int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null < 0) null = ::open("/", O_RDONLY | O_DIRECTORY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    return closed;
}

bool current_directory_name(std::string* name) {
    char* real = ::realpath(".", nullptr);
    if (!real) return false;
    name->assign(real);
    std::free(real);
    return true;
}

bool host_translates_text() { return false; }

HostFile host_open_base(const char* name, bool update) {
    std::string real = resolve_base_name(name);
    // Without waiting: a FIFO is refused, not waited on for a writer.
    return keep_base_file(::open(real.c_str(), (update ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK), update);
}

HostFile host_create_exclusive(const char* path, CreateStatus* status) {
    std::string p = native_path(path);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        *status = errno == EEXIST ? CreateStatus::NAME_TAKEN : CreateStatus::FAILED;
        return INVALID_HOST_FILE;
    }
    *status = CreateStatus::CREATED;
    return fd;
}

size_t host_read_at(HostFile f, void* dst, size_t n, int64_t pos, int* error) {
    char* out = static_cast<char*>(dst);
    size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(static_cast<int>(f), out + done, n - done,
                              static_cast<off_t>(pos) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) *error = errno;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

bool host_append(HostFile f, const void* src, size_t n) { return write_all(static_cast<int>(f), src, n, -1); }

bool host_write_at(HostFile f, const void* src, size_t n, int64_t pos) {
    return write_all(static_cast<int>(f), src, n, pos);
}

bool host_sync(HostFile f) { return ::fdatasync(static_cast<int>(f)) == 0; }

// Opened with O_DSYNC: every write was synced as it was made.
bool host_sync_written(HostFile) { return true; }

void host_start_writeback(HostFile f) { ::sync_file_range(static_cast<int>(f), 0, 0, SYNC_FILE_RANGE_WRITE); }

bool writeback_pays(const char* path) {
    // A folder in memory (a tmpfs) has no disk to start writing to.
    constexpr long TMPFS = 0x01021994, RAMFS = static_cast<long>(0x858458f6);
    struct statfs fs {};
    return !(::statfs(parent_dir(native_path(path)).c_str(), &fs) == 0 && (fs.f_type == TMPFS || fs.f_type == RAMFS));
}

uint64_t monotonic_ms() {
#ifdef DORVEX_SEAMS
    if (platform_hooks().interval_clock) return platform_hooks().interval_clock();
#endif
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

bool host_sync_dir(HostFile f) { return ::fsync(static_cast<int>(f)) == 0; }

bool host_close(HostFile f) { return ::close(static_cast<int>(f)) == 0; }

bool host_close_dir(HostFile dir) { return host_close(dir); }

HostFile host_open_parent_dir(const char* path) {
    int fd = ::open(parent_dir(native_path(path)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? INVALID_HOST_FILE : fd;
}

bool remove_file(const char* path) { return ::unlink(native_path(path).c_str()) == 0; }

bool path_exists(const char* path) {
    struct stat st;
    return ::lstat(native_path(path).c_str(), &st) == 0;
}

bool host_list_dump_numbers(const char* candidate, size_t number_at, uint32_t from, std::vector<uint32_t>* numbers) {
    // The mapping keeps every character before the name's trailing dots.
    std::string p = native_path(candidate);
    if (p.rfind('/') + 1 != number_at || p.size() < number_at + 8) return false;  // npos + 1 is 0
    const std::string tail = p.substr(number_at + 8);
    DIR* d = ::opendir(parent_dir(p).c_str());
    if (!d) return false;
    numbers->clear();
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) break;
        const char* name = e->d_name;
        if (std::strlen(name) != 8 + tail.size() || std::memcmp(name + 8, tail.data(), tail.size()) != 0) continue;
        uint32_t n = 0;
        int k = 0;
        for (; k < 8; ++k) {
            const unsigned digit = hex_digit_value(name[k]);
            if (digit > 15) break;
            n = n << 4 | digit;
        }
        // Only the numbers the counter has still to reach can be met.
        if (k == 8 && n - from < 0x80000000u) numbers->push_back(n);
    }
    bool listed = errno == 0;
    ::closedir(d);
    return listed;
}

RenameStatus rename_noreplace(const char* from, const char* to) {
    std::string f = native_path(from), t = native_path(to);
    if (::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0) return RenameStatus::RENAMED;
    if (errno == EEXIST) return RenameStatus::NAME_TAKEN;
    if (errno != EINVAL && errno != ENOSYS) return RenameStatus::FAILED;
    // A file system without the flag: a new link never replaces either.
    // There a file with a second name was given it by the link of a run
    // cut before its unlink: it is named already, wherever a reader has
    // since moved that name, as a name taken is.
    struct stat st;
    if (::lstat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) return RenameStatus::NAME_TAKEN;
    if (::link(f.c_str(), t.c_str()) != 0) return errno == EEXIST ? RenameStatus::NAME_TAKEN : RenameStatus::FAILED;
    ::unlink(f.c_str());
    return RenameStatus::RENAMED;
}

namespace {

void identity_of(const struct stat& st, FileIdentity* id) {
    id->volume = static_cast<uint64_t>(st.st_dev);
    id->file = static_cast<uint64_t>(st.st_ino);
    id->size = static_cast<uint64_t>(st.st_size);
    id->links = static_cast<uint64_t>(st.st_nlink);
    id->modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

bool host_identity(HostFile f, FileIdentity* id) {
    struct stat st;
    if (::fstat(static_cast<int>(f), &st) != 0) return false;
    identity_of(st, id);
    return true;
}

bool path_identity(const char* path, FileIdentity* id) {
    struct stat st;
    if (::lstat(native_path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    identity_of(st, id);
    return true;
}

namespace {

// Opens a regular file at a dump path, never through a link.
HostFile open_regular(const char* path, int flags) {
    int fd = ::open(native_path(path).c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return INVALID_HOST_FILE;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return INVALID_HOST_FILE;
    }
    return fd;
}

}  // namespace

HostFile host_open_journal(const char* path, bool create) {
    return open_regular(path, O_RDWR | O_DSYNC | (create ? O_CREAT | O_EXCL : 0));
}

HostFile host_open_check(const char* path) { return open_regular(path, O_RDONLY); }

// The output directory. The rule that lets the deliverer's renames learn
// what the file system lacks while the walk reads on: by_link is only
// ever set, and atomic.
struct OutputDir {
    int fd;                            // O_PATH: searched, never read
    std::atomic<bool> by_link{false};  // RENAME_NOREPLACE was refused here
};

OutputDir* open_output_dir(const char* dir) {
    // The directory itself is the user's word: its own path may hold links.
    int fd = ::open(native_path(dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    OutputDir* o = new OutputDir{fd};
    return o;
}

void close_output_dir(OutputDir* dir) {
    if (!dir) return;
    ::close(dir->fd);
    delete dir;
}

bool names_by_link(const OutputDir* dir) { return dir && dir->by_link.load(); }

// This user's, and no one else may write it.
static bool only_this_user_writes(const struct stat& st) {
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool output_dir_is_private(const OutputDir* dir) {
    // The folder the descriptor holds, not whatever its name leads to now.
    struct stat st;
    return dir && ::fstat(dir->fd, &st) == 0 && S_ISDIR(st.st_mode) && only_this_user_writes(st);
}


namespace {

// The folder of its name's place (below) opened to be read.
bool read_names_at(int folder, std::vector<std::string>* names) {
    int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!d && fd >= 0) ::close(fd);
    return read_names(d, names);
}

// A name's place beneath the output directory: the folder that holds its
// last part, and that part. Names in the directory itself, a run's every
// name but those of an extension with folders, use the directory's own
// descriptor and cost no call; one that needs no change is used as it is.
struct Beneath {
    int dir = -1;
    bool own = false;  // dir was opened for this name
    const char* leaf = nullptr;  // the name itself, or room
    char room[NAME_MAX + 1];
    ~Beneath() {
        if (own) ::close(dir);
    }
};

// The folder part opened beneath the directory, never through a link:
// openat2 where the kernel has it, else one part after the other.
int open_folder_beneath(int top, char* folder) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, top, folder, &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    int at = top;
    for (char* part = folder; *part;) {
        char* next = std::strchr(part, '/');
        if (next) *next++ = '\0';
        else next = part + std::strlen(part);
        if (*part) {
            fd = std::strcmp(part, "..") == 0 ? -1 : ::openat(at, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (at != top) ::close(at);
            if (fd < 0) return -1;
            at = static_cast<int>(fd);
        }
        part = next;
    }
    return at == top ? ::fcntl(top, F_DUPFD_CLOEXEC, 0) : at;
}

bool resolve_beneath(const OutputDir* o, const char* name, Beneath* b) {
    if (!o) return false;
    const size_t n = std::strlen(name);
    if (n == 0 || n >= PATH_MAX || name[0] == '\\' || name[0] == '/') return false;
    // Made for every create, rename and removal.
    const char* leaf = name + last_part_start(name);
    // Trailing dots of the file name go, as on the targets: "NAME." is NAME.
    const size_t whole = static_cast<size_t>(name + n - leaf);
    size_t end = whole;
    while (end > 0 && leaf[end - 1] == '.') --end;
    if (end == 0) end = whole;
    const std::string_view last(leaf, end);
    if (end == 0 || end > NAME_MAX || last == "." || last == "..") return false;
    if (end == whole && leaf == name) {
        b->leaf = name;
    } else {
        std::memcpy(b->room, leaf, end);
        b->room[end] = '\0';
        b->leaf = b->room;
    }
    if (leaf == name) {
        b->dir = o->fd;
        return true;
    }
    // The folder part, each "\\" made "/".
    char path[PATH_MAX];
    const size_t folder = static_cast<size_t>(leaf - 1 - name);
    for (size_t i = 0; i < folder; ++i) path[i] = name[i] == '\\' ? '/' : name[i];
    path[folder] = '\0';
    b->dir = open_folder_beneath(o->fd, path);
    b->own = b->dir >= 0;
    return b->own;
}

}  // namespace

bool list_output_dir(OutputDir* dir, std::vector<std::string>* names) { return dir && read_names_at(dir->fd, names); }

bool list_in(OutputDir* dir, const char* folder, std::vector<std::string>* names) {
    // The folder as the last part of a name: resolve_beneath opens what
    // holds it, and it is then opened from there, never through a link.
    Beneath b;
    if (!resolve_beneath(dir, folder, &b)) return false;
    const int fd = ::openat(b.dir, b.leaf, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = read_names_at(fd, names);
    ::close(fd);
    return ok;
}

NamedFile host_open_named(const char* folder, const char* name, HostFile* f) {
    const std::string dir = native_path(folder);
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) {
        if (errno != ENOENT) return NamedFile::UNKNOWN;
        // The folder is gone: proven where the nearest one above it that
        // is there can be read.
        for (std::string up = parent_dir(dir);; up = parent_dir(up)) {
            const int u = ::open(up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (u >= 0) {
                ::close(u);
                return NamedFile::ABSENT;
            }
            if (errno != ENOENT || up == "/" || up == ".") return NamedFile::UNKNOWN;
        }
    }
    constexpr int HOW = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::openat(d, name, HOW);
    if (fd < 0 && errno == ENOENT) {
        // Not there exactly: the first name of the folder, in byte order,
        // that equals it ignoring case; none where the whole folder was read.
        std::vector<std::string> names;
        const bool listed = read_names_at(d, &names);
        const std::string* best = first_folded_match(names, name);
        if (!best) {
            ::close(d);
            return listed ? NamedFile::ABSENT : NamedFile::UNKNOWN;
        }
        fd = ::openat(d, best->c_str(), HOW);
    }
    ::close(d);
    const HostFile opened = keep_base_file(fd, false);
    if (opened == INVALID_HOST_FILE) return NamedFile::UNKNOWN;
    *f = opened;
    return NamedFile::OPENED;
}

HostFile host_create_in(OutputDir* dir, const char* name, CreateStatus* status) {
    Beneath b;
    *status = CreateStatus::FAILED;
    if (!resolve_beneath(dir, name, &b)) return INVALID_HOST_FILE;
    int fd = ::openat(b.dir, b.leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) *status = CreateStatus::NAME_TAKEN;
        return INVALID_HOST_FILE;
    }
    *status = CreateStatus::CREATED;
    return fd;
}

namespace {

// A regular file beneath the directory; O_NONBLOCK, so that a FIFO planted
// at the name cannot hold the run at its open.
int open_regular_in(OutputDir* dir, const char* name, int flags, struct stat* st, mode_t mode = 0644) {
    Beneath b;
    if (!resolve_beneath(dir, name, &b)) return -1;
    int fd = ::openat(b.dir, b.leaf, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

HostFile host_open_check_in(OutputDir* dir, const char* name) {
    struct stat st;
    int fd = open_regular_in(dir, name, O_RDONLY, &st);
    return fd < 0 ? INVALID_HOST_FILE : fd;
}

HostFile host_open_journal_in(OutputDir* dir, const char* name, bool create, unsigned mode) {
    struct stat st;
    // Made with mode's bits at most, never another's write bits: the umask
    // may take bits away, never add them.
    int fd = open_regular_in(dir, name, O_RDWR | O_DSYNC | (create ? O_CREAT | O_EXCL : 0), &st,
                             static_cast<mode_t>(mode & 0755));
    if (fd < 0) return INVALID_HOST_FILE;
    if (!create && !only_this_user_writes(st)) {
        ::close(fd);
        return INVALID_HOST_FILE;
    }
    return fd;
}

bool remove_in(OutputDir* dir, const char* name) {
    Beneath b;
    return resolve_beneath(dir, name, &b) && ::unlinkat(b.dir, b.leaf, 0) == 0;
}

bool exists_in(OutputDir* dir, const char* name) {
    Beneath b;
    struct stat st;
    return resolve_beneath(dir, name, &b) && ::fstatat(b.dir, b.leaf, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool identity_in(OutputDir* dir, const char* name, FileIdentity* id) {
    Beneath b;
    struct stat st;
    if (!resolve_beneath(dir, name, &b) || ::fstatat(b.dir, b.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    identity_of(st, id);
    return true;
}

RenameStatus rename_in(OutputDir* dir, const char* from, const char* to, bool by_link) {
    Beneath f, t;
    if (!resolve_beneath(dir, from, &f) || !resolve_beneath(dir, to, &t)) return RenameStatus::FAILED;
    if (!by_link) {
        if (::renameat2(f.dir, f.leaf, t.dir, t.leaf, RENAME_NOREPLACE) == 0) return RenameStatus::RENAMED;
        if (errno == EEXIST) return RenameStatus::NAME_TAKEN;
        if (errno == EINVAL || errno == ENOSYS) dir->by_link.store(true);
        return RenameStatus::FAILED;
    }
    // A new link never replaces either; it never follows a link at from.
    if (::linkat(f.dir, f.leaf, t.dir, t.leaf, 0) != 0)
        return errno == EEXIST ? RenameStatus::NAME_TAKEN : RenameStatus::FAILED;
    ::unlinkat(f.dir, f.leaf, 0);
    return RenameStatus::RENAMED;
}

bool host_truncate_to(HostFile f, int64_t size) {
    // The new length is the file's own data: fdatasync forces it out.
    return ::ftruncate(static_cast<int>(f), static_cast<off_t>(size)) == 0 && ::fdatasync(static_cast<int>(f)) == 0;
}

bool host_sync_names_of(const char* path) {
    int fd = ::open(native_path(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = ::syncfs(fd) == 0;
    return ::close(fd) == 0 && ok;
}

HostFile host_open_append(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    return fd < 0 ? INVALID_HOST_FILE : fd;
}

bool list_folder(const char* path, std::vector<std::string>* names) { return read_names(::opendir(path), names); }

HostFile host_create_new(const char* path, CreateStatus* status) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *status = errno == EEXIST ? CreateStatus::NAME_TAKEN : CreateStatus::FAILED;
        return INVALID_HOST_FILE;
    }
    *status = CreateStatus::CREATED;
    return fd;
}

namespace {

// The path with its links followed to the end: the folder made whole, and
// a link at the end read, also a link to a name where nothing is.
bool follow_links(std::string path, std::string* out) {
    for (int hops = 0; hops < 40; ++hops) {
        const std::string name = path.substr(path.rfind('/') + 1);  // npos + 1 is 0
        char* real = ::realpath(parent_dir(path).c_str(), nullptr);
        if (!real) return false;
        std::string whole = std::string(real) + (std::strcmp(real, "/") == 0 ? "" : "/") + name;
        std::free(real);
        char link[4096];
        const ssize_t n = ::readlink(whole.c_str(), link, sizeof link - 1);
        if (n < 0) {
            *out = whole;
            return true;
        }
        link[n] = '\0';
        path = link[0] == '/' ? std::string(link) : whole.substr(0, whole.rfind('/') + 1) + link;
    }
    errno = ELOOP;
    return false;
}

}  // namespace

bool resolve_output_path(const char* path, std::string* resolved, std::string* why) {
    if (follow_links(path, resolved)) return true;
    *why = std::strerror(errno);
    return false;
}

bool host_begin_target(const char* path, HostTarget* t, std::string* why) {
    t->target = path;
    struct stat st;
    t->existed = ::stat(t->target.c_str(), &st) == 0;
    if (t->existed && !S_ISREG(st.st_mode)) {
        // A FIFO, a terminal, /dev/stdout: written as it is.
        int fd = ::open(t->target.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) *why = std::strerror(errno);
        t->file = fd < 0 ? INVALID_HOST_FILE : fd;
        return fd >= 0;
    }
    t->mode = t->existed ? st.st_mode & 07777 : 0;
    const size_t slash = t->target.rfind('/');
    std::string temp = t->target.substr(0, slash + 1) + "." + t->target.substr(slash + 1) + ".dorvex-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    t->temp = temp;
    t->file = fd;
    return true;
}

bool host_commit_target(const char* temp, const char* target, bool existed, uint32_t mode) {
    if (!existed) {
        // A new file as any other the user makes: 0666 less the umask.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    return ::chmod(temp, static_cast<mode_t>(mode)) == 0 && ::rename(temp, target) == 0;
}

bool absolute_path(const char* path, std::string* whole) {
    if (path[0] == '/') {
        *whole = path;
        return true;
    }
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return false;
    *whole = std::string(cwd) + "/" + path;
    std::free(cwd);
    return true;
}

bool folder_holds(const char* folder, const char* path) {
    struct stat a, b;
    return ::stat(folder, &a) == 0 && ::stat(parent_dir(path).c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool base_file_exists(const char* name) {
    struct stat st;
    return ::stat(resolve_base_name(name).c_str(), &st) == 0;
}

void hold_base_listing() {
    BaseListing& l = base_listing();
    std::lock_guard<std::mutex> hold(l.lock);
    ++l.holds;
}

void release_base_listing() {
    BaseListing& l = base_listing();
    std::lock_guard<std::mutex> hold(l.lock);
    if (--l.holds > 0) return;
    l.made = false;
    std::vector<std::string>().swap(l.names);
}

bool make_folder(const char* path) {
    struct stat st;
    if (::mkdir(path, 0700) == 0) return true;
    // The reason is mkdir's; where a file holds the name, it is no folder.
    const int why = errno;
    if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return true;
    errno = why == EEXIST ? ENOTDIR : why;
    return false;
}


HostFile host_standard_output() { return 1; }

void write_standard_error(const char* bytes, size_t n) { write_all(2, bytes, n, -1); }

bool standard_error_is_terminal() { return ::isatty(2) == 1; }

bool set_file_time(const char* path, int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return ::utimensat(AT_FDCWD, native_path(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

void raise_open_file_limit(uint64_t wanted) {
    struct rlimit r {};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= wanted) return;
    r.rlim_cur = r.rlim_max == RLIM_INFINITY || r.rlim_max > wanted ? static_cast<rlim_t>(wanted) : r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
}

void give_back_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

namespace {

// A variable's value as a count: all digits, at most nine of them; -1
// where it is not one.
long env_count(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || std::strlen(v) > 9) return -1;
    long n = 0;
    for (const char* c = v; *c; ++c) {
        if (*c < '0' || *c > '9') return -1;
        n = n * 10 + (*c - '0');
    }
    return n;
}

}  // namespace

bool take_handed_sockets(std::vector<HandedSocket>* sockets, std::string* why) {
    // The first handed descriptor, as the service manager's protocol fixes it.
    constexpr int FIRST = 3;
    const long pid = env_count("LISTEN_PID"), count = env_count("LISTEN_FDS");
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // Variables meant for another process (a parent's, passed on) are not ours.
    if (pid != static_cast<long>(::getpid()) || count <= 0) return true;
    for (long i = 0; i < count; ++i) {
        const int fd = FIRST + static_cast<int>(i);
        int type = 0, listening = 0;
        socklen_t len = sizeof type;
        sockaddr_storage addr{};
        socklen_t alen = sizeof addr;
        const bool stream = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
        len = sizeof listening;
        const bool accepts = stream && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening;
        const bool inet = accepts && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) == 0 &&
                          (addr.ss_family == AF_INET || addr.ss_family == AF_INET6);
        if (!inet) {
            *why = "descriptor " + std::to_string(fd) + " of LISTEN_FDS is not a listening TCP socket";
            return false;
        }
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        sockets->push_back({fd, addr.ss_family == AF_INET6});
    }
    return true;
}

size_t read_standard_input(void* dst, size_t n) {
    for (;;) {
        const ssize_t got = ::read(0, dst, n);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return 0;
    }
}

bool change_directory(const char* dir) { return ::chdir(dir) == 0; }

LockStatus host_lock_byte(HostFile f, int64_t offset, bool wait) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = 1;
    // An open file description's own lock: it is the run's, not the process's.
    while (::fcntl(static_cast<int>(f), wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EACCES ? LockStatus::BUSY : LockStatus::FAILED;
    }
    return LockStatus::LOCKED;
}

struct LockFile {
    int fd;
    std::string path;
};

LockStatus take_lock_file(const char* path, bool wait, LockFile** lock) {
    *lock = nullptr;
    const std::string p = native_path(path);
    for (;;) {
        int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        struct stat held;
        if (fd < 0 || ::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            if (fd >= 0) ::close(fd);
            return LockStatus::FAILED;
        }
        const LockStatus status = host_lock_byte(fd, 0, wait);
        if (status != LockStatus::LOCKED) {
            ::close(fd);
            return status;
        }
        // A holder removes the file before it lets go: a lock on a file no
        // longer at the name guards nothing, and the name is tried again.
        struct stat named;
        if (::lstat(p.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            *lock = new LockFile{fd, p};
            return LockStatus::LOCKED;
        }
        ::close(fd);
    }
}

void release_lock_file(LockFile* lock) {
    if (!lock) return;
    // Removed while still held, so that nobody takes a lock on it after.
    ::unlink(lock->path.c_str());
    ::close(lock->fd);
    delete lock;
}

namespace {

constexpr int GUARDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile sig_atomic_t interrupts_held = 0;
volatile sig_atomic_t held_signal = 0;

void take_default_action(int sig) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void on_interrupt(int sig) {
    if (interrupts_held)
        held_signal = sig;
    else
        take_default_action(sig);
}

}  // namespace

void guard_interrupts() {
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : GUARDED_SIGNALS) sigaddset(&sa.sa_mask, sig);
    for (int sig : GUARDED_SIGNALS) {
        struct sigaction old {};
        // A signal the run was started to ignore (nohup) stays ignored.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &sa, nullptr);
    }
}

void hold_interrupts() {
    interrupts_held = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void release_interrupts() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    interrupts_held = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // One that came after this point has taken its action in the handler.
    if (int sig = held_signal) {
        held_signal = 0;
        take_default_action(sig);
    }
}

bool interrupt_pending() { return held_signal != 0; }

struct Worker {
    pthread_t id;
    void (*fn)(void*);
    void* arg;
};

namespace {

void* run_thread(void* t) {
    auto* thread = static_cast<Worker*>(t);
    thread->fn(thread->arg);
    return nullptr;
}

}  // namespace

Worker* start_worker(void (*fn)(void*), void* arg) {
    auto* t = new Worker{{}, fn, arg};
    // A new thread starts with its creator's signal mask: the interrupts
    // are kept from it, and the handler always runs on the program's own.
    sigset_t guarded, old;
    sigemptyset(&guarded);
    for (int sig : GUARDED_SIGNALS) sigaddset(&guarded, sig);
    ::pthread_sigmask(SIG_BLOCK, &guarded, &old);
    int started = ::pthread_create(&t->id, nullptr, run_thread, t);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (started != 0) {
        delete t;
        return nullptr;
    }
    return t;
}

void join_worker(Worker* t) {
    ::pthread_join(t->id, nullptr);
    delete t;
}

void pause_ms(uint32_t ms) {
#ifdef DORVEX_SEAMS
    if (platform_hooks().pause) return platform_hooks().pause(ms);
#endif
    timespec want{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&want, &want) != 0 && errno == EINTR) {
    }
}

void host_console_write(int which, const char* bytes, size_t n) { write_all(which, bytes, n, -1); }

}  // namespace dorvex

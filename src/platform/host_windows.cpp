// Windows host: the console's own semantics. The C runtime's text mode
// turns "\n" into CR LF, backslashes separate directories, names match
// regardless of case and the read-only attribute is native.
#include <fcntl.h>
#include <direct.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/seams.h"

namespace dorvex {

namespace {

// Writes all n bytes where the file stands.
bool write_all(int fd, const void* src, size_t n) {
    const char* in = static_cast<const char*>(src);
    while (n > 0) {
        unsigned chunk = n > 0x40000000u ? 0x40000000u : static_cast<unsigned>(n);
        int put = _write(fd, in, chunk);
        if (put <= 0) return false;
        in += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

unsigned keep_standard_streams_open() {
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        // -2: the descriptor has no stream behind it (no console).
        intptr_t h = _get_osfhandle(fd);
        if (h != -1 && h != -2) continue;
        closed |= 1u << fd;
        int null = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (null >= 0 && null != fd) {
            _dup2(null, fd);
            _close(null);
        }
    }
    return closed;
}

bool current_directory_name(std::string* name) {
    char buf[32768];
    DWORD n = GetFullPathNameA(".", sizeof buf, buf, nullptr);
    if (n == 0 || n >= sizeof buf) return false;
    // Names match regardless of case here: one directory, one spelling.
    for (DWORD i = 0; i < n; ++i)
        if (buf[i] >= 'a' && buf[i] <= 'z') buf[i] = static_cast<char>(buf[i] - 32);
    name->assign(buf, n);
    return true;
}

bool host_translates_text() { return true; }

HostFile host_open_base(const char* name, bool update) {
    DWORD attrs = GetFileAttributesA(name);
    // The reasons failure_reason names, as the C runtime's own open gives them.
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) || (update && (attrs & FILE_ATTRIBUTE_READONLY))) {
        const DWORD e = GetLastError();
        errno = attrs != INVALID_FILE_ATTRIBUTES ? (attrs & FILE_ATTRIBUTE_DIRECTORY ? EISDIR : EACCES)
                : e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? ENOENT
                : EACCES;
        return INVALID_HOST_FILE;
    }
    int fd;
    if (update) {
        fd = _open(name, _O_RDWR | _O_BINARY | _O_NOINHERIT);
    } else {
        // A reader lets others delete and rename the file while it is open,
        // so that a pack can put a new one in its place: dorvex-info serve
        // reads the base while the BBS writes it.
        HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            errno = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
            return INVALID_HOST_FILE;
        }
        fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
        if (fd < 0) {
            CloseHandle(h);
            return INVALID_HOST_FILE;
        }
    }
    if (fd < 0) return INVALID_HOST_FILE;
    // Only a disk file is a file of the base: not a device nor a pipe.
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) != FILE_TYPE_DISK) {
        _close(fd);
        errno = NOT_A_REGULAR_FILE;
        return INVALID_HOST_FILE;
    }
    return fd;
}

HostFile host_create_exclusive(const char* path, CreateStatus* status) {
    int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        // A directory of that name takes the name too, whatever the error says.
        bool taken = errno == EEXIST || GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
        *status = taken ? CreateStatus::NAME_TAKEN : CreateStatus::FAILED;
        return INVALID_HOST_FILE;
    }
    *status = CreateStatus::CREATED;
    return fd;
}

bool host_append(HostFile f, const void* src, size_t n) { return write_all(static_cast<int>(f), src, n); }

namespace {

HANDLE handle_of(HostFile f) { return reinterpret_cast<HANDLE>(_get_osfhandle(static_cast<int>(f))); }

// Where a read or write of the system's own takes place: the position goes
// with the call, so that two threads may use one file at once.
OVERLAPPED at_position(int64_t pos) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(pos));
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(pos) >> 32);
    return at;
}

}  // namespace

size_t host_read_at(HostFile f, void* dst, size_t n, int64_t pos, int* error) {
    HANDLE h = handle_of(f);
    char* out = static_cast<char*>(dst);
    size_t done = 0;
    while (done < n) {
        DWORD want = n - done > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n - done);
        OVERLAPPED at = at_position(pos + static_cast<int64_t>(done));
        DWORD got = 0;
        if (!ReadFile(h, out + done, want, &got, &at)) {
            // A read from the end of the file on is refused so; any other
            // refusal is an error.
            if (GetLastError() != ERROR_HANDLE_EOF) *error = EIO;
            break;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

bool host_write_at(HostFile f, const void* src, size_t n, int64_t pos) {
    HANDLE h = handle_of(f);
    const char* in = static_cast<const char*>(src);
    size_t done = 0;
    while (done < n) {
        DWORD want = n - done > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n - done);
        OVERLAPPED at = at_position(pos + static_cast<int64_t>(done));
        DWORD put = 0;
        if (!WriteFile(h, in + done, want, &put, &at) || put == 0) return false;
        done += put;
    }
    return true;
}

bool host_sync(HostFile f) { return _commit(static_cast<int>(f)) == 0; }

bool host_sync_written(HostFile f) { return host_sync(f); }

void host_start_writeback(HostFile) {}

bool writeback_pays(const char*) { return true; }

uint64_t monotonic_ms() {
#ifdef DORVEX_SEAMS
    if (platform_hooks().interval_clock) return platform_hooks().interval_clock();
#endif
    return GetTickCount64();
}

bool host_close(HostFile f) { return _close(static_cast<int>(f)) == 0; }

// NTFS journals a new file's name with its metadata, which the file's own
// commit forces out; there is no directory to sync besides.
HostFile host_open_parent_dir(const char*) { return 0; }

bool host_sync_dir(HostFile) { return true; }

bool host_close_dir(HostFile) { return true; }

bool remove_file(const char* path) { return _unlink(path) == 0; }

bool path_exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

// Names here match regardless of case and through their short forms: each
// candidate is tested by itself.
bool host_list_dump_numbers(const char*, size_t, uint32_t, std::vector<uint32_t>*) { return false; }

RenameStatus rename_noreplace(const char* from, const char* to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing name is never replaced.
    if (MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH)) return RenameStatus::RENAMED;
    DWORD e = GetLastError();
    bool taken = e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS || path_exists(to);
    return taken ? RenameStatus::NAME_TAKEN : RenameStatus::FAILED;
}

namespace {

bool identity_of(HANDLE h, FileIdentity* id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return false;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    id->volume = info.dwVolumeSerialNumber;
    id->file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    id->links = info.nNumberOfLinks;
    // 100-nanosecond steps since 1601; 11644473600 seconds before 1970.
    const int64_t written = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                                 info.ftLastWriteTime.dwLowDateTime);
    id->modified_ns = (written - 116444736000000000) * 100;
    return true;
}

}  // namespace

bool host_identity(HostFile f, FileIdentity* id) { return identity_of(handle_of(f), id); }

bool path_identity(const char* path, FileIdentity* id) {
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = identity_of(h, id);
    CloseHandle(h);
    return ok;
}

HostFile host_open_journal(const char* path, bool create) {
    int flags = _O_RDWR | _O_BINARY | _O_NOINHERIT | (create ? _O_CREAT | _O_EXCL : 0);
    int fd = _open(path, flags, _S_IREAD | _S_IWRITE);
    return fd < 0 ? INVALID_HOST_FILE : fd;
}

HostFile host_open_check(const char* path) {
    DWORD attrs = GetFileAttributesA(path);
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return INVALID_HOST_FILE;
    int fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    return fd < 0 ? INVALID_HOST_FILE : fd;
}

// The output directory, and names beneath it. Renames never replace here,
// so by_link stays false.
struct OutputDir {
    std::string path;
    std::atomic<bool> by_link{false};
};

OutputDir* open_output_dir(const char* dir) {
    const DWORD attrs = GetFileAttributesA(dir);
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
    OutputDir* o = new OutputDir;
    o->path = dir;
    return o;
}

void close_output_dir(OutputDir* dir) { delete dir; }

bool names_by_link(const OutputDir* dir) { return dir && dir->by_link.load(); }

// Windows keeps no owner and mode bits of this kind: who may change a
// folder is its access list, which a user's own profile keeps to that
// user. Nothing is checked.
bool output_dir_is_private(const OutputDir* dir) { return dir != nullptr; }

bool list_output_dir(OutputDir* dir, std::vector<std::string>* names) { return dir && list_folder(dir->path.c_str(), names); }

namespace {

// Whether a folder is one, and no reparse point (a junction, a link): its
// handle opened on the point itself tells.
bool plain_folder(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                    !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    CloseHandle(h);
    return ok;
}

// The whole path of a name beneath the directory: no drive, no root, no
// "..", and no reparse point among its folders.
bool resolve_beneath(const OutputDir* o, const char* name, std::string* whole) {
    if (!o || !name[0] || name[0] == '\\' || name[0] == '/' || std::strchr(name, ':')) return false;
    *whole = o->path;
    const char* part = name;
    for (;;) {
        const char* end = part + std::strcspn(part, "\\/");
        const std::string piece(part, static_cast<size_t>(end - part));
        if (piece == "..") return false;
        *whole += "\\" + piece;
        if (!*end) return piece != "." && !piece.empty();
        if (!plain_folder(*whole)) return false;
        part = end + 1;
    }
}

}  // namespace

bool list_in(OutputDir* dir, const char* folder, std::vector<std::string>* names) {
    std::string p;
    return resolve_beneath(dir, folder, &p) && plain_folder(p) && list_folder(p.c_str(), names);
}

NamedFile host_open_named(const char* folder, const char* name, HostFile* f) {
    const std::string path = std::string(folder) + "\\" + name;
    const DWORD attrs = GetFileAttributesA(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD why = GetLastError();
        if (why != ERROR_FILE_NOT_FOUND && why != ERROR_PATH_NOT_FOUND) return NamedFile::UNKNOWN;
        // Proven gone where the nearest folder of the path that is there
        // can be listed; a drive not there proves nothing.
        std::string up = folder;
        for (;;) {
            const DWORD a = GetFileAttributesA(up.c_str());
            if (a != INVALID_FILE_ATTRIBUTES) {
                std::vector<std::string> names;
                return (a & FILE_ATTRIBUTE_DIRECTORY) && list_folder(up.c_str(), &names) ? NamedFile::ABSENT
                                                                                          : NamedFile::UNKNOWN;
            }
            const DWORD e = GetLastError();
            const size_t cut = up.find_last_of("\\/");
            // Up to the root of the drive, and no further.
            if ((e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) || cut == std::string::npos || up.size() <= 3)
                return NamedFile::UNKNOWN;
            up.resize(cut < 3 ? 3 : cut);
        }
    }
    if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return NamedFile::UNKNOWN;
    const HostFile opened = host_open_base(path.c_str(), false);
    if (opened == INVALID_HOST_FILE) return NamedFile::UNKNOWN;
    *f = opened;
    return NamedFile::OPENED;
}

HostFile host_create_in(OutputDir* dir, const char* name, CreateStatus* status) {
    std::string p;
    *status = CreateStatus::FAILED;
    return resolve_beneath(dir, name, &p) ? host_create_exclusive(p.c_str(), status) : INVALID_HOST_FILE;
}

HostFile host_open_check_in(OutputDir* dir, const char* name) {
    std::string p;
    return resolve_beneath(dir, name, &p) ? host_open_check(p.c_str()) : INVALID_HOST_FILE;
}

HostFile host_open_journal_in(OutputDir* dir, const char* name, bool create, unsigned) {
    std::string p;
    if (!resolve_beneath(dir, name, &p)) return INVALID_HOST_FILE;
    if (!create) {
        const DWORD attrs = GetFileAttributesA(p.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            return INVALID_HOST_FILE;
    }
    return host_open_journal(p.c_str(), create);
}

bool remove_in(OutputDir* dir, const char* name) {
    std::string p;
    return resolve_beneath(dir, name, &p) && remove_file(p.c_str());
}

bool exists_in(OutputDir* dir, const char* name) {
    std::string p;
    return resolve_beneath(dir, name, &p) && path_exists(p.c_str());
}

bool identity_in(OutputDir* dir, const char* name, FileIdentity* id) {
    std::string p;
    return resolve_beneath(dir, name, &p) && path_identity(p.c_str(), id);
}

RenameStatus rename_in(OutputDir* dir, const char* from, const char* to, bool) {
    std::string f, t;
    if (!resolve_beneath(dir, from, &f) || !resolve_beneath(dir, to, &t)) return RenameStatus::FAILED;
    return rename_noreplace(f.c_str(), t.c_str());
}

bool host_truncate_to(HostFile f, int64_t size) {
    return _chsize_s(static_cast<int>(f), size) == 0 && _commit(static_cast<int>(f)) == 0;
}

// Renames are written through; there is nothing more to force out.
bool host_sync_names_of(const char*) { return true; }

HostFile host_open_append(const char* path) {
    int fd = _open(path, _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    return fd < 0 ? INVALID_HOST_FILE : fd;
}

HostFile host_create_new(const char* path, CreateStatus* status) {
    int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        *status = errno == EEXIST ? CreateStatus::NAME_TAKEN : CreateStatus::FAILED;
        return INVALID_HOST_FILE;
    }
    *status = CreateStatus::CREATED;
    return fd;
}

bool resolve_output_path(const char* path, std::string* resolved, std::string* why) {
    if (absolute_path(path, resolved)) return true;
    *why = std::strerror(errno);
    return false;
}

bool host_begin_target(const char* path, HostTarget* t, std::string* why) {
    t->target = path;
    const DWORD attrs = GetFileAttributesA(t->target.c_str());
    t->existed = attrs != INVALID_FILE_ATTRIBUTES;
    if (t->existed && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        *why = "Is a directory";
        return false;
    }
    // A device (NUL, CON) is written as it is; a file beside its target.
    bool device = false;
    if (t->existed) {
        HANDLE h = CreateFileA(t->target.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        device = h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_DISK;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    if (device) {
        int fd = _open(t->target.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
        if (fd < 0) *why = std::strerror(errno);
        t->file = fd < 0 ? INVALID_HOST_FILE : fd;
        return fd >= 0;
    }
    const size_t slash = t->target.find_last_of("\\/");
    for (unsigned n = 0; n < 1000; ++n) {
        char tail[32];
        std::snprintf(tail, sizeof tail, ".dorvex-%lu-%u", static_cast<unsigned long>(GetCurrentProcessId()), n);
        std::string temp = t->target.substr(0, slash + 1) + "." + t->target.substr(slash + 1) + tail;
        int fd = _open(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            t->temp = temp;
            t->file = fd;
            return true;
        }
        if (errno != EEXIST) break;
    }
    *why = std::strerror(errno);
    return false;
}

bool host_commit_target(const char* temp, const char* target, bool, uint32_t) {
    return MoveFileExA(temp, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool absolute_path(const char* path, std::string* whole) {
    char buf[MAX_PATH * 4];
    if (!_fullpath(buf, path, sizeof buf)) return false;
    *whole = buf;
    return true;
}

bool folder_holds(const char* folder, const char* path) {
    std::string p;
    if (!absolute_path(path, &p)) return false;
    const size_t slash = p.find_last_of("\\/");
    const std::string holder = slash == std::string::npos ? "." : p.substr(0, slash == 2 ? 3 : slash);
    std::string a;
    if (!absolute_path(folder, &a)) return false;
    while (a.size() > 3 && (a.back() == '\\' || a.back() == '/')) a.pop_back();
    return _stricmp(a.c_str(), holder.c_str()) == 0;
}

bool list_folder(const char* path, std::vector<std::string>* names) {
    WIN32_FIND_DATAA f;
    HANDLE h = FindFirstFileA((std::string(path) + "\\*").c_str(), &f);
    if (h == INVALID_HANDLE_VALUE) return false;
    do {
        if (std::strcmp(f.cFileName, ".") != 0 && std::strcmp(f.cFileName, "..") != 0) names->push_back(f.cFileName);
    } while (FindNextFileA(h, &f));
    const bool ok = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(h);
    return ok;
}

bool base_file_exists(const char* name) { return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES; }

// Names match regardless of case here without a listing: nothing to keep.
void hold_base_listing() {}
void release_base_listing() {}

bool make_folder(const char* path) {
    const DWORD attrs = GetFileAttributesA(path);
    return _mkdir(path) == 0 || (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY));
}

// The companion program writes LF line ends, as given.
HostFile host_standard_output() {
    _setmode(1, _O_BINARY);
    return 1;
}

void write_standard_error(const char* bytes, size_t n) {
    int was = _setmode(2, _O_BINARY);
    write_all(2, bytes, n);
    if (was != -1) _setmode(2, was);
}

bool standard_error_is_terminal() { return _isatty(2) != 0; }

bool set_file_time(const char* path, int64_t seconds) {
    HANDLE h = CreateFileA(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // 100-nanosecond steps since 1601.
    const uint64_t t = (static_cast<uint64_t>(seconds) + 11644473600u) * 10000000u;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(t);
    ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
    const bool ok = SetFileTime(h, nullptr, &ft, &ft) != 0;
    CloseHandle(h);
    return ok;
}

// Windows has no such limit on sockets and files.
void raise_open_file_limit(uint64_t) {}

void give_back_free_memory() {}

// No service manager here hands sockets over.
bool take_handed_sockets(std::vector<HandedSocket>*, std::string*) { return true; }

size_t read_standard_input(void* dst, size_t n) {
    _setmode(0, _O_BINARY);
    const int got = _read(0, dst, static_cast<unsigned>(n > 1 << 20 ? 1 << 20 : n));
    return got > 0 ? static_cast<size_t>(got) : 0;
}

bool change_directory(const char* dir) { return _chdir(dir) == 0; }

LockStatus host_lock_byte(HostFile f, int64_t offset, bool wait) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD how = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (LockFileEx(handle_of(f), how, 0, 1, 0, &at)) return LockStatus::LOCKED;
    DWORD e = GetLastError();
    return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? LockStatus::BUSY : LockStatus::FAILED;
}

struct LockFile {
    int fd;
};

LockStatus take_lock_file(const char* path, bool wait, LockFile** lock) {
    *lock = nullptr;
    for (;;) {
        // Everyone opens it to be deleted once the last handle is closed, so
        // it lives exactly as long as somebody holds it or waits for it.
        HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            // Refused while a file that is going still has the name: its last
            // holder is at work, so this is a wait like any other.
            DWORD e = GetLastError();
            if (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) return LockStatus::FAILED;
            if (!wait) return LockStatus::BUSY;
            Sleep(50);
            continue;
        }
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR);
        if (fd < 0) {
            CloseHandle(h);
            return LockStatus::FAILED;
        }
        const LockStatus status = host_lock_byte(fd, 0, wait);
        if (status == LockStatus::LOCKED)
            *lock = new LockFile{fd};
        else
            _close(fd);
        return status;
    }
}

// The file goes with the last handle to it.
void release_lock_file(LockFile* lock) {
    if (!lock) return;
    _close(lock->fd);
    delete lock;
}

namespace {

// 0: interrupts take effect; 1: held; 2: held, and one came.
std::atomic<int> interrupt_state{0};

BOOL WINAPI on_console_interrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    int held = 1;
    if (interrupt_state.compare_exchange_strong(held, 2) || held == 2) return TRUE;
    return FALSE;  // the default action: the program ends
}

}  // namespace

void guard_interrupts() { SetConsoleCtrlHandler(on_console_interrupt, TRUE); }

void hold_interrupts() { interrupt_state.store(1); }

void release_interrupts() {
    if (interrupt_state.exchange(0) == 2) ExitProcess(STATUS_CONTROL_C_EXIT);
}

bool interrupt_pending() { return interrupt_state.load() == 2; }

// The console's interrupts come on a thread of the system's own: no thread
// of the program's needs keeping from them.
struct Worker {
    HANDLE handle;
    void (*fn)(void*);
    void* arg;
};

namespace {

DWORD WINAPI run_thread(LPVOID t) {
    auto* thread = static_cast<Worker*>(t);
    thread->fn(thread->arg);
    return 0;
}

}  // namespace

Worker* start_worker(void (*fn)(void*), void* arg) {
    auto* t = new Worker{nullptr, fn, arg};
    t->handle = CreateThread(nullptr, 0, run_thread, t, 0, nullptr);
    if (!t->handle) {
        delete t;
        return nullptr;
    }
    return t;
}

void join_worker(Worker* t) {
    WaitForSingleObject(t->handle, INFINITE);
    CloseHandle(t->handle);
    delete t;
}

void pause_ms(uint32_t ms) {
#ifdef DORVEX_SEAMS
    if (platform_hooks().pause) return platform_hooks().pause(ms);
#endif
    Sleep(ms);
}

void host_console_write(int which, const char* bytes, size_t n) { write_all(which, bytes, n); }

}  // namespace dorvex

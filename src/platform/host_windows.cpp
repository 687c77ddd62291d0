// Windows host: the console's own semantics. The C runtime's text mode
// turns "\n" into CR LF, backslashes separate directories, names match
// regardless of case and the read-only attribute is native.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <ctime>

#include "platform/host.h"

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

bool host_translates_text() { return true; }

HostFile host_open_base(const char* name, bool update) {
    DWORD attrs = GetFileAttributesA(name);
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return INVALID_HOST_FILE;
    if (update && (attrs & FILE_ATTRIBUTE_READONLY)) return INVALID_HOST_FILE;
    int fd = _open(name, (update ? _O_RDWR : _O_RDONLY) | _O_BINARY | _O_NOINHERIT);
    return fd < 0 ? INVALID_HOST_FILE : fd;
}

HostFile host_create_exclusive(const char* dump_path, CreateStatus* status) {
    int fd = _open(dump_path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        // A directory of that name takes the name too, whatever the error says.
        bool taken = errno == EEXIST || GetFileAttributesA(dump_path) != INVALID_FILE_ATTRIBUTES;
        *status = taken ? CreateStatus::NAME_TAKEN : CreateStatus::FAILED;
        return INVALID_HOST_FILE;
    }
    *status = CreateStatus::CREATED;
    return fd;
}

bool host_append(HostFile f, const void* src, size_t n) { return write_all(static_cast<int>(f), src, n); }

size_t host_read_at(HostFile f, void* dst, size_t n, int64_t pos) {
    int fd = static_cast<int>(f);
    if (_lseeki64(fd, pos, SEEK_SET) < 0) return 0;
    char* out = static_cast<char*>(dst);
    size_t done = 0;
    while (done < n) {
        size_t want = n - done > 0x40000000u ? 0x40000000u : n - done;
        int got = _read(fd, out + done, static_cast<unsigned>(want));
        if (got <= 0) break;  // end of file, or an error taken as one
        done += static_cast<size_t>(got);
    }
    return done;
}

bool host_write_at(HostFile f, const void* src, size_t n, int64_t pos) {
    int fd = static_cast<int>(f);
    return _lseeki64(fd, pos, SEEK_SET) >= 0 && write_all(fd, src, n);
}

bool host_sync(HostFile f) { return _commit(static_cast<int>(f)) == 0; }

bool host_close(HostFile f) { return _close(static_cast<int>(f)) == 0; }

// NTFS journals a new file's name with its metadata, which the file's own
// commit forces out; there is no directory to sync besides.
HostFile host_open_parent_dir(const char*) { return 0; }

bool host_sync_dir(HostFile) { return true; }

bool host_close_dir(HostFile) { return true; }

bool host_remove(const char* dump_path) { return _unlink(dump_path) == 0; }

uint32_t host_clock_seconds() { return static_cast<uint32_t>(std::time(nullptr)); }

void host_sleep_ms(uint32_t ms) { Sleep(ms); }

void host_console_write(int which, const char* bytes, size_t n) { write_all(which, bytes, n); }

}  // namespace dorvex

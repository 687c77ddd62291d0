// Buffered file streams over the host's file handles. Reads go through a
// window that a seek inside it keeps; writes on base files and the journal go
// straight to their position and refresh the window; dump streams buffer
// their writes.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/seams.h"

namespace dorvex {

namespace {

void* alloc_buffer(size_t size) {
#ifdef DORVEX_SEAMS
    if (platform_hooks().buffer_alloc) return platform_hooks().buffer_alloc(size);
#endif
    return std::malloc(size);
}

}  // namespace

// Base files of the message base, dump files, a run's journal, and
// the companion program's output.
enum class StreamKind { BASE, DUMP, JOURNAL, OUTPUT };

struct Stream {
    HostFile file = INVALID_HOST_FILE;
    StreamKind kind = StreamKind::BASE;
    bool text = false;   // the stream writes "\n" as CR LF (where the host does not)
    char* buf = nullptr;
    size_t cap = 0;      // 0 = unbuffered
    int64_t pos = 0;     // logical position
    int64_t win_start = 0;
    size_t win_len = 0;  // read window: file bytes [win_start, win_start + win_len)
    size_t fill = 0;     // dump streams: bytes waiting in buf
    int64_t known_end = -1;  // where a read found the end of the file; -1 = not yet
    bool lost = false;   // a seek failed: reads deliver nothing until the next seek
    bool failed = false; // a write failed; sticky
    int read_error = 0;  // the errno value of a read of the file that failed, at known_end
    bool read_failed = false;  // a read reached that failure; sticky: nothing more is read
#ifdef DORVEX_SEAMS
    int64_t bad_byte = -1;  // a read that reaches this byte fails
#endif
    bool shared = false; // the file is another stream's: closing leaves it open
    Checksum* sum = nullptr;  // dump streams: of the bytes as they reach the file
};

namespace {

// Dump and output files: buffered sequential writes.
bool sequential(const Stream* s) { return s->kind == StreamKind::DUMP || s->kind == StreamKind::OUTPUT; }

Stream* new_stream(HostFile f, bool text, StreamKind kind) {
    Stream* s = new Stream;
    s->file = f;
    s->kind = kind;
    s->text = text;
    // A dump's writer and the companion program gather their bytes
    // themselves: their streams start unbuffered.
    if (kind != StreamKind::DUMP && kind != StreamKind::OUTPUT) {
        s->buf = static_cast<char*>(alloc_buffer(DEFAULT_STREAM_BUFFER_SIZE));
        s->cap = s->buf ? DEFAULT_STREAM_BUFFER_SIZE : 0;
    }
    return s;
}

// Appends bytes to a dump file; a full disk (the seam's too) may take fewer.
bool raw_write(Stream* s, const char* src, size_t n) {
    if (s->sum) {
        // Where the host turns "\n" into CR LF itself, these are the bytes before it.
        if (s->text || !host_translates_text())
            s->sum->add(src, n);
        else
            s->sum->add_as_crlf(src, n);
    }
    if (s->kind == StreamKind::DUMP) {
        const size_t room = seam_dump_room(n);
        if (room < n) {
            if (room > 0) host_append(s->file, src, room);
            return false;
        }
    }
    return host_append(s->file, src, n);
}

bool flush_dump(Stream* s) {
    if (s->fill == 0) return !s->failed;
    if (!raw_write(s, s->buf, s->fill)) s->failed = true;
    s->fill = 0;
    return !s->failed;
}

// Appends bytes to a dump stream, through its buffer when it has one.
bool emit(Stream* s, const char* src, size_t n) {
    if (s->failed) return false;
    if (s->cap == 0) {
        if (!raw_write(s, src, n)) s->failed = true;
        s->pos += static_cast<int64_t>(n);
        return !s->failed;
    }
    while (n > 0) {
        if (s->fill == s->cap && !flush_dump(s)) return false;
        size_t take = s->cap - s->fill < n ? s->cap - s->fill : n;
        std::memcpy(s->buf + s->fill, src, take);
        s->fill += take;
        s->pos += static_cast<int64_t>(take);
        src += take;
        n -= take;
    }
    return true;
}

// Copies text to out as the stream's file holds it: on a text stream
// every "\n" as CR LF (out has room for twice the text), otherwise as it
// is. Yields the end of what was put.
char* text_form(const Stream* s, char* out, const char* p, size_t n) {
    if (!s->text) {
        std::memcpy(out, p, n);
        return out + n;
    }
    const char* const end = p + n;
    while (const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) {
        std::memcpy(out, p, static_cast<size_t>(nl - p));
        out += nl - p;
        *out++ = '\r';
        *out++ = '\n';
        p = nl + 1;
    }
    std::memcpy(out, p, static_cast<size_t>(end - p));
    return out + (end - p);
}

// Writes text to a text stream in its file's form, a chunk at a time: one
// write for a whole dump on an unbuffered stream.
bool emit_translated(Stream* s, const char* p, size_t n) {
    char out[32768];
    while (n > 0) {
        const size_t take = n < sizeof out / 2 ? n : sizeof out / 2;
        if (!emit(s, out, static_cast<size_t>(text_form(s, out, p, take) - out))) return false;
        p += take;
        n -= take;
    }
    return true;
}

}  // namespace

std::string failure_reason(int error) { return error == NOT_A_REGULAR_FILE ? "not a regular file" : std::strerror(error); }

std::string failure_reason() { return failure_reason(errno); }

Stream* open_base_file(const char* name, OpenMode mode) {
    HostFile f = host_open_base(name, mode == OpenMode::UPDATE);
    if (f == INVALID_HOST_FILE) return nullptr;
    Stream* s = new_stream(f, false, StreamKind::BASE);
#ifdef DORVEX_SEAMS
    s->bad_byte = seam_bad_byte(name);
#endif
    return s;
}

Stream* stream_share(Stream* s) {
    // Unbuffered: it writes records back one by one and reads none in a walk.
    Stream* view = new Stream;
    view->file = s->file;
    view->shared = true;
    return view;
}

Stream* create_dump_file(const char* path, CreateStatus* status) {
    if (seam_fails(Fault::DUMP_CREATE)) {
        *status = CreateStatus::FAILED;
        return nullptr;
    }
    HostFile f = host_create_exclusive(path, status);
    if (f == INVALID_HOST_FILE) return nullptr;
    return new_stream(f, !host_translates_text(), StreamKind::DUMP);
}

Stream* open_append_file(const char* path) {
    HostFile f = host_open_append(path);
    return f == INVALID_HOST_FILE ? nullptr : new_stream(f, false, StreamKind::OUTPUT);
}

Stream* create_new_file(const char* path, CreateStatus* status) {
    HostFile f = host_create_new(path, status);
    return f == INVALID_HOST_FILE ? nullptr : new_stream(f, false, StreamKind::OUTPUT);
}

struct OutputTarget {
    Stream* stream;
    std::string target, temp;  // temp empty: written directly
    bool existed;
    uint32_t mode;
};

OutputTarget* begin_output_target(const char* resolved, std::string* why) {
    HostTarget h;
    if (!host_begin_target(resolved, &h, why)) return nullptr;
    return new OutputTarget{new_stream(h.file, false, StreamKind::OUTPUT), h.target, h.temp, h.existed, h.mode};
}

Stream* target_stream(OutputTarget* t) { return t->stream; }

bool commit_output_target(OutputTarget* t) {
    bool ok = stream_flush(t->stream) && (t->temp.empty() || stream_sync(t->stream));
    ok = stream_close(t->stream) && ok;
    if (!t->temp.empty()) {
        ok = ok && host_commit_target(t->temp.c_str(), t->target.c_str(), t->existed, t->mode);
        if (!ok) remove_file(t->temp.c_str());
    }
    delete t;
    return ok;
}

void abandon_output_target(OutputTarget* t) {
    stream_close(t->stream);
    if (!t->temp.empty()) remove_file(t->temp.c_str());
    delete t;
}

Stream* standard_output_stream() { return new_stream(host_standard_output(), false, StreamKind::OUTPUT); }

struct DumpNameList {
    std::vector<uint32_t> numbers;  // sorted
};

DumpNameList* list_dump_names(const char* candidate, size_t number_at, uint32_t from) {
    DumpNameList* list = new DumpNameList;
    if (!host_list_dump_numbers(candidate, number_at, from, &list->numbers)) {
        delete list;
        return nullptr;
    }
    std::sort(list->numbers.begin(), list->numbers.end());
    return list;
}

bool dump_name_listed(const DumpNameList* list, uint32_t number) {
    return std::binary_search(list->numbers.begin(), list->numbers.end(), number);
}

void free_dump_name_list(DumpNameList* list) { delete list; }

bool stream_identity(const Stream* s, FileIdentity* id) { return host_identity(s->file, id); }

Stream* open_to_read(const char* path) {
    HostFile f = host_open_check(path);
    return f == INVALID_HOST_FILE ? nullptr : new_stream(f, false, StreamKind::BASE);
}

Stream* open_journal_file(const char* path, bool create) {
    HostFile f = host_open_journal(path, create);
    if (f == INVALID_HOST_FILE) return nullptr;
    return new_stream(f, false, StreamKind::JOURNAL);
}

Stream* create_dump_in(OutputDir* dir, const char* name, CreateStatus* status) {
    if (seam_fails(Fault::DUMP_CREATE)) {
        *status = CreateStatus::FAILED;
        return nullptr;
    }
    HostFile f = host_create_in(dir, name, status);
    return f == INVALID_HOST_FILE ? nullptr : new_stream(f, !host_translates_text(), StreamKind::DUMP);
}

Stream* open_to_read_in(OutputDir* dir, const char* name) {
    HostFile f = host_open_check_in(dir, name);
    return f == INVALID_HOST_FILE ? nullptr : new_stream(f, false, StreamKind::BASE);
}

Stream* open_journal_file_in(OutputDir* dir, const char* name, bool create, unsigned mode) {
    HostFile f = host_open_journal_in(dir, name, create, mode);
    return f == INVALID_HOST_FILE ? nullptr : new_stream(f, false, StreamKind::JOURNAL);
}

NamedFile open_named_base_file(const char* folder, const char* name, Stream** s) {
    HostFile f = INVALID_HOST_FILE;
    const NamedFile found = host_open_named(folder, name, &f);
    *s = found == NamedFile::OPENED ? new_stream(f, false, StreamKind::BASE) : nullptr;
    return found;
}

// Far past any record a 32-bit header file position can reach.
constexpr int64_t AREA_LOCK_BYTE = int64_t{1} << 62;

LockStatus lock_area(Stream* hdr, bool wait) { return host_lock_byte(hdr->file, AREA_LOCK_BYTE, wait); }

namespace {

// Reads from the file. Where a read fails, the bytes before it are had and
// the failure kept: the stream ends there, and a read that reaches that end
// fails.
size_t read_file_at(Stream* s, char* dst, size_t n, int64_t pos) {
#ifdef DORVEX_SEAMS
    if (s->bad_byte >= pos && s->bad_byte - pos < static_cast<int64_t>(n)) {
        const size_t got = host_read_at(s->file, dst, static_cast<size_t>(s->bad_byte - pos), pos, &s->read_error);
        s->read_error = EIO;
        return got;
    }
#endif
    return host_read_at(s->file, dst, n, pos, &s->read_error);
}

// Reads the window in from the position; false when it holds nothing.
bool refill_window(Stream* s) {
    s->win_start = s->pos;
    s->win_len = read_file_at(s, s->buf, s->cap, s->pos);
    if (s->win_len < s->cap) s->known_end = s->win_start + static_cast<int64_t>(s->win_len);
    return s->win_len != 0;
}

}  // namespace

size_t stream_read(Stream* s, void* dst, size_t n) {
    if (s->lost || s->read_failed || n == 0) return 0;
    char* out = static_cast<char*>(dst);
    size_t done = 0;
    while (done < n) {
        // Past the end found before, nothing more is to be had: no system call.
        if (s->known_end >= 0 && s->pos >= s->known_end) {
            s->read_failed = s->read_error != 0;
            break;
        }
        int64_t off = s->pos - s->win_start;
        if (off >= 0 && static_cast<uint64_t>(off) < s->win_len) {
            size_t avail = s->win_len - static_cast<size_t>(off);
            size_t take = avail < n - done ? avail : n - done;
            std::memcpy(out + done, s->buf + off, take);
            done += take;
            s->pos += static_cast<int64_t>(take);
            continue;
        }
        if (s->cap == 0 || n - done >= s->cap) {
            size_t got = read_file_at(s, out + done, n - done, s->pos);
            if (got < n - done) {
                s->known_end = s->pos + static_cast<int64_t>(got);
                s->read_failed = s->read_error != 0;
            }
            done += got;
            s->pos += static_cast<int64_t>(got);
            break;
        }
        if (!refill_window(s)) {
            s->read_failed = s->read_error != 0;
            break;
        }
    }
    return done;
}

bool stream_read_failed(const Stream* s, std::string* why) {
    if (s->read_failed && why) *why = std::strerror(s->read_error);
    return s->read_failed;
}

const uint8_t* stream_peek(Stream* s, size_t* avail) {
    *avail = 0;
    if (s->lost || s->read_failed || sequential(s) || s->cap == 0) return nullptr;
    int64_t off = s->pos - s->win_start;
    if (off < 0 || static_cast<uint64_t>(off) >= s->win_len) {
        if ((s->known_end >= 0 && s->pos >= s->known_end) || !refill_window(s)) {
            s->read_failed = s->read_error != 0;
            return nullptr;
        }
        off = 0;
    }
    *avail = s->win_len - static_cast<size_t>(off);
    return reinterpret_cast<const uint8_t*>(s->buf) + off;
}

void stream_skip(Stream* s, size_t n) { s->pos += static_cast<int64_t>(n); }

void stream_checksum(Stream* s, Checksum* sum) { s->sum = sum; }

bool stream_write(Stream* s, const void* src, size_t n) {
    const char* p = static_cast<const char*>(src);
    if (!sequential(s)) {
        // Update in place: straight to the file, and keep the read window true.
        if (s->kind == StreamKind::BASE && seam_fails(Fault::BASE_WRITE)) return false;
        if (!host_write_at(s->file, p, n, s->pos)) return false;
        if (s->known_end >= 0 && s->pos + static_cast<int64_t>(n) > s->known_end) s->known_end = -1;
        int64_t lo = s->pos > s->win_start ? s->pos : s->win_start;
        int64_t hi_w = s->win_start + static_cast<int64_t>(s->win_len);
        int64_t hi_s = s->pos + static_cast<int64_t>(n);
        int64_t hi = hi_w < hi_s ? hi_w : hi_s;
        if (lo < hi)
            std::memcpy(s->buf + (lo - s->win_start), p + (lo - s->pos),
                        static_cast<size_t>(hi - lo));
        s->pos += static_cast<int64_t>(n);
        return true;
    }
    return s->text ? emit_translated(s, p, n) : emit(s, p, n);
}

char* stream_text_form(const Stream* s, char* out, const char* text, size_t n) { return text_form(s, out, text, n); }

bool stream_write_formed(Stream* s, const void* src, size_t n) { return emit(s, static_cast<const char*>(src), n); }

bool stream_seek(Stream* s, int64_t pos) {
    if (sequential(s)) {
        if (!flush_dump(s)) return false;
    }
    if (pos < 0) {
        s->lost = true;
        return false;
    }
    s->lost = false;
    s->pos = pos;
    return true;
}

int64_t stream_tell(const Stream* s) { return s->pos; }

bool stream_set_buffer(Stream* s, size_t size, bool can_fail) {
    if (sequential(s) && !flush_dump(s)) return false;
    char* fresh = size ? static_cast<char*>(alloc_buffer(size)) : nullptr;
    if (size && !fresh && can_fail) return false;
    std::free(s->buf);
    s->buf = fresh;
    s->cap = fresh ? size : 0;
    s->win_len = 0;
    return true;
}

bool stream_flush(Stream* s) { return sequential(s) ? flush_dump(s) : true; }

namespace {

// A sync's first half, on the caller's thread: the stream's bytes flushed,
// and the failures a test asks for counted in the order of the calls.
bool ready_to_sync(Stream* s) {
    if (!stream_flush(s)) return false;
    if (s->kind == StreamKind::DUMP && seam_fails(Fault::DUMP_SYNC)) return false;
    if (s->kind == StreamKind::JOURNAL && seam_fails(Fault::JOURNAL_SYNC)) return false;
    return true;
}

// Its second half: the wait for the disk.
bool wait_for_sync(Stream* s) { return s->kind == StreamKind::JOURNAL ? host_sync_written(s->file) : host_sync(s->file); }

constexpr size_t SYNC_THREADS = 4;

// The streams first, first + SYNC_THREADS, ... of a stream_sync_all.
struct SyncShare {
    Stream* const* streams;
    bool* ok;
    int* why;
    size_t first, n;
};

void wait_for_share(const SyncShare* share) {
    for (size_t i = share->first; i < share->n; i += SYNC_THREADS) {
        if (!share->ok[i]) continue;
        share->ok[i] = wait_for_sync(share->streams[i]);
        if (share->why) share->why[i] = share->ok[i] ? 0 : errno;
    }
}

// The threads that wait for shares 1 to SYNC_THREADS - 1 of every
// stream_sync_all beside its caller, which waits for share 0 itself. They
// are started by the first call that has more than one stream and kept
// until the program ends, when the crew's destructor ends and joins them.
//
// Who touches what: one call at a time has the crew (it holds `caller` for
// the whole call), and only that call or the destructor touches `workers`
// and `started`. Everything else here is read and written under `lock`. A
// call's shares, and the streams and results each one names, belong to the
// worker of that share from the round it is handed out in until the worker
// takes one from `busy` under the lock; the call reads them only once
// `busy` is 0, and hands out no other round before.
struct SyncCrew {
    std::mutex caller;
    Worker* workers[SYNC_THREADS - 1] = {};
    size_t started = 0;

    std::mutex lock;
    std::condition_variable handed_out, all_done;
    const SyncShare* shares = nullptr;  // the current round's, SYNC_THREADS of them
    size_t count = 0;                   // of those, the ones that hold streams
    uint64_t round = 0;                 // counts the rounds handed out
    size_t busy = 0;                    // workers still waiting for the round's shares
    bool ending = false;

    ~SyncCrew() {
        {
            std::lock_guard<std::mutex> hold(lock);
            ending = true;
        }
        handed_out.notify_all();
        for (size_t k = 0; k < started; ++k) join_worker(workers[k]);
    }
};

SyncCrew crew;

// Worker k waits for share k of each round that has one.
void crew_member(void* arg) {
    const size_t k = reinterpret_cast<uintptr_t>(arg);
    uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(crew.lock);
    for (;;) {
        crew.handed_out.wait(hold, [&] { return crew.ending || crew.round != seen; });
        if (crew.ending) return;
        seen = crew.round;
        if (k >= crew.count) continue;
        const SyncShare* share = &crew.shares[k];
        hold.unlock();
        wait_for_share(share);
        hold.lock();
        if (--crew.busy == 0) crew.all_done.notify_one();
    }
}

}  // namespace

bool stream_sync(Stream* s) { return ready_to_sync(s) && wait_for_sync(s); }

void stream_sync_all(Stream* const* streams, size_t n, bool* ok, bool together, int* why) {
    for (size_t i = 0; i < n; ++i) {
        ok[i] = together ? ready_to_sync(streams[i]) : stream_sync(streams[i]);
        if (why) why[i] = ok[i] ? 0 : errno;
    }
    if (!together) return;
    const size_t count = std::min(n, SYNC_THREADS);
    SyncShare shares[SYNC_THREADS];
    for (size_t k = 0; k < count; ++k) shares[k] = {streams, ok, why, k, n};
    std::lock_guard<std::mutex> mine(crew.caller);
    if (count > 1 && crew.started == 0) {
        while (crew.started < SYNC_THREADS - 1) {
            Worker* w = start_worker(crew_member, reinterpret_cast<void*>(uintptr_t{crew.started + 1}));
            if (!w) break;
            crew.workers[crew.started++] = w;
        }
    }
    // The caller waits for share 0 itself, and for any whose worker could
    // not be had.
    const size_t crewed = std::min(count, crew.started + 1);
    if (crewed > 1) {
        {
            std::lock_guard<std::mutex> hold(crew.lock);
            crew.shares = shares;
            crew.count = crewed;
            crew.busy = crewed - 1;
            ++crew.round;
        }
        crew.handed_out.notify_all();
    }
    if (count > 0) wait_for_share(&shares[0]);
    for (size_t k = crewed; k < count; ++k) wait_for_share(&shares[k]);
    if (crewed > 1) {
        std::unique_lock<std::mutex> hold(crew.lock);
        crew.all_done.wait(hold, [] { return crew.busy == 0; });
    }
}

bool stream_start_writeback(Stream* s) {
    if (!stream_flush(s)) return false;
    host_start_writeback(s->file);
    return true;
}

bool stream_truncate(Stream* s, int64_t size) {
    if (s->kind != StreamKind::JOURNAL || !host_truncate_to(s->file, size)) return false;
    s->win_len = 0;
    s->known_end = -1;
    return true;
}

bool stream_close(Stream* s) {
    bool ok = stream_flush(s);
    if (!s->shared && !host_close(s->file)) ok = false;
    std::free(s->buf);
    delete s;
    return ok;
}

struct Folder {
    HostFile file;  // INVALID_HOST_FILE: the folder could not be opened
};

Folder* open_folder_of(const char* path) { return new Folder{host_open_parent_dir(path)}; }

namespace {

bool sync_names(Folder* folder, const char* named_path) {
    if (folder->file != INVALID_HOST_FILE) return host_sync_dir(folder->file);
    return host_sync_names_of(named_path);
}

}  // namespace

bool sync_folder(Folder* folder, const char* named_path) {
    return !seam_fails(Fault::DUMP_SYNC) && sync_names(folder, named_path);
}

void close_folder(Folder* folder) {
    if (!folder) return;
    if (folder->file != INVALID_HOST_FILE) host_close_dir(folder->file);
    delete folder;
}

}  // namespace dorvex

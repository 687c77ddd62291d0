#include "export/delivery.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/bytes.h"

namespace dorvex {

namespace {

// FNV-1a, 64 bits: the key of a base directory's name. The manual page
// names it, so that a sysop can tell which base a file belongs to.
uint64_t directory_key(std::string_view name) {
    uint64_t h = 14695981039346656037u;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211u;
    return h;
}

}  // namespace

const char* name_in_output(const Delivery* d, const char* path) { return path + d->output_dir_length + 1; }

LockStatus begin_delivery(Delivery* d, Stream* hdr, Stream* txt, const char* hdr_name, int32_t area,
                          const char* output_dir, const char* dump_ext) {
    d->hdr = hdr;
    d->txt = txt;
    d->hdr_name = hdr_name;
    d->area = area;
    d->output_dir = output_dir;
    d->output_dir_length = std::strlen(output_dir);
    d->dump_ext = dump_ext;
    if (!current_directory_name(&d->base_dir)) d->base_dir.clear();
    const unsigned long number = static_cast<unsigned long>(static_cast<uint32_t>(area));
    const auto key = static_cast<unsigned long long>(directory_key(d->base_dir));
    std::snprintf(d->own_prefix, sizeof d->own_prefix, ".dorvex-%08lx-%016llx", number, key);
    for (int k = 0; k < WORK_FILES; ++k) work_name(d->own_prefix, k, d->work_names[k]);
    // The output directory holds at most 511 characters: the names fit.
    std::snprintf(d->journal_path, WORK_PATH_SIZE, "%s\\%s.jnl", output_dir, d->own_prefix);
    std::snprintf(d->lock_path, WORK_PATH_SIZE, "%s\\%s.lck", output_dir, d->own_prefix);
    d->dir = open_folder_of(d->journal_path);
    d->out = open_output_dir(output_dir);

    // Without the lock file (no output directory, say) nothing of a killed
    // run is touched and nothing is noted, so no dump is named unnoted.
    LockStatus lock = take_lock_file(d->lock_path, false, &d->lock);
    if (lock == LockStatus::BUSY) {
        console_out("Waiting for a lock on %s\n", d->lock_path);
        lock = take_lock_file(d->lock_path, true, &d->lock);
    }
    return lock;
}

void name_left_journal(Delivery* d) {
    if (d->journal_named) return;
    d->journal_named = true;
    console_out("Ignoring %s\n", d->journal_path);
}

namespace {

// Appends the piece to what out holds up to at, as far as size bytes
// leave room for it and a NUL; yields the new end.
size_t put_piece(char* out, size_t size, size_t at, std::string_view piece) {
    const size_t take = at + piece.size() < size ? piece.size() : size - 1 - at;
    std::memcpy(out + at, piece.data(), take);
    return at + take;
}

// "%d" of k.
std::string_view decimal(int k, char (&digits)[12]) {
    const char* end = std::to_chars(digits, digits + sizeof digits, k).ptr;
    return {digits, static_cast<size_t>(end - digits)};
}

}  // namespace

// Built by hand, cut where they would not fit as a formatted print cuts
// them. A run's own work names are made once (begin_delivery); a work path
// is made once for every dump, from its name as made.
void work_name(std::string_view prefix, int k, char (&name)[WORK_NAME_SIZE]) {
    char digits[12];
    size_t at = put_piece(name, WORK_NAME_SIZE, 0, prefix);
    at = put_piece(name, WORK_NAME_SIZE, at, "-");
    at = put_piece(name, WORK_NAME_SIZE, at, decimal(k, digits));
    at = put_piece(name, WORK_NAME_SIZE, at, ".tmp");
    name[at] = '\0';
}

void work_path(const Delivery* d, int k, const char* dump_path, char (&path)[WORK_PATH_SIZE]) {
    const char* dump_name = name_in_output(d, dump_path);
    size_t at = put_piece(path, WORK_PATH_SIZE, 0,
                          {dump_path, static_cast<size_t>(dump_name - dump_path) + last_part_start(dump_name)});
    at = put_piece(path, WORK_PATH_SIZE, at, d->work_names[k]);
    path[at] = '\0';
}

int work_number(std::string_view prefix, std::string_view name) {
    constexpr std::string_view TAIL = ".tmp";
    if (name.size() <= prefix.size() + 1 + TAIL.size() || name.substr(0, prefix.size()) != prefix ||
        name[prefix.size()] != '-' || name.substr(name.size() - TAIL.size()) != TAIL)
        return -1;
    // Only the name the number itself makes: no leading zeros, no other end.
    const std::string_view digits = name.substr(prefix.size() + 1, name.size() - prefix.size() - 1 - TAIL.size());
    if (digits.size() > 3 || (digits[0] == '0' && digits.size() > 1)) return -1;
    int k = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        k = k * 10 + (c - '0');
    }
    return k < WORK_FILES ? k : -1;
}

Stream* create_work_dump(Delivery* d, int k, const char* path, CreateStatus* status) {
    const bool own_folder = last_part_start(name_in_output(d, path)) == 0;
    if (d->work_kept[k] && own_folder) {
        *status = CreateStatus::FAILED;
        return nullptr;
    }
    const char* name = name_in_output(d, path);
    Stream* s = create_dump_in(d->out, name, status);
    // One left in the output directory by a failure of this run that could
    // be cleared: never one an entry needs, which is kept.
    if (!s && *status == CreateStatus::NAME_TAKEN && own_folder && d->may_clear && remove_in(d->out, name))
        s = create_dump_in(d->out, name, status);
    return s;
}

bool open_journal(Delivery* d) {
    if (d->journal) return true;
    if (!d->may_clear) return false;
    d->journal = open_journal_file_in(d->out, name_in_output(d, d->journal_path), true);
    if (!d->journal) return false;
    std::vector<uint8_t> head;
    append_journal_head(&head, d->area, d->base_dir, d->dump_ext);
    // Its own name must last before any dump is named after it.
    if (stream_write(d->journal, head.data(), head.size()) && stream_sync(d->journal) &&
        sync_folder(d->dir, d->journal_path)) {
        d->journal_end = static_cast<int64_t>(head.size());
        return true;
    }
    stream_close(d->journal);
    d->journal = nullptr;
    remove_in(d->out, name_in_output(d, d->journal_path));
    return false;
}

Noted note_dumps(Delivery* d, const JournalEntry* entries, int n, int64_t* at) {
    d->entries.clear();
    for (int i = 0; i < n; ++i) {
        at[i] = d->journal_end + static_cast<int64_t>(d->entries.size());
        if (!append_journal_entry(&d->entries, entries[i])) return Noted::NOT_NOTED;
    }
    // An entry not wholly written is never taken: its checksum tells.
    if (d->journal && stream_seek(d->journal, d->journal_end) &&
        stream_write(d->journal, d->entries.data(), d->entries.size()) && stream_sync(d->journal)) {
        d->journal_end += static_cast<int64_t>(d->entries.size());
        return Noted::NOTED;
    }
    // Whole entries may have reached the disk: they are cut off again before
    // anything they name is removed. A cut needs no room on a full disk.
    if (d->journal && stream_truncate(d->journal, d->journal_end)) return Noted::NOT_NOTED;
    d->keep_journal = true;
    return Noted::UNSURE;
}

bool cancel_entries(Delivery* d, const int64_t* at, size_t n) {
    // Each entry rewritten in place as its own cancel: the journal need not
    // grow to hold it. It is read back from the journal, so that only what
    // is there as a live entry is ever cancelled.
    uint8_t piece[journal::ENTRY_LIMIT];
    bool ok = d->journal != nullptr;
    for (size_t i = 0; ok && i < n; ++i) {
        size_t len = 0;
        ok = stream_seek(d->journal, at[i]) && (len = journal_cancel(piece, stream_read(d->journal, piece, sizeof piece))) > 0 &&
             stream_seek(d->journal, at[i]) && stream_write(d->journal, piece, len) && stream_sync(d->journal);
    }
    if (!ok) d->keep_journal = true;
    return ok;
}

void keep_work_file(Delivery* d, const char* name) {
    d->keep_journal = true;
    if (const int k = work_number(d->own_prefix, name); k >= 0 && last_part_start(name) == 0) d->work_kept[k] = true;
}

RenameStatus name_dump(Delivery* d, JournalEntry* e, bool note, std::vector<int64_t>* noted,
                       const std::function<void(std::string*)>& next_name) {
    for (;;) {
        const RenameStatus named = rename_in(d->out, e->work_name.c_str(), e->dump_name.c_str(), e->by_link);
        if (named == RenameStatus::RENAMED) return named;
        if (named == RenameStatus::FAILED && !e->by_link && names_by_link(d->out))
            e->by_link = true;
        else if (named == RenameStatus::FAILED)
            return named;
        else
            next_name(&e->dump_name);
        if (!note) continue;
        int64_t at;
        if (note_dumps(d, e, 1, &at) != Noted::NOTED) return RenameStatus::FAILED;
        if (noted) noted->push_back(at);
    }
}

bool sync_folders(Delivery* d, const char* const* paths, size_t n) {
    bool ok = true, output_done = false;
    std::vector<std::string> done;
    for (size_t i = 0; i < n; ++i) {
        const char* name = name_in_output(d, paths[i]);
        const size_t folder = last_part_start(name);
        if (folder == 0) {
            if (!output_done) ok = sync_folder(d->dir, paths[i]) && ok;
            output_done = true;
            continue;
        }
        std::string this_folder(paths[i], static_cast<size_t>(name - paths[i]) + folder);
        bool seen = false;
        for (const std::string& f : done) seen = seen || f == this_folder;
        if (seen) continue;
        done.push_back(this_folder);
        Folder* dir = open_folder_of(paths[i]);
        ok = sync_folder(dir, paths[i]) && ok;
        close_folder(dir);
    }
    return ok;
}

void end_delivery(Delivery* d) {
    if (d->journal) {
        bool done = !d->keep_journal;
        if (done && !stream_sync(d->hdr)) {
            console_out("Can't write %s\n", d->hdr_name);
            done = false;
        }
        stream_close(d->journal);
        d->journal = nullptr;
        if (done) remove_in(d->out, name_in_output(d, d->journal_path));
    }
    close_folder(d->dir);
    d->dir = nullptr;
    close_output_dir(d->out);
    d->out = nullptr;
    release_lock_file(d->lock);
    d->lock = nullptr;
}

}  // namespace dorvex

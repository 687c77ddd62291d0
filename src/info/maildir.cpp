#include "info/maildir.h"

#include <unordered_set>
#include <vector>

#include "info/output.h"
#include "info/text_forms.h"
#include "platform/bytes.h"
#include "platform/platform.h"

namespace dorvex::info {

namespace {

// A batch is delivered after this many messages, or bytes, whichever
// comes first: a few syncs of the list and the folders for many files.
constexpr size_t BATCH_MESSAGES = 64;
constexpr size_t BATCH_BYTES = 1 << 20;

constexpr const char IDS_NAME[] = ".dorvex-exported";
constexpr const char LOCK_NAME[] = ".dorvex-maildir.lck";
constexpr const char NAME_TAIL[] = ".dorvex";

bool is_our_name(const std::string& n) {
    if (n.size() != 32 + sizeof NAME_TAIL - 1 || n.compare(32, std::string::npos, NAME_TAIL) != 0) return false;
    for (size_t i = 0; i < 32; ++i)
        if (hex_digit_value(n[i]) > 15) return false;
    return true;
}

}  // namespace

struct Maildir {
    std::string dir, tmp, new_dir;  // "DIR", "DIR/tmp/", "DIR/new/"
    std::string ids_path;
    LockFile* lock = nullptr;
    std::unordered_set<std::string> ids;
    Stream* list = nullptr;
    bool list_cut = false;  // the list ends inside a line
    bool list_named = false;  // the list's own name is synced
    Folder* tmp_folder = nullptr;
    Folder* new_folder = nullptr;
    Folder* dir_folder = nullptr;
    struct Pending {
        std::string id, name;
        Stream* file;
    };
    std::vector<Pending> batch;
    size_t batch_bytes = 0;
    bool writeback = false;
};

std::string maildir_name(const std::string& id) {
    char hex[32];
    put_sum_hex(hex, id, 3, 4);
    return std::string(hex, sizeof hex) + NAME_TAIL;
}

namespace {

// Reads the list: every whole line is an id delivered. A last line
// without its end is from a run cut short before the list was synced:
// none of its messages was renamed into new/.
bool read_list(Maildir* m) {
    Stream* s = open_to_read(m->ids_path.c_str());
    if (!s) return !path_exists(m->ids_path.c_str());
    std::string all, chunk(1 << 16, '\0');
    for (size_t got; (got = stream_read(s, chunk.data(), chunk.size())) > 0;) all.append(chunk.data(), got);
    stream_close(s);
    size_t at = 0;
    for (size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
        if (end > at) m->ids.insert(all.substr(at, end - at));
    m->list_cut = at < all.size();
    return true;
}

// Delivers every file in tmp/ that the list names, and removes every other
// one of ours, which a run cut short left before its batch was listed.
int recover(Maildir* m) {
    std::vector<std::string> names;
    if (!list_folder(m->tmp.c_str(), &names)) {
        complain("cannot read %s: %s", m->tmp.c_str(), failure_reason().c_str());
        return TROUBLE;
    }
    std::unordered_set<std::string> listed;
    bool any = false;
    for (const std::string& n : names) any |= is_our_name(n);
    if (!any) return DONE;
    for (const std::string& id : m->ids) listed.insert(maildir_name(id));
    bool moved = false;
    for (const std::string& n : names) {
        if (!is_our_name(n)) continue;
        const std::string from = m->tmp + n, to = m->new_dir + n;
        if (!listed.count(n)) {
            remove_file(from.c_str());
            continue;
        }
        switch (rename_noreplace(from.c_str(), to.c_str())) {
            case RenameStatus::RENAMED: moved = true; break;
            case RenameStatus::NAME_TAKEN: remove_file(from.c_str()); break;  // delivered already
            case RenameStatus::FAILED:
                complain("cannot move %s into %s: %s", from.c_str(), m->new_dir.c_str(), failure_reason().c_str());
                return TROUBLE;
        }
    }
    if (moved && !sync_folder(m->new_folder, m->new_dir.c_str())) {
        complain("cannot sync %s: %s", m->new_dir.c_str(), failure_reason().c_str());
        return TROUBLE;
    }
    return DONE;
}

void drop_batch(Maildir* m) {
    for (Maildir::Pending& p : m->batch) {
        if (p.file) stream_close(p.file);
        remove_file((m->tmp + p.name).c_str());
        m->ids.erase(p.id);
    }
    m->batch.clear();
    m->batch_bytes = 0;
}

int deliver(Maildir* m) {
    if (m->batch.empty()) return DONE;
    // The files and their names in tmp/ first: a listed id must have its
    // whole file there.
    for (Maildir::Pending& p : m->batch) {
        const bool ok = stream_sync(p.file);
        if (!stream_close(p.file) || !ok) {
            p.file = nullptr;
            complain("cannot write %s%s: %s", m->tmp.c_str(), p.name.c_str(), failure_reason().c_str());
            drop_batch(m);
            return TROUBLE;
        }
        p.file = nullptr;
    }
    if (!sync_folder(m->tmp_folder, (m->tmp + m->batch.front().name).c_str())) {
        complain("cannot sync %s: %s", m->tmp.c_str(), failure_reason().c_str());
        drop_batch(m);
        return TROUBLE;
    }
    // Then the ids, before any file is renamed.
    std::string lines = m->list_cut ? "\n" : "";
    for (const Maildir::Pending& p : m->batch) lines.append(p.id).push_back('\n');
    bool listed = stream_write(m->list, lines.data(), lines.size()) && stream_sync(m->list);
    if (listed && !m->list_named) listed = m->list_named = sync_folder(m->dir_folder, m->ids_path.c_str());
    if (!listed) {
        // What of the lines reached the list cannot be told: the files
        // stay, and the next run delivers them where it finds them listed.
        complain("cannot write %s: %s", m->ids_path.c_str(), failure_reason().c_str());
        m->batch.clear();
        return TROUBLE;
    }
    m->list_cut = false;
    // An interrupt waits for the batch to be renamed.
    hold_interrupts();
    int st = DONE;
    for (const Maildir::Pending& p : m->batch) {
        const std::string from = m->tmp + p.name, to = m->new_dir + p.name;
        switch (rename_noreplace(from.c_str(), to.c_str())) {
            case RenameStatus::RENAMED: break;
            case RenameStatus::NAME_TAKEN: remove_file(from.c_str()); break;  // delivered already
            case RenameStatus::FAILED:
                complain("cannot move %s into %s: %s; the next export delivers it", from.c_str(), m->new_dir.c_str(),
                         failure_reason().c_str());
                st = TROUBLE;
                break;
        }
    }
    if (!sync_folder(m->new_folder, m->new_dir.c_str())) {
        complain("cannot sync %s: %s", m->new_dir.c_str(), failure_reason().c_str());
        st = TROUBLE;
    }
    release_interrupts();
    m->batch.clear();
    m->batch_bytes = 0;
    return st;
}

void free_maildir(Maildir* m) {
    if (m->list) stream_close(m->list);
    close_folder(m->tmp_folder);
    close_folder(m->new_folder);
    close_folder(m->dir_folder);
    release_lock_file(m->lock);
    delete m;
}

}  // namespace

int open_maildir(const char* dir, Maildir** out) {
    *out = nullptr;
    Maildir* m = new Maildir;
    m->dir = dir;
    while (m->dir.size() > 1 && m->dir.back() == '/') m->dir.pop_back();
    m->tmp = m->dir + "/tmp/";
    m->new_dir = m->dir + "/new/";
    m->ids_path = m->dir + "/" + IDS_NAME;
    for (const std::string& f : {m->dir, m->tmp, m->new_dir, m->dir + "/cur/"})
        if (!make_folder(f.c_str())) {
            complain("cannot make the folder %s: %s", f.c_str(), failure_reason().c_str());
            free_maildir(m);
            return TROUBLE;
        }
    const std::string lock = m->dir + "/" + LOCK_NAME;
    LockStatus ls = take_lock_file(lock.c_str(), false, &m->lock);
    if (ls == LockStatus::BUSY) {
        complain("waiting for another export into %s", m->dir.c_str());
        ls = take_lock_file(lock.c_str(), true, &m->lock);
    }
    if (ls != LockStatus::LOCKED) {
        complain("cannot lock %s: %s", lock.c_str(), failure_reason().c_str());
        free_maildir(m);
        return TROUBLE;
    }
    m->tmp_folder = open_folder_of((m->tmp + "x").c_str());
    m->new_folder = open_folder_of((m->new_dir + "x").c_str());
    m->dir_folder = open_folder_of(m->ids_path.c_str());
    m->list_named = path_exists(m->ids_path.c_str());
    m->writeback = writeback_pays(m->tmp.c_str());
    if (!read_list(m)) {
        complain("cannot read %s: %s", m->ids_path.c_str(), failure_reason().c_str());
        free_maildir(m);
        return TROUBLE;
    }
    if (int st = recover(m)) {
        free_maildir(m);
        return st;
    }
    m->list = open_append_file(m->ids_path.c_str());
    if (!m->list) {
        complain("cannot write %s: %s", m->ids_path.c_str(), failure_reason().c_str());
        free_maildir(m);
        return TROUBLE;
    }
    *out = m;
    return DONE;
}

bool maildir_has(const Maildir* m, const std::string& id) { return m->ids.count(id) != 0; }

int maildir_add(Maildir* m, const std::string& id, std::string_view message) {
    const std::string name = maildir_name(id), path = m->tmp + name;
    CreateStatus cs;
    Stream* f = create_new_file(path.c_str(), &cs);
    if (!f && cs == CreateStatus::NAME_TAKEN && remove_file(path.c_str())) f = create_new_file(path.c_str(), &cs);
    if (!f) {
        complain("cannot create %s: %s", path.c_str(), failure_reason().c_str());
        return TROUBLE;
    }
    if (!stream_write(f, message.data(), message.size()) || (m->writeback && !stream_start_writeback(f))) {
        const std::string why = failure_reason();
        stream_close(f);
        remove_file(path.c_str());
        complain("cannot write %s: %s", path.c_str(), why.c_str());
        return TROUBLE;
    }
    m->ids.insert(id);
    m->batch.push_back({id, name, f});
    m->batch_bytes += message.size();
    if (m->batch.size() >= BATCH_MESSAGES || m->batch_bytes >= BATCH_BYTES) return deliver(m);
    return DONE;
}

int close_maildir(Maildir* m, bool deliver_last) {
    int st = DONE;
    if (deliver_last)
        st = deliver(m);
    else
        drop_batch(m);
    free_maildir(m);
    return st;
}

}  // namespace dorvex::info

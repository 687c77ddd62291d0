#include "info/maildir.h"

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

// A name of ours: the key of a message's id in hex, and ".dorvex".
bool key_of_name(const std::string& n, IdKey* key) {
    return n.size() == 32 + sizeof NAME_TAIL - 1 && n.compare(32, std::string::npos, NAME_TAIL) == 0 &&
           parse_key_hex(std::string_view(n).substr(0, 32), key);
}

}  // namespace

struct Maildir {
    std::string dir, tmp, new_dir;  // "DIR", "DIR/tmp/", "DIR/new/"
    std::string into, tail;         // where a message goes: new/, or cur/ and ":2,S"
    std::string ids_path;
    LockFile* lock = nullptr;
    // The ids delivered, by their keys. A batch dropped ends the run, so no
    // key is ever taken out.
    IdKeySet ids;
    Stream* list = nullptr;
    bool list_cut = false;  // the list ends inside a line
    bool list_named = false;  // the list's own name is synced
    Folder* tmp_folder = nullptr;
    Folder* new_folder = nullptr;
    Folder* dir_folder = nullptr;
    struct Pending {
        std::string name, line;
        Stream* file;
    };
    std::vector<Pending> batch;
    size_t batch_bytes = 0;
    std::string also;  // list lines of ids that no file comes with
    bool writeback = false;  // tmp/ lies on a disk, not in memory
    bool holding = false;  // interrupts held since the lock was taken
    uint64_t delivered = 0;
};

std::string maildir_name(const std::string& id) {
    char hex[32];
    put_key_hex(hex, id_key(id));
    return std::string(hex, sizeof hex) + NAME_TAIL;
}

namespace {

// Takes one line of the list: its id, and a MSGID's claim where the
// content follows.
void take_line(Maildir* m, MsgIdClaims* claims, std::string_view l) {
    const size_t blank = l.find(' ');
    const std::string_view id = l.substr(0, blank);
    bool made;
    m->ids.take({id_key(id)}, &made);
    IdKey content;
    if (blank != std::string_view::npos && parse_key_hex(l.substr(blank + 1), &content))
        claims->take({claim_key(id), content_word({content.a, content.b}), UNKNOWN_INDEX}, &made);
}

// Reads the list: every whole line is an id delivered. A last line
// without its end is from a run cut short before the list was synced:
// none of its messages was renamed into new/. Read twice, in pieces: its
// lines counted, so that the tables are made once to their size, then
// taken.
bool read_list(Maildir* m, MsgIdClaims* claims, uint64_t expected) {
    std::vector<char> chunk(1 << 16);
    size_t lines = 0, blanks = 0;
    char before = '\n';  // the byte before the piece: an empty line is no id
    for (int pass = 0; pass < 2; ++pass) {
        Stream* s = open_to_read(m->ids_path.c_str());
        if (!s) {
            m->ids.reserve(expected);
            claims->reserve(expected);
            return !path_exists(m->ids_path.c_str());
        }
        std::string rest;
        for (size_t got; (got = stream_read(s, chunk.data(), chunk.size())) > 0;) {
            if (pass == 0) {
                for (size_t i = 0; i < got; before = chunk[i++]) {
                    lines += chunk[i] == '\n' && before != '\n';
                    blanks += chunk[i] == ' ';
                }
                continue;
            }
            rest.append(chunk.data(), got);
            size_t at = 0;
            for (size_t end; (end = rest.find('\n', at)) != std::string::npos; at = end + 1)
                if (end > at) take_line(m, claims, std::string_view(rest).substr(at, end - at));
            rest.erase(0, at);
        }
        stream_close(s);
        if (pass == 0) {
            // A rerun meets mostly what is listed: room for the larger of the
            // two, and the tables grow where both come to more.
            const size_t msgids = blanks < lines ? blanks : lines;
            m->ids.reserve(lines > expected ? lines : expected);
            claims->reserve(msgids > expected ? msgids : expected);
        } else {
            m->list_cut = !rest.empty();
        }
    }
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
    bool moved = false;
    for (const std::string& n : names) {
        IdKey key;
        if (!key_of_name(n, &key)) continue;
        const std::string from = m->tmp + n, to = m->into + n + m->tail;
        if (!m->ids.find(key)) {
            remove_file(from.c_str());
            continue;
        }
        switch (rename_noreplace(from.c_str(), to.c_str())) {
            case RenameStatus::RENAMED: moved = true; break;
            case RenameStatus::NAME_TAKEN: remove_file(from.c_str()); break;  // delivered already
            case RenameStatus::FAILED:
                complain("cannot move %s into %s: %s", from.c_str(), m->into.c_str(), failure_reason().c_str());
                return TROUBLE;
        }
    }
    if (moved && !sync_folder(m->new_folder, m->into.c_str())) {
        complain("cannot sync %s: %s", m->into.c_str(), failure_reason().c_str());
        return TROUBLE;
    }
    return DONE;
}

void drop_batch(Maildir* m) {
    for (Maildir::Pending& p : m->batch) {
        if (p.file) stream_close(p.file);
        remove_file((m->tmp + p.name).c_str());
    }
    m->batch.clear();
    m->batch_bytes = 0;
}

// Writes the lines to the list and syncs it, and its name the first time.
bool write_list(Maildir* m, const std::string& lines) {
    // A line cut short is ended first, so that the new ones stand whole.
    std::string all(m->list_cut ? 1 : 0, '\n');
    all += lines;
    bool listed = stream_write(m->list, all.data(), all.size()) && stream_sync(m->list);
    if (listed && !m->list_named) listed = m->list_named = sync_folder(m->dir_folder, m->ids_path.c_str());
    if (listed) m->list_cut = false;
    return listed;
}

int deliver(Maildir* m) {
    if (m->batch.empty()) return DONE;
    // The files and their names in tmp/ first: a listed id must have its
    // whole file there. Their syncs wait together on a disk, and are made in
    // turn in memory; each has returned before the folder's begins. The first file, in batch order, that failed ends
    // the batch, told with the reason of its own sync or close.
    const size_t n = m->batch.size();  // a batch is delivered once it has BATCH_MESSAGES
    Stream* files[BATCH_MESSAGES];
    bool synced[BATCH_MESSAGES];
    int why[BATCH_MESSAGES];
    for (size_t i = 0; i < n; ++i) files[i] = m->batch[i].file;
    stream_sync_all(files, n, synced, m->writeback, why);
    for (size_t i = 0; i < n; ++i) {
        Maildir::Pending& p = m->batch[i];
        const bool closed = stream_close(p.file);
        p.file = nullptr;
        if (!closed || !synced[i]) {
            const std::string reason = closed ? failure_reason(why[i]) : failure_reason();
            complain("cannot write %s%s: %s", m->tmp.c_str(), p.name.c_str(), reason.c_str());
            drop_batch(m);
            return TROUBLE;
        }
    }
    if (!sync_folder(m->tmp_folder, (m->tmp + m->batch.front().name).c_str())) {
        complain("cannot sync %s: %s", m->tmp.c_str(), failure_reason().c_str());
        drop_batch(m);
        return TROUBLE;
    }
    // Then the ids, before any file is renamed.
    std::string lines = std::move(m->also);
    m->also.clear();
    for (const Maildir::Pending& p : m->batch) lines.append(p.line).push_back('\n');
    if (!write_list(m, lines)) {
        // What of the lines reached the list cannot be told: the files
        // stay, and the next run delivers them where it finds them listed.
        complain("cannot write %s: %s", m->ids_path.c_str(), failure_reason().c_str());
        m->batch.clear();
        return TROUBLE;
    }
    int st = DONE;
    for (const Maildir::Pending& p : m->batch) {
        const std::string from = m->tmp + p.name, to = m->into + p.name + m->tail;
        switch (rename_noreplace(from.c_str(), to.c_str())) {
            case RenameStatus::RENAMED: ++m->delivered; break;
            case RenameStatus::NAME_TAKEN: remove_file(from.c_str()); break;  // delivered already
            case RenameStatus::FAILED:
                complain("cannot move %s into %s: %s; the next export delivers it", from.c_str(), m->into.c_str(),
                         failure_reason().c_str());
                st = TROUBLE;
                break;
        }
    }
    if (!sync_folder(m->new_folder, m->into.c_str())) {
        complain("cannot sync %s: %s", m->into.c_str(), failure_reason().c_str());
        st = TROUBLE;
    }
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
    const bool holding = m->holding;
    delete m;
    // An interrupt that came since the lock takes its action now, with the
    // run's files cleared away.
    if (holding) release_interrupts();
}

}  // namespace

int open_maildir(const char* dir, bool seen, uint64_t expected, MsgIdClaims* claims, Maildir** out) {
    *out = nullptr;
    Maildir* m = new Maildir;
    m->dir = dir;
    while (m->dir.size() > 1 && m->dir.back() == '/') m->dir.pop_back();
    m->tmp = m->dir + "/tmp/";
    m->new_dir = m->dir + "/new/";
    m->ids_path = m->dir + "/" + IDS_NAME;
    m->into = seen ? m->dir + "/cur/" : m->new_dir;
    m->tail = seen ? ":2,S" : "";
    for (const std::string& f : {m->dir, m->tmp, m->new_dir, m->dir + "/cur/"}) {
        if (!make_folder(f.c_str())) {
            complain("cannot make the folder %s: %s", f.c_str(), failure_reason().c_str());
            free_maildir(m);
            return TROUBLE;
        }
        // A folder of it that is the base's own (a link there) takes nothing.
        if (folder_holds(".", (f + "/x").c_str())) {
            complain("%s is the message base's folder: no Maildir is made there", f.c_str());
            free_maildir(m);
            return TROUBLE;
        }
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
    // From here on, an interrupt waits for the files to be cleared away.
    hold_interrupts();
    m->holding = true;
    m->tmp_folder = open_folder_of((m->tmp + "x").c_str());
    m->new_folder = open_folder_of((m->into + "x").c_str());
    m->dir_folder = open_folder_of(m->ids_path.c_str());
    m->list_named = path_exists(m->ids_path.c_str());
    m->writeback = writeback_pays(m->tmp.c_str());
    if (!read_list(m, claims, expected)) {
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

bool maildir_has(const Maildir* m, const std::string& id) { return m->ids.find(id_key(id)) != nullptr; }

void maildir_list_also(Maildir* m, const std::string& id) {
    bool made;
    m->ids.take({id_key(id)}, &made);
    if (!made) return;
    m->also.append(id).push_back('\n');
}

int maildir_add(Maildir* m, const MailIds& ids, const ContentSum& content, int64_t time, std::string_view message) {
    const std::string& id = ids.message_id;
    const std::string name = maildir_name(id), path = m->tmp + name;
    CreateStatus cs;
    Stream* f = create_new_file(path.c_str(), &cs);
    if (!f && cs == CreateStatus::NAME_TAKEN && remove_file(path.c_str())) f = create_new_file(path.c_str(), &cs);
    if (!f) {
        complain("cannot create %s: %s", path.c_str(), failure_reason().c_str());
        return TROUBLE;
    }
    // Each write goes out as given: the time set after it stays.
    if (!stream_write(f, message.data(), message.size()) || (time >= 0 && !set_file_time(path.c_str(), time)) ||
        (m->writeback && !stream_start_writeback(f))) {
        const std::string why = failure_reason();
        stream_close(f);
        remove_file(path.c_str());
        complain("cannot write %s: %s", path.c_str(), why.c_str());
        return TROUBLE;
    }
    std::string line = id;
    if (ids.msgid_form) {
        char hex[32];
        put_key_hex(hex, {content.head, content.body});
        line.append(" ").append(hex, 32);
    }
    bool made;
    m->ids.take({id_key(id)}, &made);
    m->batch.push_back({name, std::move(line), f});
    m->batch_bytes += message.size();
    if (m->batch.size() >= BATCH_MESSAGES || m->batch_bytes >= BATCH_BYTES) return deliver(m);
    return DONE;
}

int close_maildir(Maildir* m, bool deliver_last, uint64_t* delivered) {
    int st = DONE;
    if (deliver_last) {
        st = deliver(m);
        // Ids listed with no file are written on their own where no batch took them.
        if (!m->also.empty() && !write_list(m, m->also)) {
            complain("cannot write %s: %s", m->ids_path.c_str(), failure_reason().c_str());
            st = TROUBLE;
        }
    } else {
        drop_batch(m);
    }
    *delivered = m->delivered;
    free_maildir(m);
    return st;
}

}  // namespace dorvex::info

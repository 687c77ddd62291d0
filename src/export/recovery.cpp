// Recovery, step by step (recovery.h gives the rules). An entry's own work
// file is the file at its work name that holds exactly the bytes the entry
// notes (work names are used again by later batches). Where it is gone, the
// dump was named, so the message is marked; where it is still there, the
// dump is named now and then marked. The record to mark is found by its
// message's identity, counted over the whole header file, marked or not:
// only where exactly one record is that message, and it lacks some of the
// entry's bits. Where none or several are (a changed record, an echomail
// dupe), nothing is marked, and the message may be exported again: no wrong
// record is ever marked.
#include "export/recovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "export/dump.h"
#include "platform/bytes.h"

namespace dorvex {

namespace {

// Where a group of entries stands, from what the output directory shows.
enum class GroupState {
    CANCELLED,  // taken back by its run: what is left of it goes
    AT_WORK,    // its work file still holds the dump: named now
    NAMED,      // its work file is gone: the dump was named
    LEFT,       // left as it is, with the journal, for the next run
    TO_MARK,    // named and synced, its one record found: marked
};

// The entries that speak of one dump: one work file holding the same bytes
// of the same message. A name taken late adds an entry with the new name;
// the last one names the dump.
struct Group {
    std::vector<size_t> entries;  // in journal order
    GroupState state = GroupState::NAMED;
    bool by_link = false;   // some entry notes a name given by link and unlink
    bool was_named = false; // NAMED when the directory was first looked at
    FileIdentity work{};    // the work file as its bytes were checked
    int matches = 0;        // records that are its message
    int32_t match_pos = 0;
    MessageHeader match{};  // the last of them, as it is now
};

struct Recovery {
    Delivery* d;
    const JournalContents& c;
    // The journal's name in the output directory but ".jnl": the files of
    // its key begin so. Another key's, where a moved base's is taken over.
    std::string prefix;
    bool own = true;  // the journal of this run's key
    std::vector<Group> groups;
    bool done = true;  // nothing of the journal must stay
    bool named = false;

    const JournalEntry& last(const Group& g) const { return c.entries[g.entries.back()]; }
    // Named once, as one this run leaves for later.
    void name() {
        if (own) {
            name_left_journal(d);
        } else if (!named) {
            named = true;
            console_out("Ignoring %s\\%s.jnl\n", d->output_dir, prefix.c_str());
        }
    }
    void keep(const std::string& work_name) {
        keep_work_file(d, work_name.c_str());
        done = false;
    }
};

constexpr uint16_t OWN_MARKS = HDR_DELETED | HDR_EXPORTED;

// Whether a name is a dump number (eight lower-case hexadecimal digits),
// ".", and the tail given.
bool dump_name_with(std::string_view n, std::string_view tail) {
    uint64_t number;
    return n.size() == 9 + tail.size() && n[8] == '.' && n.substr(9) == tail && parse_hex(n.substr(0, 8), &number);
}

// Whether the entry is of the forms this program makes for the journal's
// key, with the extension the journal's head notes.
bool own_entry(const std::string& prefix, const std::string& ext, const JournalEntry& e) {
    if (e.mark_bits == 0 || (e.mark_bits & ~OWN_MARKS) != 0) return false;
    const std::string& n = e.dump_name;
    if (!dump_name_with(n, ext)) return false;
    const size_t folder = n.find_last_of("\\/") + 1;  // npos + 1 is 0
    if (e.work_name.size() <= folder || e.work_name.compare(0, folder, n, 0, folder) != 0) return false;
    return work_number(prefix, std::string_view(e.work_name).substr(folder)) >= 0;
}

// Whether the file at the name holds exactly the bytes the entry notes,
// read through the descriptor whose identity *id then gives.
bool holds(OutputDir* out, const std::string& name, const JournalEntry& e, FileIdentity* id) {
    Stream* s = open_to_read_in(out, name.c_str());
    if (!s) return false;
    bool ok = stream_identity(s, id) && id->size == e.dump_size;
    if (ok) {
        Checksum sum;
        uint8_t buf[16384];
        for (size_t n; (n = stream_read(s, buf, sizeof buf)) > 0;) sum.add(buf, n);
        ok = sum.length == e.dump_size && sum.value() == e.dump_sum;
    }
    stream_close(s);
    return ok;
}

// Removes the file at the name where it is still the one that was checked.
bool remove_checked(OutputDir* out, const std::string& name, const FileIdentity& checked) {
    FileIdentity now;
    return identity_in(out, name.c_str(), &now) && same_file(now, checked) && remove_in(out, name.c_str());
}

// The dump name with the next number: its first eight characters are the
// number's hexadecimal digits.
void next_number(std::string* name) {
    uint32_t n = 0;
    for (size_t i = 0; i < 8; ++i) n = n << 4 | hex_digit_value((*name)[i]);
    put_hex(name->data(), static_cast<uint32_t>(n + 1), 8);
}

// Step 1: the entries of the program's own forms, grouped by their dump.
// One of any other form is left, with the journal, and named.
void group(Recovery* r) {
    std::map<std::tuple<std::string, uint64_t, uint64_t, uint64_t, uint64_t>, size_t> index;
    // A head lost to damage leaves this run's extension, as the rerun of a
    // killed run is given the same command line.
    const std::string ext = r->c.head_found ? r->c.ext : std::string(r->d->dump_ext);
    for (size_t i = 0; i < r->c.entries.size(); ++i) {
        const JournalEntry& e = r->c.entries[i];
        if (!own_entry(r->prefix, ext, e)) {
            r->done = false;
            r->name();
            continue;
        }
        auto [it, fresh] = index.emplace(
            std::make_tuple(e.work_name, e.dump_size, e.dump_sum, e.message.head, e.message.text), r->groups.size());
        if (fresh) r->groups.emplace_back();
        Group& g = r->groups[it->second];
        g.entries.push_back(i);
        if (e.cancelled) g.state = GroupState::CANCELLED;
        g.by_link = g.by_link || e.by_link;
    }
}

// Step 3: each group's work file looked at. A cancelled dump's goes where
// it still holds its bytes: its number may since be another's. A kill
// inside a rename by a new link and an unlink leaves the dump under both
// names: where the entry says the run named so, the work name goes and the
// dump stays. Elsewhere a second name proves nothing: anybody who may write
// the directory could have made it.
void look_at_work_files(Recovery* r) {
    OutputDir* out = r->d->out;
    for (Group& g : r->groups) {
        const JournalEntry& e = r->last(g);
        const bool here = holds(out, e.work_name, e, &g.work);
        if (g.state == GroupState::CANCELLED) {
            if (here && !remove_checked(out, e.work_name, g.work)) r->keep(e.work_name);
            continue;
        }
        g.state = here ? GroupState::AT_WORK : GroupState::NAMED;
        if (here && g.by_link && g.work.links > 1) {
            if (remove_checked(out, e.work_name, g.work)) {
                g.state = GroupState::NAMED;
            } else {
                g.state = GroupState::LEFT;
                r->keep(e.work_name);
            }
        }
        g.was_named = g.state == GroupState::NAMED;
    }
}

// The heads of the messages of the groups not left, sorted.
std::vector<uint64_t> heads_of(const Recovery* r) {
    std::vector<uint64_t> heads;
    for (const Group& g : r->groups)
        if (g.state != GroupState::LEFT) heads.push_back(r->last(g).message.head);
    std::sort(heads.begin(), heads.end());
    return heads;
}

// Step 2: one pass over the header file: how many records are each group's
// message. Only a record whose head matches one has its text read.
void find_records(Recovery* r) {
    Delivery* d = r->d;
    const std::vector<uint64_t> heads = heads_of(r);
    stream_seek(d->hdr, 0);
    MessageHeader record;
    for (int64_t pos = 0; read_next_header(d->hdr, &record) == HEADER_SIZE; pos += static_cast<int64_t>(HEADER_SIZE)) {
        const uint64_t head = identity_of_head(record);
        if (!std::binary_search(heads.begin(), heads.end(), head)) continue;
        bool read[2] = {false, false};
        uint64_t text[2] = {0, 0};
        for (Group& g : r->groups) {
            const JournalEntry& e = r->last(g);
            if (g.state == GroupState::LEFT || e.message.head != head) continue;
            // Read as the entry's run read it, once for each way of reading.
            const int style = e.new_style ? 1 : 0;
            if (!read[style]) {
                seek_message_text(d->txt, record);
                text[style] = identity_of_message(record, d->txt, e.new_style, &d->line).text;
                read[style] = true;
            }
            if (text[style] != e.message.text) continue;
            ++g.matches;
            g.match_pos = static_cast<int32_t>(pos);
            g.match = record;
        }
    }
}

// Whether the group's message is exactly one record, which lacks some of
// the entry's bits.
bool due(const Recovery* r, const Group& g) {
    const uint16_t bits = r->last(g).mark_bits;
    return g.matches == 1 && (g.match.flags() & bits) != bits;
}

// Step 4: a cancelled dump left at its name goes, but only where its
// message is one record still unmarked: a dump of a message marked since
// may be the one that export delivered.
void clear_cancelled_dumps(Recovery* r) {
    for (Group& g : r->groups) {
        if (g.state != GroupState::CANCELLED || !due(r, g)) continue;
        for (size_t i : g.entries) {
            const JournalEntry& e = r->c.entries[i];
            FileIdentity id;
            if (holds(r->d->out, e.dump_name, e, &id) && !remove_checked(r->d->out, e.dump_name, id)) r->done = false;
        }
    }
}

// Step 5: each dump still at its work name is named, where its message is
// due and no other dump of it was named; otherwise cancelled, then removed.
// A named dump whose record is due is to be marked. The names given are
// synced before any mark.
void name_or_cancel(Recovery* r) {
    Delivery* d = r->d;
    std::vector<std::string> named;
    std::vector<Group*> named_groups;
    for (Group& g : r->groups) {
        if (g.state == GroupState::NAMED) {
            if (due(r, g)) g.state = GroupState::TO_MARK;
            continue;
        }
        if (g.state != GroupState::AT_WORK) continue;
        const JournalEntry& e = r->last(g);
        bool has_dump = false;
        for (const Group& o : r->groups) has_dump = has_dump || (&o != &g && o.was_named && r->last(o).message == e.message);
        if (!due(r, g) || has_dump) {
            // Not its message's, or that is marked already (another run into
            // another directory exported it): cancelled, then removed.
            std::vector<int64_t> at;
            for (size_t i : g.entries) at.push_back(r->c.entries[i].at);
            if (!cancel_entries(d, at.data(), at.size()) || !remove_checked(d->out, e.work_name, g.work)) r->keep(e.work_name);
            g.state = GroupState::LEFT;
            continue;
        }
        // Its noted name where that is free, else the next number.
        JournalEntry as_named = e;
        as_named.by_link = g.by_link;
        const std::string& name = as_named.dump_name;
        FileIdentity now;
        if (name_dump(d, &as_named, true, nullptr, next_number) != RenameStatus::RENAMED) {
            g.state = GroupState::LEFT;
            r->keep(e.work_name);
            continue;
        }
        // The file named is the one whose bytes were checked, or none of ours.
        if (!identity_in(d->out, name.c_str(), &now) || !same_file(now, g.work)) {
            g.state = GroupState::LEFT;
            r->done = false;
            continue;
        }
        named.push_back(std::string(d->output_dir) + "\\" + name);
        named_groups.push_back(&g);
        g.state = GroupState::TO_MARK;
    }
    if (named.empty()) return;
    std::vector<const char*> paths;
    for (const std::string& p : named) paths.push_back(p.c_str());
    // Marked only once the names last; else the next run finds them named.
    if (!sync_folders(d, paths.data(), paths.size())) {
        for (Group* g : named_groups) g->state = GroupState::LEFT;
        r->done = false;
    }
}

// Step 6: the marks, the entry's own bits and no others, synced.
void mark(Recovery* r) {
    bool marked = false, failed = false;
    std::vector<int32_t> done_at;  // a record two dumps speak of is written once
    for (Group& g : r->groups) {
        if (g.state != GroupState::TO_MARK) continue;
        if (std::find(done_at.begin(), done_at.end(), g.match_pos) != done_at.end()) continue;
        done_at.push_back(g.match_pos);
        if (mark_record(r->d->hdr, &g.match, g.match_pos, r->last(g).mark_bits & OWN_MARKS, false))
            marked = true;
        else
            failed = true;
    }
    if (failed || (marked && !stream_sync(r->d->hdr))) {
        console_out("Can't write %s\n", r->d->hdr_name);
        r->done = false;
    }
}

// The work files of the key whose files begin with prefix that no entry
// needs: those in the output directory but the kept ones; with folders,
// also those in the folders of dump names with an extension of folders
// (the killed run's, and this run's), where nothing was kept. Only names
// of the key's work file form are removed, each beneath the directory:
// those of the listing of the directory taken before recovery began (top;
// only this run makes such names meanwhile, and it has not begun), which
// holds every name of the form where the directory could not be listed.
void clear_work_files(Delivery* d, const std::string& prefix, const bool* kept, bool folders, const std::string& ext,
                      const std::vector<std::string>& top) {
    for (const std::string& n : top)
        if (const int k = work_number(prefix, n); k >= 0 && (!kept || !kept[k])) remove_in(d->out, n.c_str());
    if (!folders) return;
    const std::string_view exts[2] = {ext, d->dump_ext};
    for (int x = 0; x < 2; ++x) {
        // "XXXXXXXX." and the extension's folder parts hold a dump's work file.
        const std::string_view e = exts[x];
        const size_t cut = e.find_last_of("\\/");
        if (cut == std::string_view::npos || (x == 1 && e == exts[0])) continue;
        const std::string_view parts = e.substr(0, cut);
        const std::string_view first = parts.substr(0, parts.find_first_of("\\/"));
        for (const std::string& n : top) {
            if (!dump_name_with(n, first)) continue;
            const std::string folder = n.substr(0, 9) + std::string(parts);
            std::vector<std::string> inside;
            if (!list_in(d->out, folder.c_str(), &inside)) continue;
            for (const std::string& m : inside)
                if (work_number(prefix, m) >= 0) remove_in(d->out, (folder + "\\" + m).c_str());
        }
    }
}

void read_whole(Stream* s, std::vector<uint8_t>* out) {
    uint8_t buf[16384];
    for (size_t n; (n = stream_read(s, buf, sizeof buf)) > 0;) out->insert(out->end(), buf, buf + n);
}

// Steps 2 to 6, once the entries are grouped and their records found.
void finish(Recovery* r) {
    // A base that could not be read through tells not which records are
    // the messages: all is left as it is, for a later run. The walk then
    // stops at the same fault. Only the work files still there are kept:
    // a name given already holds no slot of this run.
    if (stream_read_failed(r->d->hdr) || stream_read_failed(r->d->txt)) {
        r->done = false;
        for (const Group& g : r->groups)
            if (exists_in(r->d->out, r->last(g).work_name.c_str())) r->keep(r->last(g).work_name);
        return;
    }
    look_at_work_files(r);
    clear_cancelled_dumps(r);
    name_or_cancel(r);
    mark(r);
}

// Whether another key's journal of this area is this base's, seen from
// another path (a folder renamed, a restore elsewhere, a bind mount, a
// drive under another letter): every entry is of the forms the program
// makes and is the message of some record of this header file, and the
// header file its head names is provably not there, or is this very file,
// or holds none of the entries' messages. A disk not mounted and a base
// deleted look the same; the entries keep another live base's journal,
// whose taking over would cancel its work and send its dumps out again.
bool moved_here(Recovery* r) {
    Delivery* d = r->d;
    if (!r->c.head_found || r->c.area != d->area) return false;
    group(r);
    if (!r->done) return false;
    find_records(r);
    for (const Group& g : r->groups)
        if (g.matches == 0) return false;
    Stream* old = nullptr;
    const NamedFile there = open_named_base_file(r->c.base_dir.c_str(), d->hdr_name, &old);
    if (there != NamedFile::OPENED) return there == NamedFile::ABSENT;
    FileIdentity a, b;
    bool here = stream_identity(old, &a) && stream_identity(d->hdr, &b) && same_file(a, b);
    if (!here && !r->groups.empty()) {
        // Its records' heads alone: one that matches keeps the journal
        // where it is. No group is left yet: the heads are all of them.
        const std::vector<uint64_t> heads = heads_of(r);
        here = true;
        MessageHeader record;
        while (here && read_next_header(old, &record) == HEADER_SIZE)
            here = !std::binary_search(heads.begin(), heads.end(), identity_of_head(record));
    }
    stream_close(old);
    return here;
}

// Where a delivery's notes and cancels go: the journal, its end, and
// whether it must stay.
struct JournalPlace {
    Stream* journal;
    int64_t end;
    bool keep;
};

// Gives the delivery the journal place; yields the one it had.
JournalPlace swap_journal(Delivery* d, const JournalPlace& to) {
    const JournalPlace was{d->journal, d->journal_end, d->keep_journal};
    d->journal = to.journal;
    d->journal_end = to.end;
    d->keep_journal = to.keep;
    return was;
}

// The journals of this area that another key's runs left here. One whose
// lock file is held is a live run's, whose lines would come at random: it
// is left unnamed, and its lock file is tried, never waited for. One of a
// killed run is taken over and finished where it is this base's, seen
// from another path (moved_here), with the files of its key; any other is
// named once, so that no file is left silently. names: the output
// directory's.
void recover_moved(Delivery* d, const std::vector<std::string>& names) {
    const char* own = name_in_output(d, d->journal_path);
    const size_t key_at = std::strlen(".dorvex-00000000-");
    for (const std::string& n : names) {
        if (n.size() != std::strlen(own) || n.compare(0, key_at, own, key_at) != 0 || n == own ||
            n.compare(n.size() - 4, 4, ".jnl") != 0)
            continue;
        uint64_t key;
        if (!parse_hex(std::string_view(n).substr(key_at, 16), &key)) continue;
        const std::string prefix = n.substr(0, n.size() - 4);
        const std::string lock = std::string(d->output_dir) + "\\" + prefix + ".lck";
        LockFile* held = nullptr;
        if (take_lock_file(lock.c_str(), false, &held) != LockStatus::LOCKED) continue;
        Stream* j = open_journal_file_in(d->out, n.c_str(), false);
        std::vector<uint8_t> bytes;
        if (j) read_whole(j, &bytes);
        const JournalContents c = read_journal(bytes.data(), bytes.size());
        Recovery r{d, c, prefix, false, {}};
        if (!j || !moved_here(&r)) {
            r.name();
            if (j) stream_close(j);
            release_lock_file(held);
            continue;
        }
        // Its notes and cancels go to it, not to this run's journal.
        const JournalPlace ours = swap_journal(d, {j, static_cast<int64_t>(bytes.size()), false});
        finish(&r);
        const bool done = r.done && !d->keep_journal;
        swap_journal(d, ours);
        stream_close(j);
        // Its key's work files go before it does: a kill between finds them again.
        if (done) {
            clear_work_files(d, prefix, nullptr, true, c.ext, names);
            remove_in(d->out, n.c_str());
        }
        release_lock_file(held);
    }
    stream_seek(d->hdr, 0);
}

}  // namespace

void recover(Delivery* d) {
    // Listed once: the journals of other keys, and the work files to clear.
    std::vector<std::string> names;
    const bool listed = list_output_dir(d->out, &names);
    if (listed) {
        recover_moved(d, names);
    } else {
        // Where it cannot be listed, every work name of the key is tried.
        names.clear();
        for (int k = 0; k < WORK_FILES; ++k) names.push_back(d->work_names[k]);
    }
    const char* journal_name = name_in_output(d, d->journal_path);
    const std::string prefix = d->own_prefix;
    std::string ext = d->dump_ext;
    bool remove_journal = false;
    Stream* j = open_journal_file_in(d->out, journal_name, false);
    if (!j) {
        // None there, or one this run may not read: then nothing it could
        // name is touched, and it is named.
        d->may_clear = !exists_in(d->out, journal_name);
        if (!d->may_clear) name_left_journal(d);
    } else {
        std::vector<uint8_t> bytes;
        read_whole(j, &bytes);
        const JournalContents c = read_journal(bytes.data(), bytes.size());
        if (c.head_found && (c.area != d->area || c.base_dir != d->base_dir)) {
            // Another base's or area's, by a clash of keys: left as it is,
            // and with it every work file of that name.
            stream_close(j);
            name_left_journal(d);
            return;
        }
        if (c.head_found) ext = c.ext;
        d->may_clear = true;
        d->journal = j;
        d->journal_end = static_cast<int64_t>(bytes.size());
        Recovery r{d, c, prefix, true, {}};
        group(&r);
        find_records(&r);
        finish(&r);
        if (r.done) {
            stream_close(j);
            d->journal = nullptr;
            remove_journal = true;
        } else {
            d->keep_journal = true;
        }
        stream_seek(d->hdr, 0);
    }
    // The lock file is held: work files here that no entry needs are a
    // killed run's, and never named; in folders of their own only where
    // the journal keeps none.
    if (d->may_clear) clear_work_files(d, prefix, d->work_kept, !d->keep_journal && listed, ext, names);
    // Its work files went before it does: a kill between finds them again.
    if (remove_journal) remove_in(d->out, journal_name);
}

}  // namespace dorvex

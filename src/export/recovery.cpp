// Recovery: what a killed run left in its journal, finished before the walk
// of the next run begins.
//
// An entry's own work file is the file at its work name that holds exactly
// the bytes the entry notes (work names are used again by later batches).
// Where it is gone, the dump was named, so the message is marked; where it
// is still there, the dump is named now and then marked. The record to mark
// is found by its message's identity, counted over the whole header file,
// marked or not: only where exactly one record is that message, and it lacks
// some of the entry's bits. Where none or several are (a changed record, an
// echomail dupe), nothing is marked, and the message may be exported again:
// no wrong record is ever marked.
#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "export/delivery.h"
#include "export/dump.h"
#include "platform/bytes.h"

namespace dorvex {

namespace {

// The entries that speak of one dump: one work file holding the same bytes
// of the same message. A name taken late adds an entry with the new name;
// the last one names the dump.
struct Group {
    std::vector<size_t> entries;  // in journal order
    bool cancelled = false;
    bool work_here = false;  // the work file still holds the dump
    bool stuck = false;      // left as it is for the next run
    int matches = 0;         // records that are its message
    int32_t match_pos = 0;
    MessageHeader match{};   // the last of them, as it is now
    bool mark = false;
};

std::string in_output(const Delivery* d, const std::string& name) { return std::string(d->output_dir) + "\\" + name; }

// Whether the file at path holds exactly the bytes the entry notes.
bool holds(const std::string& path, const JournalEntry& e) {
    Stream* s = open_to_read(path.c_str());
    if (!s) return false;
    FileIdentity id;
    bool ok = stream_identity(s, &id) && id.size == e.dump_size;
    if (ok) {
        Checksum sum;
        uint8_t buf[16384];
        for (size_t n; (n = stream_read(s, buf, sizeof buf)) > 0;) sum.add(buf, n);
        ok = sum.length == e.dump_size && sum.value() == e.dump_sum;
    }
    stream_close(s);
    return ok;
}

// Two names of one file, now.
bool one_file(const std::string& a, const std::string& b) {
    FileIdentity x, y;
    return path_identity(a.c_str(), &x) && path_identity(b.c_str(), &y) && same_file(x, y);
}

// The dump name with the next number: its first eight characters are the
// number's hexadecimal digits.
bool next_number(std::string* name) {
    if (name->size() < 8) return false;
    uint32_t n = 0;
    for (size_t i = 0; i < 8; ++i) {
        const unsigned digit = hex_digit_value((*name)[i]);
        if (digit > 15) return false;
        n = n << 4 | digit;
    }
    put_hex(name->data(), static_cast<uint32_t>(n + 1), 8);
    return true;
}

// One pass over the header file: how many records are each group's message.
// Only a record whose head matches one has its text read.
void find_records(Delivery* d, std::vector<Group>& groups, const std::vector<JournalEntry>& es) {
    std::vector<uint64_t> heads;
    for (const Group& g : groups)
        if (!g.cancelled && !g.stuck) heads.push_back(es[g.entries.back()].message.head);
    std::sort(heads.begin(), heads.end());
    stream_seek(d->hdr, 0);
    MessageHeader record;
    for (int64_t pos = 0; read_next_header(d->hdr, &record) == HEADER_SIZE; pos += static_cast<int64_t>(HEADER_SIZE)) {
        const uint64_t head = identity_of_head(record);
        if (!std::binary_search(heads.begin(), heads.end(), head)) continue;
        bool read[2] = {false, false};
        uint64_t text[2] = {0, 0};
        for (Group& g : groups) {
            const JournalEntry& e = es[g.entries.back()];
            if (g.cancelled || g.stuck || e.message.head != head) continue;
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

std::vector<int64_t> places(const Group& g, const std::vector<JournalEntry>& es) {
    std::vector<int64_t> at;
    for (size_t i : g.entries) at.push_back(es[i].at);
    return at;
}

}  // namespace

bool recover_journal(Delivery* d, const JournalContents& c) {
    const std::vector<JournalEntry>& es = c.entries;
    std::map<std::tuple<std::string, uint64_t, uint64_t, uint64_t, uint64_t>, size_t> index;
    std::vector<Group> groups;
    for (size_t i = 0; i < es.size(); ++i) {
        const JournalEntry& e = es[i];
        auto [it, fresh] =
            index.emplace(std::make_tuple(e.work_name, e.dump_size, e.dump_sum, e.message.head, e.message.text),
                          groups.size());
        if (fresh) groups.emplace_back();
        Group& g = groups[it->second];
        g.entries.push_back(i);
        g.cancelled = g.cancelled || e.cancelled;
    }

    bool done = true;
    for (Group& g : groups) {
        const JournalEntry& last = es[g.entries.back()];
        const std::string work = in_output(d, last.work_name);
        g.work_here = holds(work, last);
        if (g.cancelled) {
            // Its removal was cut short. What is left of it goes, where it
            // still holds its bytes: its number may since be another's.
            if (g.work_here && !remove_file(work.c_str())) {
                keep_work_file(d, work.c_str());
                done = false;
            }
            for (size_t i : g.entries) {
                const std::string dump = in_output(d, es[i].dump_name);
                if (holds(dump, es[i]) && !remove_file(dump.c_str())) done = false;
            }
            continue;
        }
        if (!g.work_here) continue;
        // A kill inside a rename by a new link and an unlink leaves the dump
        // under both names: the work name goes, the dump stays.
        for (size_t i : g.entries) {
            if (!one_file(work, in_output(d, es[i].dump_name))) continue;
            if (remove_file(work.c_str())) {
                g.work_here = false;
            } else {
                g.stuck = true;
                keep_work_file(d, work.c_str());
                done = false;
            }
            break;
        }
    }
    find_records(d, groups, es);

    std::vector<std::string> named;
    std::vector<Group*> named_groups;
    for (Group& g : groups) {
        if (g.cancelled || g.stuck) continue;
        const JournalEntry& last = es[g.entries.back()];
        const bool due = g.matches == 1 && (g.match.flags() & last.mark_bits) != last.mark_bits;
        if (!g.work_here) {
            g.mark = due;
            continue;
        }
        // One dump of a message at most: where another of its dumps was
        // named, this one never is.
        bool has_dump = false;
        for (const Group& o : groups)
            has_dump = has_dump || (&o != &g && !o.cancelled && !o.work_here && es[o.entries.back()].message == last.message);
        const std::string work = in_output(d, last.work_name);
        if (!due || has_dump) {
            // Not its message's, or that is marked already (another run into
            // another directory exported it): cancelled, then removed.
            const std::vector<int64_t> at = places(g, es);
            if (!cancel_entries(d, at.data(), at.size()) || !remove_file(work.c_str())) {
                keep_work_file(d, work.c_str());
                done = false;
            }
            continue;
        }
        // Named now: under its noted name where that is free, else under the
        // next number, noted before the rename.
        std::string name = last.dump_name;
        RenameStatus st = rename_noreplace(work.c_str(), in_output(d, name).c_str());
        while (st == RenameStatus::NAME_TAKEN && next_number(&name)) {
            JournalEntry again = last;
            again.dump_name = name;
            int64_t at;
            if (note_dumps(d, &again, 1, &at) != Noted::NOTED) break;
            st = rename_noreplace(work.c_str(), in_output(d, name).c_str());
        }
        if (st != RenameStatus::RENAMED) {
            keep_work_file(d, work.c_str());
            done = false;
            continue;
        }
        named.push_back(in_output(d, name));
        named_groups.push_back(&g);
        g.mark = true;
    }
    if (!named.empty()) {
        std::vector<const char*> paths;
        for (const std::string& p : named) paths.push_back(p.c_str());
        // Marked only once the names last; else the next run finds them named.
        if (!sync_folders(d, paths.data(), paths.size())) {
            for (Group* g : named_groups) g->mark = false;
            done = false;
        }
    }

    bool marked = false, failed = false;
    for (Group& g : groups) {
        if (!g.mark) continue;
        if (mark_record(d->hdr, &g.match, g.match_pos, es[g.entries.back()].mark_bits, false))
            marked = true;
        else
            failed = true;
    }
    if (failed || (marked && !stream_sync(d->hdr))) {
        console_out("Can't write %s\n", d->hdr_name);
        done = false;
    }
    return done;
}

}  // namespace dorvex

#include "info/news_state.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include "info/nntp_base.h"
#include "info/output.h"
#include "platform/bytes.h"
#include "platform/platform.h"

namespace dorvex::info {

namespace {

// Seeds that keep one file's entries from passing for another's.
constexpr uint64_t NUMBERS_SEED = 0x6E756D62657273u, HIGH_SEED = 0x68696768u, GROUPS_SEED = 0x67726F757073u,
                   BASE_SEED = 0x62617365u;
constexpr size_t NUMBER_ENTRY = 16 + 1 + 32 + 1 + 16 + 1;  // "NUMBER ID-KEY SUM\n"
constexpr size_t HIGH_SLOT = 16 + 1 + 16 + 1;              // "NUMBER SUM\n"
constexpr size_t LONGEST_GROUPS_LINE = 1024;

struct NumberSlot {
    IdKey key;
    uint64_t number = 0;
};
using NumberTable = FlatTable<NumberSlot>;

struct AreaNumbers {
    NumberTable table;
    uint64_t high = 0;
};

struct FixedName {
    int32_t area = 0;
    std::string prefix, name;
};

std::string hex(uint64_t v, int digits) {
    char b[16];
    return std::string(b, put_hex(b, v, digits));
}

// A line's text with its sum after a separator, and its end.
std::string summed(std::string text, char separator, uint64_t seed) {
    const uint64_t sum = checksum_of(text.data(), text.size(), seed);
    text.push_back(separator);
    text += hex(sum, 16);
    text.push_back('\n');
    return text;
}

// The text of a whole line (with its end) whose sum follows the separator
// as 16 hex digits; false where it does not check out.
bool checked(std::string_view line, char separator, uint64_t seed, std::string_view* text) {
    uint64_t sum;
    if (line.size() < 18 || line.back() != '\n' || line[line.size() - 18] != separator ||
        !parse_hex(line.substr(line.size() - 17, 16), &sum))
        return false;
    *text = line.substr(0, line.size() - 18);
    return checksum_of(text->data(), text->size(), seed) == sum;
}

}  // namespace

// What one process keeps of the state. Its files are read again whenever
// the lock is taken, never trusted from an earlier read: another process
// may have given numbers since.
struct NewsState {
    std::string dir;              // as given, for the lines told
    OutputDir* folder = nullptr;  // null: the state is kept in memory
    Folder* names = nullptr;      // forces the names of new files out
    std::string stem;             // "dorvex-KEY"
    std::unordered_map<int32_t, AreaNumbers> memory;
    std::vector<FixedName> memory_names;
};

namespace {

std::string path_of(const NewsState* s, const std::string& name) { return s->dir + "/" + name; }

// The names of an area's files begin so.
std::string area_stem(const NewsState* s, int32_t area) { return s->stem + "-" + hex(static_cast<uint32_t>(area), 8); }

// Opens a file of the state, made where missing; *made says so. An
// existing one that is not a regular file of this user's that only this
// user may write is refused, told.
Stream* open_state_file(NewsState* s, const std::string& name, bool* made) {
    *made = false;
    for (int tries = 0; tries < 2; ++tries) {
        if (Stream* f = open_journal_file_in(s->folder, name.c_str(), false)) return f;
        if (exists_in(s->folder, name.c_str())) break;
        if (Stream* f = open_journal_file_in(s->folder, name.c_str(), true)) {
            *made = true;
            return f;
        }
        // Taken before the look below, which has a reason of its own.
        const std::string why = failure_reason();
        if (!exists_in(s->folder, name.c_str())) {
            complain("cannot write %s: %s", path_of(s, name).c_str(), why.c_str());
            return nullptr;
        }
        // Another process made it meanwhile: opened as it is.
    }
    complain("cannot use %s: it is not a regular file of this user's that only this user may write",
             path_of(s, name).c_str());
    return nullptr;
}

bool read_all(const NewsState* s, Stream* f, const std::string& name, std::string* bytes) {
    bytes->clear();
    std::string why;
    if (stream_seek(f, 0)) {
        // In one piece where its size is known (a numbers file holds 67
        // bytes a message), then whatever came after the look.
        FileIdentity id;
        if (stream_identity(f, &id)) {
            bytes->resize(id.size);
            bytes->resize(stream_read(f, bytes->data(), bytes->size()));
        }
        char chunk[1 << 16];
        for (size_t got; (got = stream_read(f, chunk, sizeof chunk)) > 0;) bytes->append(chunk, got);
        // A read that failed is no end of the file: what came before it
        // is not the whole state.
        if (!stream_read_failed(f, &why)) return true;
    } else {
        why = failure_reason();
    }
    complain("cannot read %s: %s", path_of(s, name).c_str(), why.c_str());
    return false;
}

// Appends the lines where the file's whole entries end, cutting off what
// is left of a damaged one first; names a new file's name in the folder.
bool write_at(NewsState* s, Stream* f, const std::string& name, bool made, uint64_t at, uint64_t size,
              const std::string& lines) {
    bool ok = (at == size || stream_truncate(f, static_cast<int64_t>(at))) && stream_seek(f, static_cast<int64_t>(at)) &&
              stream_write(f, lines.data(), lines.size()) && stream_sync(f);
    if (ok && made) ok = sync_folder(s->names, path_of(s, name).c_str());
    if (!ok) complain("cannot write %s: %s", path_of(s, name).c_str(), failure_reason().c_str());
    return ok;
}

void tell_damage(const NewsState* s, const std::string& name, uint64_t whole, const char* what) {
    complain("%s is cut or damaged after %llu whole %s: it is read up to there", path_of(s, name).c_str(),
             static_cast<unsigned long long>(whole), what);
}

// The lock that one process at a time gives numbers and names under:
// one byte of the lock file, held until the stream closes.
Stream* take_state_lock(NewsState* s) {
    bool made;
    const std::string name = s->stem + ".lock";
    Stream* f = open_state_file(s, name, &made);
    if (f && lock_area(f, true) != LockStatus::LOCKED) {
        complain("cannot lock %s: %s", path_of(s, name).c_str(), failure_reason().c_str());
        stream_close(f);
        return nullptr;
    }
    return f;
}

// The high-water mark of its two slots, the higher that checks out: a
// write cut short spoils only the slot it went to, the lower one.
uint64_t read_high(const std::string& bytes, int* lower_slot) {
    uint64_t v[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        std::string_view text;
        if (bytes.size() >= (i + 1) * HIGH_SLOT &&
            checked(std::string_view(bytes).substr(i * HIGH_SLOT, HIGH_SLOT), ' ', HIGH_SEED, &text))
            parse_hex(text, &v[i]);
    }
    *lower_slot = v[0] <= v[1] ? 0 : 1;
    return v[0] > v[1] ? v[0] : v[1];
}

// The numbers file's whole entries into n, up to the first that is cut or
// damaged; the size they take.
uint64_t read_numbers(const std::string& bytes, AreaNumbers* n) {
    uint64_t at = 0;
    for (; at + NUMBER_ENTRY <= bytes.size(); at += NUMBER_ENTRY) {
        std::string_view text;
        uint64_t number;
        IdKey key;
        if (!checked(std::string_view(bytes).substr(at, NUMBER_ENTRY), ' ', NUMBERS_SEED, &text) || text[16] != ' ' ||
            !parse_hex(text.substr(0, 16), &number) || number == 0 || !parse_key_hex(text.substr(17, 32), &key) ||
            key == IdKey{})  // no id has the free slots' key
            break;
        bool made;
        n->table.take({key, number}, &made);  // the first entry of a key counts
        if (number > n->high) n->high = number;
    }
    return at;
}

std::string number_entry(uint64_t number, const IdKey& key) {
    char k[32];
    put_key_hex(k, key);
    return summed(hex(number, 16) + " " + std::string(k, sizeof k), ' ', NUMBERS_SEED);
}

// Numbers for the keys not in n yet, above its mark; their entries.
void number_new(AreaNumbers* n, const std::vector<IdKey>& ids, std::vector<uint64_t>* numbers, std::string* entries) {
    numbers->clear();
    n->table.reserve(n->table.size() + ids.size());
    for (const IdKey& k : ids) {
        bool made;
        NumberSlot* slot = n->table.take({k, n->high + 1}, &made);
        if (made) {
            ++n->high;
            if (entries) *entries += number_entry(slot->number, k);
        }
        numbers->push_back(slot->number);
    }
}

// The proof of a numbers file that holds kept then added, and of a mark
// file that holds high.
NumbersProof proof_of(std::string_view kept, std::string_view added, std::string_view high) {
    Checksum numbers, mark;
    numbers.add(kept.data(), kept.size());
    numbers.add(added.data(), added.size());
    mark.add(high.data(), high.size());
    return {{kept.size() + added.size(), numbers.value(), high.size(), mark.value()}};
}

int give_in_files(NewsState* s, int32_t area, const std::vector<IdKey>& ids, std::vector<uint64_t>* numbers,
                  uint64_t* high, NumbersProof* proof) {
    const std::string stem = area_stem(s, area);
    const std::string numbers_name = stem + ".numbers", high_name = stem + ".high";
    Stream* lock = take_state_lock(s);
    if (!lock) return TROUBLE;
    bool numbers_made, high_made;
    Stream* nf = open_state_file(s, numbers_name, &numbers_made);
    Stream* hf = nf ? open_state_file(s, high_name, &high_made) : nullptr;
    int st = hf ? DONE : TROUBLE;
    std::string high_bytes, bytes;
    if (!st && !(read_all(s, hf, high_name, &high_bytes) && read_all(s, nf, numbers_name, &bytes))) st = TROUBLE;
    if (!st) {
        int slot;
        AreaNumbers n;
        n.high = read_high(high_bytes, &slot);
        if (!high_bytes.empty() && n.high == 0) tell_damage(s, high_name, 0, "marks");
        const uint64_t whole = read_numbers(bytes, &n);
        if (whole < bytes.size()) tell_damage(s, numbers_name, whole / NUMBER_ENTRY, "entries");
        std::string entries;
        number_new(&n, ids, numbers, &entries);
        // The mark first: an entry it does not cover is never written, so
        // that a number whose entry is lost is never given again.
        if (!entries.empty()) {
            const std::string mark = summed(hex(n.high, 16), ' ', HIGH_SEED);
            if (!write_at(s, hf, high_name, high_made, slot * HIGH_SLOT, slot * HIGH_SLOT, mark) ||
                !write_at(s, nf, numbers_name, numbers_made, whole, bytes.size(), entries))
                st = TROUBLE;
            // The mark file as the slot's write leaves it.
            if (high_bytes.size() < slot * HIGH_SLOT + HIGH_SLOT) high_bytes.resize(slot * HIGH_SLOT + HIGH_SLOT);
            high_bytes.replace(slot * HIGH_SLOT, HIGH_SLOT, mark);
        } else if (whole < bytes.size() && !write_at(s, nf, numbers_name, false, whole, bytes.size(), "")) {
            st = TROUBLE;
        }
        *high = n.high;
        if (proof) *proof = proof_of(std::string_view(bytes).substr(0, whole), entries, high_bytes);
    }
    if (hf) stream_close(hf);
    if (nf) stream_close(nf);
    stream_close(lock);
    return st;
}

// The groups file's whole lines, up to the first cut or damaged; the size
// they take.
uint64_t read_names(const std::string& bytes, std::vector<FixedName>* names) {
    uint64_t at = 0;
    for (size_t end; (end = bytes.find('\n', at)) != std::string::npos && end - at < LONGEST_GROUPS_LINE; at = end + 1) {
        std::string_view text;
        if (!checked(std::string_view(bytes).substr(at, end + 1 - at), '\t', GROUPS_SEED, &text)) break;
        const size_t t1 = text.find('\t'), t2 = text.find('\t', t1 + 1);
        uint64_t area;
        if (t1 != 8 || t2 == std::string_view::npos || !parse_hex(text.substr(0, 8), &area) ||
            text.find('\t', t2 + 1) != std::string_view::npos || t2 + 1 == text.size())
            break;
        names->push_back({static_cast<int32_t>(area), std::string(text.substr(9, t2 - 9)), std::string(text.substr(t2 + 1))});
    }
    return at;
}

// Names for the areas from the ones fixed; the new ones fixed get lines.
void name_areas(std::vector<FixedName>* fixed, const std::string& prefix, std::vector<std::pair<int32_t, std::string>>* areas,
                std::string* lines) {
    for (auto& [area, name] : *areas) {
        const FixedName* known = nullptr;
        for (const FixedName& f : *fixed)
            if (f.area == area && f.prefix == prefix) known = &f;
        if (known) {
            name = known->name;
            continue;
        }
        // A name another area holds, under any prefix, takes the area's number.
        for (bool taken = true; taken;) {
            taken = false;
            for (const FixedName& f : *fixed) taken |= f.name == name;
            if (taken) name.append(".").append(std::to_string(area));
        }
        fixed->push_back({area, prefix, name});
        if (lines) *lines += summed(hex(static_cast<uint32_t>(area), 8) + "\t" + prefix + "\t" + name, '\t', GROUPS_SEED);
    }
}

// Notes the base in its file, and says so where it names another.
int note_base(NewsState* s, const std::string& base) {
    const std::string name = s->stem + ".base";
    bool made;
    Stream* f = open_state_file(s, name, &made);
    if (!f) return TROUBLE;
    std::string bytes;
    std::string_view noted;
    int st = DONE;
    if (!read_all(s, f, name, &bytes)) {
        st = TROUBLE;
    } else if (!checked(bytes, ' ', BASE_SEED, &noted)) {
        if (!bytes.empty()) complain("%s is damaged: the base is noted again", path_of(s, name).c_str());
        noted = {};
    }
    if (!st && noted != base) {
        if (!noted.empty())
            complain("the state in %s was kept for the base %.*s; it now serves %s", s->dir.c_str(),
                     static_cast<int>(noted.size()), noted.data(), base.c_str());
        if (!write_at(s, f, name, made, 0, bytes.size(), summed(base, ' ', BASE_SEED))) st = TROUBLE;
    }
    stream_close(f);
    return st;
}

// Whether the folder at path, its links followed, is the base's (the
// current one) or inside it: itself or a folder above it is the base's,
// told by the folders' identities, not by their names.
bool in_base(const std::string& path) {
    std::string real, why;
    if (!resolve_output_path(path.c_str(), &real, &why)) return false;
    for (;;) {
        if (folder_holds(".", (real + "/x").c_str())) return true;
        const size_t cut = real.find_last_of("/\\");
        if (cut == std::string::npos || real.size() == cut + 1) return false;
        // The root keeps its separator: "/", "C:\\".
        real.erase(cut == 0 || real[cut - 1] == ':' ? cut + 1 : cut);
    }
}

// Makes the folder and those above it where missing, refusing any in the base.
int make_state_folder(const std::string& dir, const std::string& base) {
    for (size_t at = 1;; ++at) {
        at = dir.find_first_of("/\\", at);
        const std::string part = dir.substr(0, at);
        if (part.back() == ':' && at != std::string::npos) continue;  // a drive
        if (in_base(part)) {
            complain("the state folder %s is inside the message base's folder %s: give another with --state",
                     dir.c_str(), base.c_str());
            return TROUBLE;
        }
        if (!make_folder(part.c_str())) {
            complain("cannot make the state folder %s: %s", dir.c_str(), failure_reason().c_str());
            return TROUBLE;
        }
        if (at == std::string::npos) return DONE;
    }
}

}  // namespace

bool default_state_folder(std::string* dir) {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_STATE_HOME is ignored, as the base directory rules say.
    if (xdg && xdg[0] == '/')
        *dir = xdg;
    else if (home && home[0])
        *dir = std::string(home) + "/.local/state";
    else
        return false;
    *dir += "/dorvex-info";
    return true;
}

int open_news_state(const char* dir, NewsState** out) {
    *out = nullptr;
    NewsState* s = new NewsState;
    if (!dir) {
        *out = s;
        return DONE;
    }
    s->dir = dir;
    while (s->dir.size() > 1 && s->dir.back() == '/') s->dir.pop_back();
    std::string base;
    if (!current_directory_name(&base)) {
        complain("cannot name the message base's folder: %s", failure_reason().c_str());
        delete s;
        return TROUBLE;
    }
    s->stem = "dorvex-" + hex(checksum_of(base.data(), base.size()), 16);
    int st = make_state_folder(s->dir, base);
    if (!st) {
        s->folder = open_output_dir(s->dir.c_str());
        s->names = open_folder_of(path_of(s, s->stem).c_str());
        if (!s->folder) {
            complain("cannot open the state folder %s: %s", s->dir.c_str(), failure_reason().c_str());
            st = TROUBLE;
        } else if (!output_dir_is_private(s->folder)) {
            // Whoever else may write the folder may remove the numbers
            // files, and a number served would then be given again. The
            // folder as opened counts: a link to it is the user's word.
            complain("cannot use the state folder %s: it is not a folder of this user's that only this user may write",
                     s->dir.c_str());
            st = TROUBLE;
        }
    }
    if (!st) {
        Stream* lock = take_state_lock(s);
        st = lock ? note_base(s, base) : TROUBLE;
        if (lock) stream_close(lock);
    }
    if (st) {
        close_news_state(s);
        return st;
    }
    *out = s;
    return DONE;
}

void close_news_state(NewsState* s) {
    if (!s) return;
    close_output_dir(s->folder);
    if (s->names) close_folder(s->names);
    delete s;
}

int fix_group_names(NewsState* s, const std::string& prefix, std::vector<std::pair<int32_t, std::string>>* names) {
    if (!s->folder) {
        name_areas(&s->memory_names, prefix, names, nullptr);
        return DONE;
    }
    const std::string name = s->stem + ".groups";
    Stream* lock = take_state_lock(s);
    if (!lock) return TROUBLE;
    bool made;
    Stream* f = open_state_file(s, name, &made);
    std::string bytes;
    int st = f ? DONE : TROUBLE;
    if (!st && !read_all(s, f, name, &bytes)) st = TROUBLE;
    if (!st) {
        std::vector<FixedName> fixed;
        const uint64_t whole = read_names(bytes, &fixed);
        if (whole < bytes.size()) tell_damage(s, name, fixed.size(), "lines");
        std::string lines;
        name_areas(&fixed, prefix, names, &lines);
        if ((whole < bytes.size() || !lines.empty()) && !write_at(s, f, name, made, whole, bytes.size(), lines))
            st = TROUBLE;
    }
    if (f) stream_close(f);
    stream_close(lock);
    return st;
}

namespace {

// A kept load: its first line names the form and its number; then, in
// 8-byte little-endian words where not said otherwise, the key's length
// and the key; the numbers file's and the mark file's sizes and sums; the
// mark; the count of articles and the overview's size; the articles of
// LOAD_ARTICLE bytes (number, then index, date, overview place and size
// in 4 bytes each); the overview; a sum of all that precedes it. A load
// of another form number is no damage: another version made it.
constexpr std::string_view LOAD_FORM = "dorvex-info area load ", LOAD_FORM_NUMBER = "1\n";
constexpr size_t LOAD_ARTICLE = 8 + 4 * 4;
constexpr size_t LOAD_COUNTS = 8 * 7;  // the numbers' proof, the mark, the counts

void put_u64(std::string* out, uint64_t v) {
    uint8_t b[8];
    store_u64le(b, v);
    out->append(reinterpret_cast<const char*>(b), 8);
}

uint64_t u64_at(std::string_view bytes, size_t at) { return load_u64le(reinterpret_cast<const uint8_t*>(bytes.data() + at)); }

// The sizes and sums of the area's numbers and mark files (missing ones
// count as empty); false where one cannot be read (told).
bool numbers_proof(NewsState* s, int32_t area, NumbersProof* proof) {
    const std::string stem = area_stem(s, area);
    int k = 0;
    for (const std::string& name : {stem + ".numbers", stem + ".high"}) {
        Checksum sum;
        uint64_t size = 0;
        if (Stream* f = open_journal_file_in(s->folder, name.c_str(), false)) {
            // Summed as it comes: only its sum is needed.
            char chunk[1 << 16];
            for (size_t got; (got = stream_read(f, chunk, sizeof chunk)) > 0; size += got) sum.add(chunk, got);
            std::string why;
            const bool failed = stream_read_failed(f, &why);
            stream_close(f);
            if (failed) {
                complain("cannot read %s: %s", path_of(s, name).c_str(), why.c_str());
                return false;
            }
        }
        proof->v[k++] = size;
        proof->v[k++] = sum.value();
    }
    return true;
}

// Reads n bytes of f into *into; false where fewer are there.
bool read_exactly(Stream* f, size_t n, std::string* into) {
    into->resize(n);
    return stream_read(f, into->data(), n) == n && !stream_read_failed(f);
}

enum class Kept { TAKEN, OTHER, DAMAGED };

// The kept load of the open file f, where it was made under key, and the
// proof of the numbers it was made with; a load of another key is read no
// further than its key.
Kept read_load(Stream* f, std::string_view key, uint64_t records, NewsGroup* loaded, uint64_t* high,
               NumbersProof* proof) {
    FileIdentity id;
    if (!stream_identity(f, &id)) return Kept::DAMAGED;
    Checksum sum;
    std::string head;
    auto take = [&](size_t n, std::string* into) {
        if (!read_exactly(f, n, into)) return false;
        sum.add(into->data(), n);
        return true;
    };
    if (!take(LOAD_FORM.size() + LOAD_FORM_NUMBER.size() + 8, &head) || head.compare(0, LOAD_FORM.size(), LOAD_FORM) != 0)
        return Kept::DAMAGED;
    if (head.compare(LOAD_FORM.size(), LOAD_FORM_NUMBER.size(), LOAD_FORM_NUMBER) != 0) return Kept::OTHER;
    const uint64_t key_size = u64_at(head, head.size() - 8);
    std::string kept_key, counts, tail;
    if (key_size > id.size || !take(key_size, &kept_key)) return Kept::DAMAGED;
    if (kept_key != key) return Kept::OTHER;
    if (!take(LOAD_COUNTS, &counts)) return Kept::DAMAGED;
    const uint64_t count = u64_at(counts, 40), overview = u64_at(counts, 48);
    if (id.size < head.size() + key_size + LOAD_COUNTS) return Kept::DAMAGED;
    const uint64_t rest = id.size - head.size() - key_size - LOAD_COUNTS;
    if (count > rest / LOAD_ARTICLE || overview != rest - count * LOAD_ARTICLE - 8) return Kept::DAMAGED;
    const uint64_t kept_high = u64_at(counts, 32);
    // The articles by number, their overviews end to end, as a load leaves
    // them; read in pieces.
    loaded->articles.resize(count);
    uint64_t at = 0, last = 0;
    bool beyond = false;  // an index past the header file's records: told only for a load of this key
    std::string piece;
    for (size_t i = 0; i < count; ++i) {
        const size_t in_piece = i % 2048;
        if (in_piece == 0 && !take(std::min<uint64_t>(count - i, 2048) * LOAD_ARTICLE, &piece)) return Kept::DAMAGED;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(piece.data() + in_piece * LOAD_ARTICLE);
        NewsArticle& a = loaded->articles[i];
        a.number = load_u64le(p);
        a.index = load_u32le(p + 8);
        a.date_seconds = load_u32le(p + 12);
        a.at = load_u32le(p + 16);
        const uint32_t size = load_u32le(p + 20);
        a.size = size & 0x7FFFFFFFu;
        if (a.number <= last || a.number > kept_high || a.at != at || size >= (1u << 31) || size > overview - at)
            return Kept::DAMAGED;
        beyond |= a.index >= records;
        last = a.number;
        at += size;
    }
    if (at != overview || !take(overview, &loaded->overview) || !read_exactly(f, 8, &tail) || u64_at(tail, 0) != sum.value())
        return Kept::DAMAGED;
    if (beyond) return Kept::DAMAGED;
    for (int k = 0; k < 4; ++k) proof->v[k] = u64_at(counts, 8 * k);
    *high = kept_high;
    return Kept::TAKEN;
}

}  // namespace

bool kept_area_load(NewsState* s, int32_t area, std::string_view key, uint64_t records, NewsGroup* loaded,
                    uint64_t* high) {
    if (!s->folder) return false;
    const std::string name = area_stem(s, area) + ".load";
    Stream* f = open_journal_file_in(s->folder, name.c_str(), false);
    if (!f) {
        if (exists_in(s->folder, name.c_str()))
            complain("cannot use %s: it is not a regular file of this user's that only this user may write; the area "
                     "is read from its texts",
                     path_of(s, name).c_str());
        return false;
    }
    NumbersProof kept_proof, proof;
    Kept kept = read_load(f, key, records, loaded, high, &kept_proof);
    stream_close(f);
    // The numbers as they are now, looked at only for a load of this key.
    if (kept == Kept::TAKEN &&
        (!numbers_proof(s, area, &proof) || !std::equal(proof.v, proof.v + 4, kept_proof.v)))
        kept = Kept::OTHER;
    if (kept == Kept::TAKEN) return true;
    if (kept == Kept::DAMAGED) complain("%s is cut or damaged: the area is read from its texts", path_of(s, name).c_str());
    loaded->articles = {};
    loaded->overview = {};
    return false;
}

void keep_area_load(NewsState* s, int32_t area, std::string_view key, const NewsGroup& loaded, uint64_t high,
                    const NumbersProof& proof) {
    if (!s->folder) return;
    const std::string name = area_stem(s, area) + ".load", work = name + ".tmp";
    // The lock keeps another process's load of this area from the work
    // file meanwhile. The proof is of the numbers files as this load's
    // numbers left them: where another process has given numbers since,
    // they no longer match, and the load kept is not taken.
    Stream* lock = take_state_lock(s);
    if (!lock) return;
    std::string head(LOAD_FORM);
    head += LOAD_FORM_NUMBER;
    put_u64(&head, key.size());
    head += key;
    for (uint64_t v : proof.v) put_u64(&head, v);
    put_u64(&head, high);
    put_u64(&head, loaded.articles.size());
    put_u64(&head, loaded.overview.size());
    head.reserve(head.size() + loaded.articles.size() * LOAD_ARTICLE);
    for (const NewsArticle& a : loaded.articles) {
        uint8_t b[LOAD_ARTICLE];
        store_u64le(b, a.number);
        store_u32le(b + 8, a.index);
        store_u32le(b + 12, a.date_seconds);
        store_u32le(b + 16, a.at);
        store_u32le(b + 20, a.size);
        head.append(reinterpret_cast<const char*>(b), sizeof b);
    }
    Checksum sum;
    sum.add(head.data(), head.size());
    sum.add(loaded.overview.data(), loaded.overview.size());
    std::string tail;
    put_u64(&tail, sum.value());
    // A work file left by a process killed while it wrote is this name's
    // alone: it goes first.
    remove_in(s->folder, work.c_str());
    // Only this user may read it: it holds every served area's subjects,
    // senders and ids, netmail's too.
    Stream* f = open_journal_file_in(s->folder, work.c_str(), true, 0600);
    bool ok = f && stream_write(f, head.data(), head.size()) &&
              stream_write(f, loaded.overview.data(), loaded.overview.size()) && stream_write(f, tail.data(), tail.size());
    if (f) ok &= stream_close(f);
    if (ok) {
        // What was kept before goes; a start in between reads the texts.
        remove_in(s->folder, name.c_str());
        // Where the rename that refuses to replace is found missing, by a
        // link once more.
        const bool by_link = names_by_link(s->folder);
        RenameStatus named = rename_in(s->folder, work.c_str(), name.c_str(), by_link);
        if (named == RenameStatus::FAILED && !by_link && names_by_link(s->folder))
            named = rename_in(s->folder, work.c_str(), name.c_str(), true);
        ok = named == RenameStatus::RENAMED && sync_folder(s->names, path_of(s, name).c_str());
    }
    if (!ok) {
        complain("cannot write %s: %s", path_of(s, name).c_str(), failure_reason().c_str());
        remove_in(s->folder, work.c_str());
    }
    stream_close(lock);
}

void drop_kept_loads(NewsState* s, const std::vector<int32_t>& areas) {
    if (!s->folder) return;
    Stream* lock = take_state_lock(s);
    if (!lock) return;
    std::vector<int32_t> kept(areas);
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> names;
    if (!list_output_dir(s->folder, &names))
        complain("cannot list the state folder %s: %s", s->dir.c_str(), failure_reason().c_str());
    const std::string start = s->stem + "-";
    for (const std::string& n : names) {
        uint64_t area;
        if (!n.starts_with(start) || !parse_hex(std::string_view(n).substr(start.size(), 8), &area)) continue;
        const int32_t number = static_cast<int32_t>(area);
        const std::string load = area_stem(s, number) + ".load";
        if ((n != load && n != load + ".tmp") || std::binary_search(kept.begin(), kept.end(), number)) continue;
        if (!remove_in(s->folder, n.c_str()))
            complain("cannot remove %s: %s", path_of(s, n).c_str(), failure_reason().c_str());
    }
    stream_close(lock);
}

int give_numbers(NewsState* s, int32_t area, const std::vector<IdKey>& ids, std::vector<uint64_t>* numbers,
                 uint64_t* high, NumbersProof* proof) {
    if (s->folder) return give_in_files(s, area, ids, numbers, high, proof);
    AreaNumbers& n = s->memory[area];
    number_new(&n, ids, numbers, nullptr);
    *high = n.high;
    return DONE;
}

}  // namespace dorvex::info

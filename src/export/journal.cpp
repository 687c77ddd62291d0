#include "export/journal.h"

#include <cstring>

#include "platform/bytes.h"

namespace dorvex {

namespace {

using namespace journal;

constexpr uint8_t MAGIC[3] = {'D', 'V', 'X'};
constexpr uint8_t HEAD = 'J', LIVE = 'E', CANCELLED = 'C';

// The low half of the checksum of a piece's bytes after its magic.
uint32_t piece_sum(const uint8_t* piece, size_t end) {
    Checksum sum;
    sum.add(piece + 4, end - 4);
    return static_cast<uint32_t>(sum.value());
}

// What seals a piece of that kind: a cancel's seal is the complement.
uint32_t seal_of(uint8_t kind, uint32_t sum) { return kind == CANCELLED ? ~sum : sum; }

void seal(std::vector<uint8_t>* out, size_t at) {
    size_t end = out->size();
    out->resize(end + SEAL_SIZE);
    store_u32le(out->data() + end, piece_sum(out->data() + at, end - at));
}

// The length of the whole piece at p (n bytes at most there), or 0 when no
// whole piece of that kind, sealed as that kind, begins at p.
size_t piece_length(const uint8_t* p, size_t n, uint8_t kind) {
    size_t end;
    if (kind == HEAD) {
        if (n < HEAD_PATH) return 0;
        end = HEAD_PATH + load_u16le(p + HEAD_PATH_LEN) + load_u16le(p + HEAD_EXT_LEN);
    } else {
        if (n < ENTRY_NAMES) return 0;
        size_t work = load_u16le(p + ENTRY_WORK_LEN), name = load_u16le(p + ENTRY_NAME_LEN);
        if (work > NAME_LIMIT || name > NAME_LIMIT) return 0;
        end = ENTRY_NAMES + work + name;
    }
    if (n < end + SEAL_SIZE || load_u32le(p + end) != seal_of(kind, piece_sum(p, end))) return 0;
    return end + SEAL_SIZE;
}

// The kind of piece whose magic begins at p, or 0.
uint8_t kind_at(const uint8_t* p, size_t n) {
    if (n < 4 || std::memcmp(p, MAGIC, 3) != 0) return 0;
    return p[3] == HEAD || p[3] == LIVE || p[3] == CANCELLED ? p[3] : 0;
}

}  // namespace

void append_journal_head(std::vector<uint8_t>* out, int32_t area, std::string_view base_dir, std::string_view ext) {
    size_t at = out->size();
    size_t len = base_dir.size() > 0xFFFF ? 0xFFFF : base_dir.size();
    // The command line keeps an extension within 255 bytes.
    size_t ext_len = ext.size() > 0xFFFF ? 0xFFFF : ext.size();
    out->resize(at + HEAD_PATH + len + ext_len);
    uint8_t* h = out->data() + at;
    std::memcpy(h, MAGIC, 3);
    h[3] = HEAD;
    store_u32le(h + HEAD_AREA, static_cast<uint32_t>(area));
    store_u16le(h + HEAD_PATH_LEN, static_cast<uint16_t>(len));
    store_u16le(h + HEAD_EXT_LEN, static_cast<uint16_t>(ext_len));
    std::memcpy(h + HEAD_PATH, base_dir.data(), len);
    std::memcpy(h + HEAD_PATH + len, ext.data(), ext_len);
    seal(out, at);
}

bool append_journal_entry(std::vector<uint8_t>* out, const JournalEntry& e) {
    if (e.work_name.size() > NAME_LIMIT || e.dump_name.size() > NAME_LIMIT) return false;
    size_t at = out->size();
    out->resize(at + ENTRY_NAMES + e.work_name.size() + e.dump_name.size());
    uint8_t* p = out->data() + at;
    std::memcpy(p, MAGIC, 3);
    p[3] = LIVE;
    store_u32le(p + ENTRY_RECORD_POS, e.record_pos);
    store_u16le(p + ENTRY_MARK_BITS, e.mark_bits);
    store_u16le(p + ENTRY_WAYS, static_cast<uint16_t>((e.new_style ? READ_NEW_STYLE : 0) | (e.by_link ? NAMED_BY_LINK : 0)));
    store_u64le(p + ENTRY_HEAD_SUM, e.message.head);
    store_u64le(p + ENTRY_TEXT_SUM, e.message.text);
    store_u64le(p + ENTRY_DUMP_SIZE, e.dump_size);
    store_u64le(p + ENTRY_DUMP_SUM, e.dump_sum);
    store_u16le(p + ENTRY_WORK_LEN, static_cast<uint16_t>(e.work_name.size()));
    store_u16le(p + ENTRY_NAME_LEN, static_cast<uint16_t>(e.dump_name.size()));
    std::memcpy(p + ENTRY_NAMES, e.work_name.data(), e.work_name.size());
    std::memcpy(p + ENTRY_NAMES + e.work_name.size(), e.dump_name.data(), e.dump_name.size());
    seal(out, at);
    return true;
}

size_t journal_cancel(uint8_t* piece, size_t n) {
    if (kind_at(piece, n) != LIVE) return 0;
    const size_t len = piece_length(piece, n, LIVE);
    if (len == 0) return 0;
    const size_t end = len - SEAL_SIZE;
    piece[3] = CANCELLED;
    store_u32le(piece + end, seal_of(CANCELLED, piece_sum(piece, end)));
    return len;
}

JournalContents read_journal(const uint8_t* bytes, size_t n) {
    JournalContents c;
    for (size_t at = 0; at < n;) {
        const uint8_t* p = bytes + at;
        const uint8_t kind = kind_at(p, n - at);
        const size_t len = kind ? piece_length(p, n - at, kind) : 0;
        if (len == 0) {
            // Not a whole piece: damaged, torn or no piece at all. The next
            // true one may begin at any byte.
            ++at;
            continue;
        }
        if (kind == HEAD) {
            // The first whole head counts; a journal has one.
            if (!c.head_found) {
                c.head_found = true;
                c.area = static_cast<int32_t>(load_u32le(p + HEAD_AREA));
                const size_t path = load_u16le(p + HEAD_PATH_LEN);
                c.base_dir.assign(reinterpret_cast<const char*>(p + HEAD_PATH), path);
                c.ext.assign(reinterpret_cast<const char*>(p + HEAD_PATH + path), load_u16le(p + HEAD_EXT_LEN));
            }
        } else {
            JournalEntry e;
            e.record_pos = load_u32le(p + ENTRY_RECORD_POS);
            e.mark_bits = load_u16le(p + ENTRY_MARK_BITS);
            const uint16_t ways = load_u16le(p + ENTRY_WAYS);
            e.new_style = (ways & READ_NEW_STYLE) != 0;
            e.by_link = (ways & NAMED_BY_LINK) != 0;
            e.message.head = load_u64le(p + ENTRY_HEAD_SUM);
            e.message.text = load_u64le(p + ENTRY_TEXT_SUM);
            e.dump_size = load_u64le(p + ENTRY_DUMP_SIZE);
            e.dump_sum = load_u64le(p + ENTRY_DUMP_SUM);
            size_t work = load_u16le(p + ENTRY_WORK_LEN), name = load_u16le(p + ENTRY_NAME_LEN);
            e.work_name.assign(reinterpret_cast<const char*>(p + ENTRY_NAMES), work);
            e.dump_name.assign(reinterpret_cast<const char*>(p + ENTRY_NAMES + work), name);
            e.cancelled = kind == CANCELLED;
            e.at = static_cast<int64_t>(at);
            c.entries.push_back(std::move(e));
        }
        at += len;
    }
    return c;
}

}  // namespace dorvex

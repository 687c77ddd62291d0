// The journal's bytes: what a run notes of each dump before it names it, so
// that the next run can finish what a kill left. Nothing in it depends on
// where a file lies on a disk (no device or inode number), so it holds
// across a reboot, a copy or a restore of the base, and a pack.
//
// The journal is a head, then entries, little-endian. Every piece ends in a
// seal of the checksum of its bytes after its magic. A torn or damaged piece
// is never taken; a reader skips it and goes on at the next magic whose seal
// holds. An entry is cancelled in place, rewritten whole with "DVXC" for its
// magic and the checksum's complement for its seal, so a cancel needs no
// room on a full disk. No damage of one byte makes a cancel or takes one
// back: a live entry changed in its magic alone keeps the live seal, one
// changed in its seal alone has neither seal (the complement differs in
// every byte), and one changed elsewhere keeps its magic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "export/dump.h"

namespace dorvex {

namespace journal {

// Head: "DVXJ", these fields, the base directory's canonical name, then the
// run's dump extension as the command line gave it. The extension tells
// the next run which dump names its entries may hold.
inline constexpr size_t HEAD_AREA = 4;       // u32
inline constexpr size_t HEAD_PATH_LEN = 8;   // u16
inline constexpr size_t HEAD_EXT_LEN = 10;   // u16
inline constexpr size_t HEAD_PATH = 12;

// Entry: "DVXE" (or "DVXC", cancelled), then these fields, then the work
// file's name and the dump's name, both from the output directory on.
inline constexpr size_t ENTRY_RECORD_POS = 4;   // u32: where the record was (orders nothing but a reader's eye)
inline constexpr size_t ENTRY_MARK_BITS = 8;    // u16: the bits the mark sets
inline constexpr size_t ENTRY_WAYS = 10;        // u16: READ_NEW_STYLE, NAMED_BY_LINK
inline constexpr size_t ENTRY_HEAD_SUM = 12;    // u64: MessageIdentity::head
inline constexpr size_t ENTRY_TEXT_SUM = 20;    // u64: MessageIdentity::text
inline constexpr size_t ENTRY_DUMP_SIZE = 28;   // u64: the dump's bytes as they lie in the file
inline constexpr size_t ENTRY_DUMP_SUM = 36;    // u64: their checksum
inline constexpr size_t ENTRY_WORK_LEN = 44;    // u16
inline constexpr size_t ENTRY_NAME_LEN = 46;    // u16
inline constexpr size_t ENTRY_NAMES = 48;

inline constexpr uint16_t READ_NEW_STYLE = 1;  // the text was read new style
inline constexpr uint16_t NAMED_BY_LINK = 2;   // named by a new link, then an unlink of the work name

inline constexpr size_t SEAL_SIZE = 4;       // u32 after every piece
inline constexpr size_t NAME_LIMIT = 1023;   // longer names are no entry's
inline constexpr size_t ENTRY_LIMIT = ENTRY_NAMES + 2 * NAME_LIMIT + SEAL_SIZE;

}  // namespace journal

// What an entry says of one dump on its way.
struct JournalEntry {
    uint32_t record_pos = 0;
    uint16_t mark_bits = 0;
    bool new_style = true;
    bool by_link = false;
    MessageIdentity message;
    uint64_t dump_size = 0;
    uint64_t dump_sum = 0;
    std::string work_name;  // from the output directory on, "\" between folders
    std::string dump_name;
    // Set by the reader:
    bool cancelled = false;
    int64_t at = 0;  // where the entry begins in the journal
};

// Appends the head for the area of the base in base_dir, whose dumps are
// named with the extension ext.
void append_journal_head(std::vector<uint8_t>* out, int32_t area, std::string_view base_dir, std::string_view ext);
// Appends a live entry; false (and nothing appended) when a name is too long.
bool append_journal_entry(std::vector<uint8_t>* out, const JournalEntry& e);

// Turns the live entry that the n bytes at piece begin with into its cancel,
// in place, and yields its length; 0 (and nothing changed) when no whole
// live entry begins there.
size_t journal_cancel(uint8_t* piece, size_t n);

struct JournalContents {
    bool head_found = false;  // a whole head
    int32_t area = 0;
    std::string base_dir;
    std::string ext;
    std::vector<JournalEntry> entries;  // every whole entry, in order
};
JournalContents read_journal(const uint8_t* bytes, size_t n);

}  // namespace dorvex

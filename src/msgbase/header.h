// The area's header file: 252-byte message header records, read in order
// and written back in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/bytes.h"
#include "platform/platform.h"

namespace dorvex {

inline constexpr size_t HEADER_SIZE = 252;

inline constexpr uint16_t HDR_DELETED = 0x0001;
inline constexpr uint16_t HDR_EXPORTED = 0x0010;
inline constexpr uint16_t HDR_HAS_CONTROL = 0x0020;

// Due for export: never a deleted message, one exported before only with -i.
inline bool is_due(uint16_t flags, bool include_exported) {
    return !(flags & HDR_DELETED) && (!(flags & HDR_EXPORTED) || include_exported);
}

// Field offsets within a record; each text field spans up to the next field.
inline constexpr size_t FROM_OFFSET = 4, FROM_SIZE = 72;
inline constexpr size_t TO_OFFSET = 76, TO_SIZE = 72;
inline constexpr size_t SUBJ_OFFSET = 148, SUBJ_SIZE = 76;
inline constexpr size_t FLAGS_OFFSET = 224;
inline constexpr size_t LINE_COUNT_OFFSET = 226;
inline constexpr size_t TEXT_OFFSET_OFFSET = 228;
inline constexpr size_t DATE_TIME_OFFSET = 232;

// One record held as the bytes that were read, so that every byte the
// program does not interpret goes back unchanged.
struct MessageHeader {
    uint8_t bytes[HEADER_SIZE];

    std::string_view from() const { return text_field(FROM_OFFSET, FROM_SIZE); }
    std::string_view to() const { return text_field(TO_OFFSET, TO_SIZE); }
    std::string_view subj() const { return text_field(SUBJ_OFFSET, SUBJ_SIZE); }
    uint16_t flags() const { return load_u16le(bytes + FLAGS_OFFSET); }
    void set_flags(uint16_t v) { store_u16le(bytes + FLAGS_OFFSET, v); }
    uint16_t line_count() const { return load_u16le(bytes + LINE_COUNT_OFFSET); }
    uint32_t text_offset() const { return load_u32le(bytes + TEXT_OFFSET_OFFSET); }
    uint32_t date_time() const { return load_u32le(bytes + DATE_TIME_OFFSET); }

    // A text field ends at its first NUL, or at its last byte when it has none.
    std::string_view text_field(size_t offset, size_t size) const;
};

// "%08lx.hdr" or "%08lx.txt" of an area number's 32-bit two's complement.
void area_file_name(int32_t area, const char* ext, char (&out)[16]);

// Reads the next 252 bytes; the result is the number of bytes delivered,
// 0 at the end of the file.
size_t read_next_header(Stream* hdr, MessageHeader* record);

// Writes the record's flag word over that of the record at record_pos and
// returns the stream to the position it had, so that reading goes on with
// the next record. Only the two bytes of the flags are written: a change
// that another program made to the record's other fields meanwhile stays.
// False when the write failed.
bool write_header_back(Stream* hdr, const MessageHeader& record, int32_t record_pos, bool debug);

// Marks the message: mark_bits are ORed into the record's flags, which are
// written back in place. Bits are only ever set, never cleared.
bool mark_record(Stream* hdr, MessageHeader* record, int32_t record_pos, uint16_t mark_bits, bool debug);

}  // namespace dorvex

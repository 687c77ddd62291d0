// An area of the base, as dorvex-info reads it: found by number or name,
// its two files opened for reading, its records in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "info/charset.h"
#include "msgbase/header.h"
#include "platform/platform.h"

namespace dorvex::info {

// Where the area's files are, the area's number, and its conference name
// as confcfg4.dat holds it (none where that names the area not).
struct AreaFiles {
    int32_t number = 0;
    char hdr_name[16];
    char txt_name[16];
    std::string name;
};

AreaFiles area_files(int32_t number);

// An area argument: a number as the exporters read it, or a conference name
// looked up as they look it up, in the base's code page cs; DONE, or the
// status of the line told.
int resolve_area(const char* arg, Charset cs, AreaFiles* a);
// The conference name of the area's entry in confcfg4.dat, where it has one.
void find_area_name(AreaFiles* a);

// A trailing piece shorter than a record, told on standard error.
void tell_short_piece(size_t got, const char* name);

// Whether a read of the file of that name failed: told, with the reason.
bool read_trouble(const Stream* s, const char* name);

// The records of a header file in order, read in blocks straight into
// place, as a walk that takes every one in turn wants them. A trailing
// piece shorter than a record is told and ends the walk, as in the
// exporter; so does a read that fails, after the records before it.
class RecordWalk {
  public:
    // The next whole record, or null at the end; valid until the next call.
    // With no name, neither a trailing piece nor a failure is told.
    const MessageHeader* next(Stream* hdr, const char* name) {
        if (at_ == have_ && !refill(hdr, name)) return nullptr;
        return &block_[at_++];
    }
    // The walk ended at a read that failed (told).
    bool failed() const { return failed_; }

  private:
    bool refill(Stream* hdr, const char* name);
    static constexpr size_t BLOCK = 1024;  // 252 KiB, more than the stream's window: read past it
    std::vector<MessageHeader> block_;    // made at the first read, no larger than the file
    size_t have_ = 0, at_ = 0;
    bool ended_ = false, failed_ = false;
};

struct AreaStreams {
    Stream* hdr = nullptr;
    Stream* txt = nullptr;
    uint64_t txt_size = 0;
    ~AreaStreams() { close(); }
    void close() {
        if (hdr) stream_close(hdr);
        if (txt) stream_close(txt);
        hdr = txt = nullptr;
    }
};

// Opens the area's two files (only the header file without want_text);
// DONE, NOTHING_FOUND for an area with neither file, or TROUBLE, told.
int open_area(const AreaFiles& a, AreaStreams* s, bool want_text = true);

// Positions the text file at the message's text; a text said to start past
// the end of the file is told (false), and read as the exporter reads it.
bool seek_text(const AreaStreams& s, const AreaFiles& a, uint64_t index, const MessageHeader& record);

}  // namespace dorvex::info

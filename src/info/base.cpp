#include "info/base.h"

#include "areas/conference.h"
#include "info/output.h"
#include "msgbase/text.h"
#include "platform/code_page.h"

namespace dorvex::info {

AreaFiles area_files(int32_t number) {
    AreaFiles a;
    a.number = number;
    area_file_name(number, "hdr", a.hdr_name);
    area_file_name(number, "txt", a.txt_name);
    return a;
}

int resolve_area(const char* arg, Charset cs, AreaFiles* a) {
    int32_t number = 0;
    if (arg[0] >= '0' && arg[0] <= '9') {
        if (!parse_area_number(arg, &number)) return usage_error("area number out of range");
    } else {
        // The exporters' own lookup, in this program's words, of the name as
        // areas shows it: typed in UTF-8 (the terminal's code page on
        // Windows), it is looked for in the base's code page; a name that
        // is not there so, or cannot be so, is looked for as typed.
        std::string typed, in_base;
        Lookup l;
        const bool converted = argument_as_utf8(arg, &typed) && utf8_to_charset(typed, cs, &in_base) && in_base != arg;
        if (converted) l = look_up_conference(in_base.c_str(), false);
        if (!converted || l.status == LookupStatus::NOT_FOUND) l = look_up_conference(arg, false);
        switch (l.status) {
            case LookupStatus::FOUND: break;
            case LookupStatus::CANT_OPEN:
                complain("cannot open %s: %s", AREA_CONFIG_NAME, failure_reason().c_str());
                return TROUBLE;
            case LookupStatus::CANT_READ_HEAD: complain("cannot read %s: it is empty", AREA_CONFIG_NAME); return TROUBLE;
            case LookupStatus::NO_REC1:
                complain("%s ends after %llu entries, before '%s' was found", AREA_CONFIG_NAME,
                         static_cast<unsigned long long>(l.read), arg);
                return TROUBLE;
            case LookupStatus::NO_REC2:
                complain("%s ends inside entry %llu, before '%s' was found", AREA_CONFIG_NAME,
                         static_cast<unsigned long long>(l.read - 1), arg);
                return TROUBLE;
            case LookupStatus::NOT_FOUND:
                complain("no conference named '%s' in %s", arg, AREA_CONFIG_NAME);
                return TROUBLE;
        }
        number = static_cast<int32_t>(l.area);
    }
    *a = area_files(number);
    find_area_name(a);
    return DONE;
}

void find_area_name(AreaFiles* a) {
    AreaConfigReader r;
    if (open_area_config(&r) != AreaConfigStatus::OPENED) return;
    AreaEntry e;
    // The first entry of the number, as the lookup by name finds the first.
    while (next_named_entry(&r, &e)) {
        if (e.number == static_cast<uint32_t>(a->number)) {
            a->name.assign(e.name(), e.name_len);
            break;
        }
    }
    close_area_config(&r);
}

void tell_short_piece(size_t got, const char* name) {
    complain("ignoring %u bytes at the end of %s: no whole record", static_cast<unsigned>(got), name);
}

bool read_trouble(const Stream* s, const char* name) {
    std::string why;
    if (!stream_read_failed(s, &why)) return false;
    complain("cannot read %s: %s", name, why.c_str());
    return true;
}

bool RecordWalk::refill(Stream* hdr, const char* name) {
    if (!ended_) {
        if (block_.empty()) {
            // A small file needs no large block: one record more than it
            // holds, so that its first read is short and so ends the walk.
            FileIdentity id;
            const bool small = stream_identity(hdr, &id) && id.size / HEADER_SIZE + 1 < BLOCK;
            block_.resize(small ? static_cast<size_t>(id.size / HEADER_SIZE) + 1 : BLOCK);
        }
        const size_t want = block_.size() * HEADER_SIZE;
        const size_t got = stream_read(hdr, block_.data(), want);
        // A read short of the block is the end of the file, or a failure.
        ended_ = got < want;
        if (name && got % HEADER_SIZE && !stream_read_failed(hdr)) tell_short_piece(got % HEADER_SIZE, name);
        have_ = got / HEADER_SIZE;
        at_ = 0;
        if (have_ > 0) return true;
    }
    // The walk has ended (a read without a whole record is short): a
    // failure is told once the records before it were taken.
    if (!failed_ && stream_read_failed(hdr)) {
        failed_ = true;
        if (name) read_trouble(hdr, name);
    }
    return false;
}

int open_area(const AreaFiles& a, AreaStreams* s, bool want_text) {
    if (!base_file_exists(a.hdr_name) && !base_file_exists(a.txt_name)) {
        // An area the configuration names and no message has yet reached.
        complain("area %ld has no messages: neither %s nor %s is there", static_cast<long>(a.number), a.hdr_name,
                 a.txt_name);
        return NOTHING_FOUND;
    }
    s->hdr = open_base_file(a.hdr_name, OpenMode::READ);
    s->txt = s->hdr && want_text ? open_base_file(a.txt_name, OpenMode::READ) : nullptr;
    if (!s->hdr || (want_text && !s->txt)) {
        complain("cannot open %s: %s", s->hdr ? a.txt_name : a.hdr_name, failure_reason().c_str());
        return TROUBLE;
    }
    // A large header file is read straight through in large pieces, as cat
    // reads a file.
    FileIdentity hdr_id;
    if (stream_identity(s->hdr, &hdr_id) && hdr_id.size > (1 << 17)) stream_set_buffer(s->hdr, 1 << 17, false);
    if (!want_text) return DONE;
    FileIdentity id;
    if (stream_identity(s->txt, &id)) s->txt_size = id.size;
    return DONE;
}

bool seek_text(const AreaStreams& s, const AreaFiles& a, uint64_t index, const MessageHeader& record) {
    const bool past = record.text_offset() >= s.txt_size && (record.line_count() || (record.flags() & HDR_HAS_CONTROL));
    if (past)
        complain("message %llu of area %ld: its text starts past the end of %s", static_cast<unsigned long long>(index),
                 static_cast<long>(a.number), a.txt_name);
    seek_message_text(s.txt, record);
    return !past;
}

}  // namespace dorvex::info

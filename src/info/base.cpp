#include "info/base.h"

#include "areas/conference.h"
#include "info/output.h"
#include "msgbase/text.h"

namespace dorvex::info {

AreaFiles area_files(int32_t number) {
    AreaFiles a;
    a.number = number;
    area_file_name(number, "hdr", a.hdr_name);
    area_file_name(number, "txt", a.txt_name);
    return a;
}

int resolve_area(const char* arg, AreaFiles* a) {
    int32_t number = 0;
    if (arg[0] >= '0' && arg[0] <= '9') {
        if (!parse_area_number(arg, &number)) return usage_error("area number out of range");
    } else {
        // The exporters' own lookup, in this program's words.
        const Lookup l = look_up_conference(arg, false);
        switch (l.status) {
            case LookupStatus::FOUND: break;
            case LookupStatus::CANT_OPEN: complain("cannot open %s", AREA_CONFIG_NAME); return TROUBLE;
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
    return DONE;
}

void tell_short_piece(size_t got, const char* name) {
    complain("ignoring %u bytes at the end of %s: no whole record", static_cast<unsigned>(got), name);
}

int open_area(const AreaFiles& a, AreaStreams* s) {
    s->hdr = open_base_file(a.hdr_name, OpenMode::READ);
    s->txt = s->hdr ? open_base_file(a.txt_name, OpenMode::READ) : nullptr;
    if (!s->txt) {
        complain("cannot open %s", s->hdr ? a.txt_name : a.hdr_name);
        return TROUBLE;
    }
    FileIdentity id;
    if (stream_identity(s->txt, &id)) s->txt_size = id.size;
    return DONE;
}

void seek_text(const AreaStreams& s, const AreaFiles& a, uint64_t index, const MessageHeader& record) {
    if (record.text_offset() >= s.txt_size && (record.line_count() || (record.flags() & HDR_HAS_CONTROL)))
        complain("message %llu of area %ld: its text starts past the end of %s", static_cast<unsigned long long>(index),
                 static_cast<long>(a.number), a.txt_name);
    seek_message_text(s.txt, record);
}

}  // namespace dorvex::info

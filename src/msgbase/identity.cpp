#include "msgbase/identity.h"

namespace dorvex {

uint64_t identity_of_head(const MessageHeader& record) {
    Checksum sum;
    // Each field ends with a NUL of its own, so that no two cuts of the
    // same bytes into names read alike.
    for (std::string_view field : {record.from(), record.to(), record.subj()}) {
        sum.add(field.data(), field.size());
        sum.add_byte(0);
    }
    uint8_t date[4];
    store_u32le(date, record.date_time());
    sum.add(date, sizeof date);
    return sum.value();
}

void add_text_line(Checksum* sum, LineKind kind, const char* text, size_t length) {
    // The kind first: a body line "x" and a body control line "x" differ.
    // A line holds no NUL, so one ends it.
    sum->add_byte(static_cast<uint8_t>(kind));
    sum->add(text, length);
    sum->add_byte(0);
}

namespace {

void sum_line(void* context, LineKind kind, const char* text, size_t length) {
    add_text_line(static_cast<Checksum*>(context), kind, text, length);
}

}  // namespace

MessageIdentity identity_of_message(const MessageHeader& record, Stream* txt, bool new_style, LineBuffer* line) {
    Checksum text;
    read_message_text(txt, record, new_style, line, sum_line, &text);
    return {identity_of_head(record), text.value()};
}

}  // namespace dorvex

// The forms dorvex-info writes a message in: a row of a table, an mboxrd
// message, a JSON object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "info/base.h"
#include "info/options.h"
#include "info/output.h"
#include "msgbase/text.h"

namespace dorvex::info {

// The header line of a table, tab-separated; JSON rows have none.
void put_columns(const InfoOptions& o, Output* out, const char* names);
// A record's three text fields as JSON members.
void put_json_fields(Output* out, const MessageHeader& record);
// D, E and C for the deleted, exported and control flags, "-" where clear.
const char* flag_letters(uint16_t f, char (&out)[4]);

// One message's text as read, for the stream formats.
struct Collected {
    std::vector<std::string> control, body;
    size_t n_control = 0, n_body = 0;
    bool no_control = false;
    static void add(std::vector<std::string>& v, size_t& n, std::string_view text) {
        if (n == v.size()) v.emplace_back();
        v[n++].assign(text);
    }
};
// A line handler for read_message_text that collects into a Collected.
void collect_line(void* context, LineKind kind, const char* text, size_t length);

void put_mbox_message(Output* out, const AreaFiles& a, uint64_t index, const MessageHeader& record, const Collected& c);
void put_json_message(Output* out, const AreaFiles& a, uint64_t index, const MessageHeader& record, const Collected& c);

}  // namespace dorvex::info

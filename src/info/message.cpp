#include "info/message.h"

#include "info/text_forms.h"
#include "platform/bytes.h"

namespace dorvex::info {

void Collected::begin(const MessageHeader& record) {
    n_control = n_body = 0;
    has_msgid = has_reply = has_chrs = false;
    unknown_chrs.clear();
    identity.begin(record);
}

namespace {

// What a control line tells; the first of each kind counts.
void look_at_control(Collected* c, std::string_view line) {
    std::string_view v;
    if (!c->has_msgid && control_value(line, "MSGID", &v)) {
        c->msgid.assign(v);
        c->has_msgid = true;
    } else if (!c->has_reply && control_value(line, "REPLY", &v)) {
        c->reply.assign(v);
        c->has_reply = true;
    } else if (!c->has_chrs && control_value(line, "CHRS", &v)) {
        c->has_chrs = charset_of_chrs(v, &c->chrs);
        if (!c->has_chrs && c->unknown_chrs.empty()) c->unknown_chrs.assign(v);
    }
}

// A control block line may carry its own 0x01; the text is after it.
std::string_view control_text(LineKind kind, std::string_view t) {
    if (kind == LINE_CONTROL_BLOCK && !t.empty() && t[0] == 0x01) t.remove_prefix(1);
    return t;
}

void add(std::vector<std::string>& v, size_t& n, std::string_view text) {
    if (n == v.size()) v.emplace_back();
    v[n++].assign(text);
}

}  // namespace

void collect_line(void* context, LineKind kind, const char* text, size_t length) {
    Collected* c = static_cast<Collected*>(context);
    const std::string_view t(text, length);
    // The identity takes the line as the exporters' dump holds it.
    c->identity.line(kind, t);
    if (kind == LINE_BODY) {
        add(c->body, c->n_body, t);
        return;
    }
    const std::string_view line = control_text(kind, t);
    look_at_control(c, line);
    if (c->keep_control) add(c->control, c->n_control, line);
}

namespace {

struct ChrsLook {
    bool found = false;
    Charset cs = Charset::CP437;
    std::string* unknown;
};

void chrs_line(void* context, LineKind kind, const char* text, size_t length) {
    ChrsLook* l = static_cast<ChrsLook*>(context);
    if (kind == LINE_BODY) return;
    std::string_view v;
    if (!l->found && control_value(control_text(kind, {text, length}), "CHRS", &v)) {
        l->found = charset_of_chrs(v, &l->cs);
        if (!l->found && l->unknown->empty()) l->unknown->assign(v);
    }
}

}  // namespace

Charset charset_of_message(Stream* txt, const MessageHeader& record, LineBuffer* line, Charset fallback,
                           std::string* unknown) {
    unknown->clear();
    ChrsLook l;
    l.unknown = unknown;
    read_message_text(txt, record, true, line, chrs_line, &l);
    if (l.found) unknown->clear();
    return l.found ? l.cs : fallback;
}

MailIds mail_ids(std::string_view area_name, const Collected& c, const MessageIdentity& identity) {
    MailIds ids;
    FtnId id;
    if (c.has_msgid && parse_ftn_id(c.msgid, &id)) {
        ids.message_id = ftn_msg_id(id);
    } else {
        // The area's name, then the identity's two words: the name is what
        // lies before the last 16 bytes, so no two (name, identity) read
        // alike. Two sums of different seeds make 128 bits.
        std::string key(area_name);
        uint8_t words[16];
        store_u64le(words, identity.head);
        store_u64le(words + 8, identity.text);
        key.append(reinterpret_cast<const char*>(words), 16);
        char hex[33];
        *put_sum_hex(hex, key, 1, 2) = '\0';
        ids.message_id = std::string("<") + hex + "@dorvex.invalid>";
    }
    if (c.has_reply && parse_ftn_id(c.reply, &id)) ids.in_reply_to = ftn_msg_id(id);
    return ids;
}

}  // namespace dorvex::info

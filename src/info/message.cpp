#include "info/message.h"

#include "info/base.h"
#include "info/keys.h"

#include "info/text_forms.h"
#include "platform/bytes.h"
#include "platform/checksum.h"

namespace dorvex::info {

void Collected::begin(const MessageHeader& record) {
    n_control = n_body = 0;
    has_msgid = has_reply = has_chrs = false;
    unknown_chrs.clear();
    if (sums == Sums::NONE) return;
    identity.begin(record);
    // The content's sum is gathered, and read, only with all sums.
    if (sums == Sums::ALL) content_body = Checksum{};
}

void add_content_line(Checksum* body, LineKind kind, std::string_view text) {
    if (kind != LINE_BODY || text.substr(0, 8) == "SEEN-BY:") return;
    // Each line with its length first, so that no two cuts read alike.
    uint8_t n[8];
    store_u64le(n, text.size());
    body->add(n, sizeof n);
    body->add(text.data(), text.size());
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
    if (c->sums != Collected::Sums::NONE) {
        // The identity takes the line as the exporters' dump holds it.
        c->identity.line(kind, t);
        if (c->sums == Collected::Sums::ALL) add_content_line(&c->content_body, kind, t);
    }
    if (kind == LINE_BODY) {
        if (c->take_body)
            c->take_body(c->take_body_context, t);
        else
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

namespace {

struct WholeRead {
    IdentitySum identity;
    Checksum body;
};

void whole_line(void* context, LineKind kind, const char* text, size_t length) {
    WholeRead* w = static_cast<WholeRead*>(context);
    w->identity.line(kind, {text, length});
    add_content_line(&w->body, kind, {text, length});
}

// What ends an id that the content gives.
constexpr const char CONTENT_ID_END[] = "@dorvex.invalid>";

std::string content_id_of(std::string key, const MessageIdentity& identity) {
    // The identity's two words after what comes first: the words are the
    // last 16 bytes, so no two keys read alike. Two sums of different seeds
    // make 128 bits.
    uint8_t words[16];
    store_u64le(words, identity.head);
    store_u64le(words + 8, identity.text);
    key.append(reinterpret_cast<const char*>(words), 16);
    char hex[33];
    *put_key_hex(hex, {checksum_of(key.data(), key.size(), 1), checksum_of(key.data(), key.size(), 2)}) = '\0';
    return std::string("<") + hex + CONTENT_ID_END;
}

}  // namespace

void identity_and_content(Stream* txt, const MessageHeader& record, LineBuffer* line, MessageIdentity* identity,
                          ContentSum* content) {
    WholeRead w;
    w.identity.begin(record);
    read_message_text(txt, record, true, line, whole_line, &w);
    *identity = w.identity.value();
    *content = {identity->head, w.body.value()};
}

uint64_t claim_key(std::string_view msgid_form) {
    const uint64_t k = checksum_of(msgid_form.data(), msgid_form.size(), 5);
    return k ? k : 1;
}

uint64_t content_word(const ContentSum& content) { return checksum_fold(content.head, content.body); }

std::string content_msg_id(const MessageIdentity& identity) { return content_id_of({}, identity); }

bool is_content_msg_id(std::string_view id) {
    const std::string_view end = CONTENT_ID_END;
    return id.size() == 1 + 32 + end.size() && id[0] == '<' && id.substr(33) == end;
}

std::string legacy_content_msg_id(std::string_view area_name, const MessageIdentity& identity) {
    return content_id_of(std::string(area_name), identity);
}

MailIds mail_ids(const Collected& c, const MessageIdentity& identity, const ContentSum& content, uint64_t index,
                 MsgIdClaims* claims) {
    MailIds ids;
    FtnId id;
    if (c.has_msgid && parse_ftn_id(c.msgid, &id)) {
        std::string form = ftn_msg_id(id);
        const uint64_t word = content_word(content);
        bool first = false;
        MsgIdClaim* at = claims->take({claim_key(form), word, index}, &first);
        if (first || at->content == word) {
            // The index of a message delivered before is known once this
            // export meets it.
            if (at->index == UNKNOWN_INDEX) at->index = index;
            ids.message_id = std::move(form);
            ids.msgid_form = true;
        } else {
            ids.clashed = true;
            ids.clash_with = at->index;
        }
    }
    if (!ids.msgid_form) ids.message_id = content_msg_id(identity);
    if (c.has_reply && parse_ftn_id(c.reply, &id)) ids.in_reply_to = ftn_msg_id(id);
    return ids;
}

namespace {

// What the pass over the area keeps of a line: the identity, the content
// and the control lines' values, not the lines.
void area_line(void* context, LineKind kind, const char* text, size_t length) {
    Collected* c = static_cast<Collected*>(context);
    const std::string_view t(text, length);
    c->identity.line(kind, t);
    add_content_line(&c->content_body, kind, t);
    if (kind != LINE_BODY) look_at_control(c, control_text(kind, t));
}

}  // namespace

bool read_area_ids(Stream* hdr, const char* hdr_name, Stream* txt, const char* txt_name, MsgIdClaims* claims,
                   ReplyLinks* links, RecordSeen seen, void* context) {
    Collected c;
    c.keep_control = false;
    LineBuffer line{};
    FtnId msgid, reply;
    RecordWalk walk;
    stream_seek(hdr, 0);
    // An interrupt held stops the export before its next message: the
    // claims and the links are not wanted then.
    for (uint64_t index = 0; !interrupt_pending(); ++index) {
        const MessageHeader* at = walk.next(hdr, nullptr);
        if (!at) break;
        const MessageHeader& record = *at;
        if (seen) seen(context, index, record);
        c.begin(record);
        if (!seek_message_text(txt, record)) continue;
        read_message_text(txt, record, true, &line, area_line, &c);
        if (!c.has_msgid || !parse_ftn_id(c.msgid, &msgid)) continue;
        std::string form = ftn_msg_id(msgid);
        // A claim of a Maildir's list keeps its index unknown until the
        // export itself meets the message.
        bool made;
        const MessageIdentity identity = c.identity.value();
        claims->take({claim_key(form), content_word({identity.head, c.content_body.value()}), index}, &made);
        if (links && c.has_reply && parse_ftn_id(c.reply, &reply)) links->try_emplace(std::move(form), ftn_msg_id(reply));
    }
    const bool read = !read_trouble(hdr, hdr_name) && !read_trouble(txt, txt_name);
    stream_seek(hdr, 0);
    return read;
}

namespace {

// The root of the thread above id: the last one its links reach, each
// id's found once and kept in roots for every id the walk passed. Links
// that run into a loop give no root (empty).
const std::string& root_of(const std::string& id, const ReplyLinks& links, ThreadRoots* roots) {
    std::vector<const std::string*> path;
    std::unordered_map<std::string_view, bool> on_path;
    std::string root;
    for (const std::string* at = &id;;) {
        if (auto known = roots->find(*at); known != roots->end()) {
            root = known->second;
            break;
        }
        if (!on_path.emplace(*at, true).second) break;  // a loop: no root
        path.push_back(at);
        const auto up = links.find(*at);
        if (up == links.end()) {
            root = *at;
            break;
        }
        at = &up->second;
    }
    for (const std::string* p : path) roots->try_emplace(*p, root);
    return roots->find(id)->second;
}

}  // namespace

std::vector<std::string> reference_chain(const std::string& parent, const ReplyLinks& links, ThreadRoots* roots) {
    // From the parent up, then turned round; a long chain keeps its root
    // and the ids next to the parent.
    std::vector<std::string> up = {parent};
    std::string root;
    for (auto at = links.find(parent); at != links.end(); at = links.find(at->second)) {
        bool loop = false;
        for (const std::string& seen : up) loop |= seen == at->second;
        if (loop) break;
        if (up.size() < MAX_REFERENCES - 1) {
            up.push_back(at->second);
        } else {
            // Only the root is wanted beyond this: one that is none of
            // those kept.
            root = root_of(at->second, links, roots);
            for (const std::string& seen : up)
                if (seen == root) root.clear();
            break;
        }
    }
    if (!root.empty()) up.push_back(root);
    return {up.rbegin(), up.rend()};
}

}  // namespace dorvex::info

// One message as the stream formats take it: its text as read, what its
// control lines tell (its MSGID, its REPLY, its code page), and the ids it
// has in mail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "export/dump.h"
#include "info/charset.h"
#include "info/keys.h"
#include "msgbase/header.h"
#include "msgbase/text.h"

namespace dorvex::info {

// What makes two messages under one MSGID the same message: the names, the
// subject and the date word (the identity's head), and the body lines but
// the SEEN-BY lines, which each system that passes an echomail message on
// adds to. Control lines (PATH, Via) differ between two bases' copies too,
// and are left out.
struct ContentSum {
    uint64_t head = 0, body = 0;
    bool operator==(const ContentSum&) const = default;
};
void add_content_line(Checksum* body, LineKind kind, std::string_view text);

struct Collected {
    // The control lines (without their 0x01) and the body lines, reused
    // from message to message: the first n of each are this message's.
    std::vector<std::string> control, body;
    size_t n_control = 0, n_body = 0;
    bool keep_control = true;  // cleared by -k: control lines only looked at
    // Where set, each body line is handed to it, with its context, and not
    // kept (n_body stays 0).
    void (*take_body)(void* context, std::string_view line) = nullptr;
    void* take_body_context = nullptr;
    // The first MSGID, REPLY and known CHRS line's values.
    std::string msgid, reply;
    bool has_msgid = false, has_reply = false, has_chrs = false;
    Charset chrs = Charset::CP437;
    // The first CHRS line's value where none names a code page known here.
    std::string unknown_chrs;
    // The message's identity, and the body's part of its content, gathered
    // as the text is read.
    IdentitySum identity;
    Checksum content_body;
    // Which of them are gathered: both, the identity alone (all that a
    // content id is made of), or neither, where none is asked for.
    enum class Sums : uint8_t { NONE, IDENTITY, ALL };
    Sums sums = Sums::ALL;

    void begin(const MessageHeader& record);
};

// A line handler for read_message_text that collects into a Collected.
void collect_line(void* context, LineKind kind, const char* text, size_t length);

// The code page of the message whose text the stream stands at: its first
// CHRS line's (in its control block or its body, as collect_line finds it)
// where that names one this program knows, else fallback; with the first
// CHRS line's value in *unknown where none does (empty where there is none).
Charset charset_of_message(Stream* txt, const MessageHeader& record, LineBuffer* line, Charset fallback,
                           std::string* unknown);

// The identity and the content of the message whose text the stream stands
// at, read as a default run reads it.
void identity_and_content(Stream* txt, const MessageHeader& record, LineBuffer* line, MessageIdentity* identity,
                          ContentSum* content);

// The id of a message that no MSGID names: <32 hex digits@dorvex.invalid>,
// the sums of its identity alone, so that no rename of its area, move or
// copy of the base changes it. legacy_content_msg_id is the form of 1.0a,
// which summed the area's conference name before the identity; a Maildir
// filled by 1.0a lists those.
std::string content_msg_id(const MessageIdentity& identity);
// Whether the id has the form content_msg_id gives.
bool is_content_msg_id(std::string_view id);
std::string legacy_content_msg_id(std::string_view area_name, const MessageIdentity& identity);

// Which message each MSGID names in an export. The first message that
// carries a MSGID is known by it (as ftn_msg_id maps it); a later one of
// the same content is that message again (an echomail dupe), one of other
// content is another message, and is known by its content id instead, so
// that no message is ever taken for another. Claims come from every
// record of the area in turn (read_area_ids), and from what a Maildir
// delivered before (index unknown).
// A claim keeps 64 bits of the msg-id and of the content: two MSGIDs whose
// keys agree read as a clash, and the later message is known by its content
// id, so that even then none is taken for another.
inline constexpr uint64_t UNKNOWN_INDEX = UINT64_MAX;
struct MsgIdClaim {
    uint64_t key = 0;  // claim_key of the msg-id; 0 marks a free slot
    uint64_t content = 0;  // content_word of its first message
    uint64_t index = UNKNOWN_INDEX;
};
using MsgIdClaims = FlatTable<MsgIdClaim>;
uint64_t claim_key(std::string_view msgid_form);
uint64_t content_word(const ContentSum& content);

// What a message is known by in mail, each a whole msg-id: its Message-ID,
// the one it replies to (empty where it names none), and its References
// (filled by reference_chain). A clash is told by the index of the message
// that holds the MSGID (UNKNOWN_INDEX for one delivered before), with
// clashed set.
struct MailIds {
    std::string message_id, in_reply_to;
    std::vector<std::string> references;
    bool msgid_form = false;  // known by its MSGID
    bool clashed = false;
    uint64_t clash_with = UNKNOWN_INDEX;
};

// The ids of the message at index, its MSGID claimed in claims.
MailIds mail_ids(const Collected& c, const MessageIdentity& identity, const ContentSum& content, uint64_t index,
                 MsgIdClaims* claims);

// What each MSGID of an area replies to: msg-id to the msg-id of its
// REPLY, the first message of each MSGID counting.
using ReplyLinks = std::unordered_map<std::string, std::string>;
// Claims the MSGID of every record of the header file in index order,
// deleted ones too, whatever an export selects, so that no option changes
// an id; with links, reads their links too. The records are read from the
// start of hdr, which is left at its start again for the walk after, and
// their texts from txt, silently: what is damaged claims
// nothing and gives no link; the walk after it tells a trailing piece.
// Where seen is given, it is called with each record first. False where a
// read of either file failed (told): then nothing of the area can be
// exported surely.
using RecordSeen = void (*)(void* context, uint64_t index, const MessageHeader& record);
bool read_area_ids(Stream* hdr, const char* hdr_name, Stream* txt, const char* txt_name, MsgIdClaims* claims,
                   ReplyLinks* links, RecordSeen seen = nullptr, void* context = nullptr);

// A reply's References (RFC 5322 3.6.4): its parent's References, then its
// parent, as far back as the links go; where that is more than
// MAX_REFERENCES ids, the first and the last MAX_REFERENCES - 1, as mail
// readers keep them. A loop in the links ends the chain, and a long chain
// that runs into one keeps no root. Each id's root is found once: roots
// keeps them from call to call, for one links.
inline constexpr size_t MAX_REFERENCES = 10;
using ThreadRoots = std::unordered_map<std::string, std::string>;
std::vector<std::string> reference_chain(const std::string& parent, const ReplyLinks& links, ThreadRoots* roots);

}  // namespace dorvex::info

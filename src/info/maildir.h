// A Maildir that dorvex-info delivers into, each Message-ID once: the ids
// already delivered are kept in its file .dorvex-exported, one per line;
// an id made from a MSGID has the 32 hex digits of its message's content
// after a blank (a line of 1.0a has none).
//
// A message is written into tmp/ under a name made from its Message-ID,
// and delivered with its batch: every file of the batch synced, and tmp/'s
// names; then the batch's ids appended to the list and synced; then each
// file renamed into new/, and new/'s names synced. A run cut short at any
// point leaves either an unlisted file in tmp/, which the next run removes
// and writes again if the message is still taken, or a listed one there,
// which the next run delivers first: each message reaches new/ once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "info/message.h"

namespace dorvex::info {

struct Maildir;

// Makes DIR/tmp, DIR/new and DIR/cur where missing (none of them in the
// message base's folder), takes the Maildir's lock (waiting for another
// export into it), reads the list, and delivers what a run cut short
// listed. From the lock on, interrupts wait until close_maildir has
// cleared the run's files away. The MSGIDs the list names go into claims.
// With seen, messages are delivered into cur/, marked seen. DONE, or
// TROUBLE, told.
// Its tables are made at once for the ids listed and expected more (as
// many as the area has records).
int open_maildir(const char* dir, bool seen, uint64_t expected, MsgIdClaims* claims, Maildir** m);
// Whether a message of that id was delivered, by an earlier run or this one.
bool maildir_has(const Maildir* m, const std::string& id);
// Lists an id for a message the Maildir holds under another (its 1.0a
// content id), so that it stays known by the id it has now.
void maildir_list_also(Maildir* m, const std::string& id);
// Writes a message into tmp/, its file dated at time (seconds since 1970,
// UTC; none where negative); it is delivered with its batch. A message
// known by its MSGID is listed with its content, which tells a later
// message under the same MSGID apart. DONE, or TROUBLE, told.
int maildir_add(Maildir* m, const MailIds& ids, const ContentSum& content, int64_t time, std::string_view message);
// Delivers the last batch where deliver is set (else its files go), lets
// go of the lock, frees m, and lets a held interrupt take its action.
// *delivered counts the messages this run delivered. DONE, or TROUBLE,
// told.
int close_maildir(Maildir* m, bool deliver, uint64_t* delivered);

// The file name of a message of that id: its key's 32 hex digits, and
// ".dorvex" (an id may hold any byte that a name cannot).
std::string maildir_name(const std::string& id);

}  // namespace dorvex::info

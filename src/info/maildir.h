// A Maildir that dorvex-info delivers into, each Message-ID once: the ids
// already delivered are kept in its file .dorvex-exported, one per line.
//
// A message is written into tmp/ under a name made from its Message-ID,
// and delivered with its batch: every file of the batch synced, and tmp/'s
// names; then the batch's ids appended to the list and synced; then each
// file renamed into new/, and new/'s names synced. A run cut short at any
// point leaves either an unlisted file in tmp/, which the next run removes
// and writes again if the message is still taken, or a listed one there,
// which the next run delivers first: each message reaches new/ once.
#pragma once

#include <string>
#include <string_view>

namespace dorvex::info {

struct Maildir;

// Makes DIR/tmp, DIR/new and DIR/cur where missing, takes the Maildir's
// lock (waiting for another export into it), reads the list, and delivers
// what a run cut short listed. DONE, or TROUBLE, told.
int open_maildir(const char* dir, Maildir** m);
// Whether a message of that id was delivered, by an earlier run or this one.
bool maildir_has(const Maildir* m, const std::string& id);
// Writes a message into tmp/; it is delivered with its batch. DONE, or
// TROUBLE, told.
int maildir_add(Maildir* m, const std::string& id, std::string_view message);
// Delivers the last batch where deliver is set (else its files go), lets
// go of the lock and frees m. DONE, or TROUBLE, told.
int close_maildir(Maildir* m, bool deliver);

// The file name of a message of that id: 32 hex digits of its sums, and
// ".dorvex" (an id may hold any byte that a name cannot).
std::string maildir_name(const std::string& id);

}  // namespace dorvex::info

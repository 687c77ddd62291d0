// dorvex-info's four commands; each yields the exit status.
#pragma once

#include "info/base.h"
#include "info/maildir.h"
#include "info/options.h"
#include "info/output.h"

namespace dorvex::info {

int command_areas(const InfoOptions& o, Output* out);
int command_list(const InfoOptions& o, const AreaFiles& a, Output* out);
int command_show(const InfoOptions& o, const AreaFiles& a, Output* out);
// What an export into a Maildir tells at its end.
struct ExportTally {
    uint64_t delivered = 0, already = 0, clashes = 0;
};
// Into the output's stream, or with a Maildir into that, each message
// once; claims holds what the Maildir's list names. A message under
// another's MSGID is told, one line each; with a Maildir, and standard
// error a terminal, the messages done of those due are shown on one line
// (not with -q).
int command_export(const InfoOptions& o, const AreaFiles& a, Output* out, Maildir* maildir, MsgIdClaims* claims,
                   ExportTally* tally);
// How many records the area's header file holds; 0 where it cannot be read.
uint64_t area_records(const AreaFiles& a);
// "N delivered, M already there, K clashes" on standard error.
void tell_tally(const ExportTally& t);

}  // namespace dorvex::info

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
// Into the output's stream, or with a Maildir into that, each message once.
int command_export(const InfoOptions& o, const AreaFiles& a, Output* out, Maildir* maildir);

}  // namespace dorvex::info

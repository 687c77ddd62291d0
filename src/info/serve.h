// dorvex-info serve: the base's areas as newsgroups, read-only, to
// newsreaders over NNTP.
#pragma once

#include "info/options.h"

namespace dorvex::info {

// The whole command, from the base's folder; yields the exit status.
int command_serve(const InfoOptions& o, const char* version);

}  // namespace dorvex::info

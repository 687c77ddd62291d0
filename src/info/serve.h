// dorvex-info serve: the base's areas as newsgroups, read-only, to
// newsreaders over NNTP.
#pragma once

#include <string>

#include "info/options.h"

namespace dorvex::info {

// The whole command, from the base's folder, with the state folder --state
// named (made whole; empty: the default); yields the exit status.
int command_serve(const InfoOptions& o, const char* version, const std::string& state);

}  // namespace dorvex::info

// dorvex-info: looks into a message base and takes it to modern tools,
// without ever writing into it. A modern Unix tool, unlike the exporters:
// LF line ends, errors on standard error, exit status 0 (done), 1 (nothing
// found) and 2 (usage or unreadable input).
#pragma once

namespace dorvex {

// The whole program; yields the exit status.
int run_info(int argc, char** argv);

}  // namespace dorvex

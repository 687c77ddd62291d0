// The news server's listener: many sessions on one thread, on the
// addresses given, with limits on connections, idle time and the replies
// that wait for a client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "info/nntp_base.h"

namespace dorvex::info {

struct ListenOptions {
    std::vector<std::string> addresses;  // ADDRESS:PORT, [IPv6]:PORT
    size_t max_connections = 64;
    size_t max_per_address = 0;  // 0: as many as max_connections
    uint32_t idle_seconds = 180;
};

// Whether this build has the listener (a build without it serves --stdio).
bool listener_built();

// Listens on every address, tells the start line, and serves until SIGTERM
// or SIGINT, which send 400 to each open connection and end it; DONE, or
// TROUBLE when an address cannot be listened on (told).
int serve_listening(NewsBase* base, const ListenOptions& lo, const char* version);

}  // namespace dorvex::info

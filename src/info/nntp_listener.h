// The news server's listener: many sessions on one thread, on the
// addresses given, with limits on connections, idle time and the replies
// that wait for a client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "info/nntp_base.h"
#include "platform/platform.h"

namespace dorvex::info {

// Before a listener's address: TLS from the first byte.
inline constexpr std::string_view TLS_LISTEN_PREFIX = "tls:";

struct ListenOptions {
    // ADDRESS:PORT, [IPv6]:PORT; "tls:" before either for TLS from the
    // first byte.
    std::vector<std::string> addresses;
    // Sockets a service manager handed over, taken instead of addresses.
    std::vector<HandedSocket> handed;
    // The certificate (chain) and key, PEM; empty: no TLS.
    std::string tls_cert, tls_key;
    size_t max_connections = 64;
    size_t max_per_address = 0;  // 0: as many as max_connections
    uint32_t idle_seconds = 180;
};

// Whether this build has the listener (a build without it serves --stdio).
bool listener_built();

// Whether this build has TLS (a Windows build serves plain NNTP).
bool tls_built();

// Listens on every address, tells the start line, and serves until SIGTERM
// or SIGINT, which send 400 to each open connection and end it; DONE, or
// TROUBLE when an address cannot be listened on or the certificate or key
// cannot be read (told).
int serve_listening(NewsBase* base, const ListenOptions& lo, const char* version);

}  // namespace dorvex::info

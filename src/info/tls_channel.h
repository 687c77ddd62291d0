// A TLS server channel over bytes its caller carries: OpenSSL's engine
// between two buffers of ours, one of what the peer sent that TLS has not
// taken yet, one of what TLS made for the peer that is not sent yet. The
// caller owns the socket and every wait; nothing here blocks or throws.
//
// Memory: either buffer exists only while bytes wait in it, and OpenSSL
// gives its record buffers back between records, so an idle channel holds
// no buffer at all, only OpenSSL's state of the session.
//
// How it is driven:
// - tls_open, then tls_handshake until it is READY;
// - after every step, whatever stands in `output` goes to the peer, and
//   then tls_sent (also after FAILED: it may hold the alert that says why);
// - NEED_INPUT: read the socket, hand the bytes to tls_input, step again;
// - tls_receive for the peer's plain bytes, tls_send for ours;
// - at the end tls_shutdown, our close_notify and then the peer's.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct ssl_st;
struct ssl_ctx_st;

namespace dorvex::info {

struct TlsFree {
    void operator()(ssl_st* ssl) const;
};

struct TlsChannel {
    TlsChannel() = default;
    // OpenSSL's side holds the channel's address: it never moves.
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    std::string input;  // from the peer; the first input_taken bytes are TLS's already
    size_t input_taken = 0;
    std::string output;  // for the peer, not sent yet
    bool failed = false;  // FAILED once: every later step is FAILED too
    // Last, so that it goes first: its BIO reads and writes the buffers.
    std::unique_ptr<ssl_st, TlsFree> ssl;
};

enum class TlsStep {
    READY,       // the step is through (tls_receive: bytes came)
    NEED_INPUT,  // it waits for more of the peer's bytes
    CLOSED,      // tls_receive: the peer's close_notify, nothing after it
    FAILED,      // not TLS, or TLS broken: the channel is of no more use
};

// A server side of the set-up ctx (its certificate, key and rules), with
// OpenSSL's buffers given back whenever they are empty; false when OpenSSL
// has no memory for it.
bool tls_open(TlsChannel* ch, ssl_ctx_st* ctx);

// Bytes read from the peer, for the next step.
void tls_input(TlsChannel* ch, const char* bytes, size_t n);

// Once what stands in `output` is sent: its buffer is given back.
void tls_sent(TlsChannel* ch);

TlsStep tls_handshake(TlsChannel* ch);

// Up to size of the peer's plain bytes into to, *got of them (READY).
TlsStep tls_receive(TlsChannel* ch, char* to, size_t size, size_t* got);

// Our plain bytes, sealed into `output`; false when the channel has failed.
bool tls_send(TlsChannel* ch, std::string_view plain);

// Our close_notify into `output`, then the peer's awaited: READY once both
// are through, NEED_INPUT while the peer's has not come.
TlsStep tls_shutdown(TlsChannel* ch);

}  // namespace dorvex::info

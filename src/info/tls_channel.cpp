#include "info/tls_channel.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

namespace dorvex::info {

void TlsFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

namespace {

// A buffer whose bytes are all gone is given back whole.
void give_back(std::string* buffer) { std::string().swap(*buffer); }

TlsChannel* channel_of(BIO* bio) { return static_cast<TlsChannel*>(BIO_get_data(bio)); }

// TLS takes the peer's bytes from the channel's input; none there: it
// waits for more, and the caller reads them.
int take_input(BIO* bio, char* to, size_t size, size_t* got) {
    TlsChannel* ch = channel_of(bio);
    BIO_clear_retry_flags(bio);
    const size_t left = ch->input.size() - ch->input_taken;
    if (left == 0) {
        BIO_set_retry_read(bio);
        *got = 0;
        return 0;
    }
    const size_t n = std::min(left, size);
    std::memcpy(to, ch->input.data() + ch->input_taken, n);
    ch->input_taken += n;
    if (ch->input_taken == ch->input.size()) {
        give_back(&ch->input);
        ch->input_taken = 0;
    }
    *got = n;
    return 1;
}

// What TLS makes for the peer waits in the channel's output, all of it.
int add_output(BIO* bio, const char* bytes, size_t size, size_t* put) {
    channel_of(bio)->output.append(bytes, size);
    *put = size;
    return 1;
}

long channel_control(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;  // the caller sends the output
    case BIO_CTRL_PENDING:
        return static_cast<long>(channel_of(bio)->input.size() - channel_of(bio)->input_taken);
    case BIO_CTRL_WPENDING:
        return static_cast<long>(channel_of(bio)->output.size());
    default:
        return 0;
    }
}

BIO_METHOD* make_channel_method() {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dorvex TLS channel");
    if (m && (!BIO_meth_set_read_ex(m, take_input) || !BIO_meth_set_write_ex(m, add_output) ||
              !BIO_meth_set_ctrl(m, channel_control))) {
        BIO_meth_free(m);
        m = nullptr;
    }
    return m;
}

// The outcome of an OpenSSL call on the channel that did not succeed.
TlsStep step_after(TlsChannel* ch, int result) {
    switch (SSL_get_error(ch->ssl.get(), result)) {
    case SSL_ERROR_WANT_READ:
        return TlsStep::NEED_INPUT;
    case SSL_ERROR_ZERO_RETURN:
        return TlsStep::CLOSED;
    default:
        // Nothing more may be asked of this session, not even its shutdown.
        ch->failed = true;
        return TlsStep::FAILED;
    }
}

}  // namespace

bool tls_open(TlsChannel* ch, ssl_ctx_st* ctx) {
    // Made once, for every channel; OpenSSL keeps it to the end.
    static BIO_METHOD* const method = make_channel_method();
    ERR_clear_error();
    ch->ssl.reset(SSL_new(ctx));
    BIO* bio = ch->ssl && method ? BIO_new(method) : nullptr;
    if (!bio) {
        ch->ssl.reset();
        return false;
    }
    BIO_set_data(bio, ch);
    BIO_set_init(bio, 1);
    SSL_set_bio(ch->ssl.get(), bio, bio);  // one BIO both ways, freed with the session
    SSL_set_mode(ch->ssl.get(), SSL_MODE_RELEASE_BUFFERS);
    SSL_set_accept_state(ch->ssl.get());
    return true;
}

void tls_input(TlsChannel* ch, const char* bytes, size_t n) { ch->input.append(bytes, n); }

void tls_sent(TlsChannel* ch) { give_back(&ch->output); }

TlsStep tls_handshake(TlsChannel* ch) {
    if (ch->failed) return TlsStep::FAILED;
    // OpenSSL reads its own error queue for the outcome: it starts empty.
    ERR_clear_error();
    const int r = SSL_do_handshake(ch->ssl.get());
    if (r == 1) return TlsStep::READY;
    const TlsStep step = step_after(ch, r);
    return step == TlsStep::CLOSED ? TlsStep::FAILED : step;
}

TlsStep tls_receive(TlsChannel* ch, char* to, size_t size, size_t* got) {
    *got = 0;
    if (ch->failed) return TlsStep::FAILED;
    ERR_clear_error();
    const int r = SSL_read_ex(ch->ssl.get(), to, size, got);
    return r == 1 ? TlsStep::READY : step_after(ch, r);
}

bool tls_send(TlsChannel* ch, std::string_view plain) {
    if (ch->failed) return false;
    ERR_clear_error();
    // The output takes every byte, so each write is whole.
    size_t put = 0;
    if (!plain.empty() && SSL_write_ex(ch->ssl.get(), plain.data(), plain.size(), &put) != 1) {
        step_after(ch, 0);
        return false;
    }
    return true;
}

TlsStep tls_shutdown(TlsChannel* ch) {
    if (ch->failed) return TlsStep::FAILED;
    ERR_clear_error();
    int r = SSL_shutdown(ch->ssl.get());
    if (r == 0) r = SSL_shutdown(ch->ssl.get());  // ours is out: now the peer's
    if (r == 1) return TlsStep::READY;
    const TlsStep step = step_after(ch, r);
    return step == TlsStep::CLOSED ? TlsStep::READY : step;
}

}  // namespace dorvex::info

// The TLS channel against OpenSSL's own client over memory: what it takes
// in pieces of any size comes out whole and in order, and once the bytes
// are through neither it nor OpenSSL keeps a buffer for them.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "info/tls_channel.h"

namespace dorvex::info {
namespace {

// OpenSSL's heap, counted: each block carries its size in front of it,
// and openssl_bytes is what OpenSSL holds now.
std::atomic<size_t> openssl_bytes{0};
constexpr size_t BLOCK_HEAD = alignof(std::max_align_t);

void* counted_malloc(size_t n, const char*, int) {
    auto* head = static_cast<unsigned char*>(std::malloc(BLOCK_HEAD + n));
    if (!head) return nullptr;
    *reinterpret_cast<size_t*>(head) = n;
    openssl_bytes += n;
    return head + BLOCK_HEAD;
}

void counted_free(void* block, const char*, int) {
    if (!block) return;
    unsigned char* head = static_cast<unsigned char*>(block) - BLOCK_HEAD;
    openssl_bytes -= *reinterpret_cast<size_t*>(head);
    std::free(head);
}

void* counted_realloc(void* block, size_t n, const char* file, int line) {
    if (!block) return counted_malloc(n, file, line);
    if (n == 0) {
        counted_free(block, file, line);
        return nullptr;
    }
    unsigned char* head = static_cast<unsigned char*>(block) - BLOCK_HEAD;
    const size_t old = *reinterpret_cast<size_t*>(head);
    auto* moved = static_cast<unsigned char*>(std::realloc(head, BLOCK_HEAD + n));
    if (!moved) return nullptr;
    *reinterpret_cast<size_t*>(moved) = n;
    openssl_bytes += n;
    openssl_bytes -= old;
    return moved + BLOCK_HEAD;
}

// OpenSSL takes other allocators only before its first allocation: set
// while the program starts, before any test runs.
const bool heap_counted = CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) == 1;

// A server context with a self-signed P-256 certificate, and a client
// context that asks nothing of it.
struct Contexts {
    Contexts() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_sign(cert, key, EVP_sha256());
        server = SSL_CTX_new(TLS_server_method());
        ok = key && cert && server && SSL_CTX_use_certificate(server, cert) == 1 &&
             SSL_CTX_use_PrivateKey(server, key) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);
        client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
    }
    ~Contexts() {
        SSL_CTX_free(server);
        SSL_CTX_free(client);
    }
    SSL_CTX* server = nullptr;
    SSL_CTX* client = nullptr;
    bool ok = false;
};

// The client's end: an SSL over two memory BIOs.
struct Client {
    explicit Client(SSL_CTX* ctx) : ssl(SSL_new(ctx)), in(BIO_new(BIO_s_mem())), out(BIO_new(BIO_s_mem())) {
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
    }
    ~Client() { SSL_free(ssl); }
    std::string take_output() {
        std::string bytes(static_cast<size_t>(BIO_ctrl_pending(out)), '\0');
        if (!bytes.empty()) BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }
    SSL* ssl;
    BIO* in;
    BIO* out;
};

// Hands bytes to the channel in pieces of piece bytes, as reads of a
// socket would, taking step after each piece while it needs more; what
// comes after the step is through waits for the next one. The last step's
// outcome (NEED_INPUT when there were no bytes).
template <typename Step>
TlsStep hand_over(TlsChannel* ch, const std::string& bytes, size_t piece, Step step) {
    TlsStep got = TlsStep::NEED_INPUT;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        tls_input(ch, bytes.data() + at, std::min(piece, bytes.size() - at));
        if (got == TlsStep::NEED_INPUT) got = step();
    }
    return got;
}

// The client speaks first once it is through, as after STARTTLS: its
// Finished and its first command come in one flight.
const std::string FIRST_LINE = "MODE READER\r\n";

// The handshake, each side's flights handed to the other, to the channel in
// pieces of piece bytes; the channel's last step. Once it is READY, the
// client's first line is there without more input.
TlsStep handshake(Client* client, TlsChannel* ch, size_t piece) {
    TlsStep step = TlsStep::NEED_INPUT;
    bool line_sent = false;
    for (int round = 0; round < 10 && step == TlsStep::NEED_INPUT; ++round) {
        if (SSL_do_handshake(client->ssl) == 1 && !line_sent)
            line_sent = SSL_write(client->ssl, FIRST_LINE.data(), static_cast<int>(FIRST_LINE.size())) ==
                        static_cast<int>(FIRST_LINE.size());
        step = hand_over(ch, client->take_output(), piece, [ch] { return tls_handshake(ch); });
        BIO_write(client->in, ch->output.data(), static_cast<int>(ch->output.size()));
        tls_sent(ch);
    }
    if (step != TlsStep::READY) return step;
    EXPECT_TRUE(line_sent);
    char buf[64];
    size_t n = 0;
    EXPECT_EQ(tls_receive(ch, buf, sizeof buf, &n), TlsStep::READY);
    EXPECT_EQ(std::string(buf, n), FIRST_LINE);
    return step;
}

// Up to want plain bytes from the channel, fed in pieces of piece bytes.
std::string receive_all(TlsChannel* ch, const std::string& sealed, size_t piece, size_t want) {
    std::string got;
    char buf[1000];
    size_t at = 0;
    while (got.size() < want) {
        size_t n = 0;
        const TlsStep step = tls_receive(ch, buf, sizeof buf, &n);
        got.append(buf, n);
        if (step == TlsStep::READY) continue;
        if (step != TlsStep::NEED_INPUT || at >= sealed.size()) break;
        tls_input(ch, sealed.data() + at, std::min(piece, sealed.size() - at));
        at += piece;
    }
    return got;
}

TEST(TlsChannel, BytesInPiecesOfAnySizeComeOutWholeAndNoBufferIsKept) {
    if (!heap_counted) GTEST_SKIP() << "OpenSSL allocated before this test could count its heap";
    Contexts contexts;
    ASSERT_TRUE(contexts.ok);
    std::string plain;
    for (int k = 0; plain.size() < 40000; ++k) {
        plain += "line ";
        plain += std::to_string(k);
        plain += " of a reply longer than a record\r\n";
    }
    for (const size_t piece : {size_t{1}, size_t{5}, size_t{4096}, size_t{100000}}) {
        SCOPED_TRACE(piece);
        Client client(contexts.client);
        TlsChannel ch;
        ASSERT_TRUE(tls_open(&ch, contexts.server));
        ASSERT_EQ(handshake(&client, &ch, piece), TlsStep::READY);
        ASSERT_EQ(SSL_do_handshake(client.ssl), 1);

        // The client's bytes, then the channel's, each of several records.
        ASSERT_EQ(SSL_write(client.ssl, plain.data(), static_cast<int>(plain.size())), static_cast<int>(plain.size()));
        EXPECT_EQ(receive_all(&ch, client.take_output(), piece, plain.size()), plain);
        ASSERT_TRUE(tls_send(&ch, plain));
        BIO_write(client.in, ch.output.data(), static_cast<int>(ch.output.size()));
        tls_sent(&ch);
        std::string back(plain.size(), '\0');
        size_t read = 0;
        for (size_t n = 0; read < back.size() && SSL_read_ex(client.ssl, back.data() + read, back.size() - read, &n) == 1;)
            read += n;
        EXPECT_EQ(back.substr(0, read), plain);

        // Idle: the channel holds no bytes, and no buffer for them; nor
        // does OpenSSL, which has no record buffer left to give back.
        EXPECT_EQ(ch.input.capacity(), std::string().capacity());
        EXPECT_EQ(ch.output.capacity(), std::string().capacity());
        const size_t idle = openssl_bytes;
        EXPECT_EQ(SSL_free_buffers(ch.ssl.get()), 1);
        EXPECT_EQ(openssl_bytes, idle);

        // The client's close_notify: CLOSED, and ours answers it.
        EXPECT_EQ(SSL_shutdown(client.ssl), 0);
        size_t n = 0;
        char buf[16];
        EXPECT_EQ(hand_over(&ch, client.take_output(), piece,
                            [&] { return tls_receive(&ch, buf, sizeof buf, &n); }),
                  TlsStep::CLOSED);
        EXPECT_EQ(tls_shutdown(&ch), TlsStep::READY);
        BIO_write(client.in, ch.output.data(), static_cast<int>(ch.output.size()));
        tls_sent(&ch);
        EXPECT_EQ(SSL_shutdown(client.ssl), 1);
    }
}

// Bytes that are no TLS record, before the handshake and after it: FAILED,
// and FAILED from then on, with no shutdown tried.
TEST(TlsChannel, BytesThatAreNoTlsFailTheChannel) {
    Contexts contexts;
    ASSERT_TRUE(contexts.ok);
    TlsChannel plain_text;
    ASSERT_TRUE(tls_open(&plain_text, contexts.server));
    EXPECT_EQ(hand_over(&plain_text, "DATE\r\n", 6, [&] { return tls_handshake(&plain_text); }), TlsStep::FAILED);
    EXPECT_EQ(plain_text.output, "");  // not TLS at all: no alert
    EXPECT_EQ(tls_shutdown(&plain_text), TlsStep::FAILED);

    Client client(contexts.client);
    TlsChannel ch;
    ASSERT_TRUE(tls_open(&ch, contexts.server));
    ASSERT_EQ(handshake(&client, &ch, 4096), TlsStep::READY);
    tls_input(&ch, "DATE\r\n", 6);
    size_t n = 0;
    char buf[16];
    EXPECT_EQ(tls_receive(&ch, buf, sizeof buf, &n), TlsStep::FAILED);
    EXPECT_NE(ch.output, "");  // the alert that says why
    EXPECT_FALSE(tls_send(&ch, "205 Connection closing\r\n"));
    EXPECT_EQ(tls_shutdown(&ch), TlsStep::FAILED);
}

}  // namespace
}  // namespace dorvex::info

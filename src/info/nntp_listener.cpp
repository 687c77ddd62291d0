#include "info/nntp_listener.h"

#include "info/output.h"

#ifdef DORVEX_HAS_ASIO

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <tuple>

#ifdef DORVEX_HAS_TLS
#include <asio/ssl/context.hpp>
#endif

#include "info/nntp_session.h"
#ifdef DORVEX_HAS_TLS
#include "info/tls_channel.h"
#endif

namespace dorvex::info {

bool listener_built() { return true; }

#ifdef DORVEX_HAS_TLS
bool tls_built() { return true; }
#else
bool tls_built() { return false; }
#endif

namespace {

using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Every asynchronous operation yields its error_code with its result:
// nothing here throws.
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// The next command is read only while fewer replies than this wait.
constexpr size_t REPLY_LIMIT = 64 * 1024;
// A buffer larger than this is given back once its bytes are sent; one
// that held a batch of replies up to the limit is kept for the next batch
// of the turn, which would otherwise grow it again page by page (the
// whole buffer still goes back once the client is quiet: await_client).
constexpr size_t KEPT_BUFFER = 2 * REPLY_LIMIT;
// How long a last 400 may take to go out before the connection is cut.
constexpr auto FAREWELL_TIME = std::chrono::seconds(2);
// After this many reads in a row that found bytes without a wait, a
// connection lets the others, its watchdog and a stop run first.
constexpr unsigned READS_BEFORE_TURN = 16;

#ifdef DORVEX_HAS_TLS
using TlsContext = asio::ssl::context;
// Replies go out sealed a record at a time, so that what waits sealed is
// never more than one.
constexpr size_t TLS_RECORD = 16 * 1024;
#else
struct TlsContext {};
struct TlsChannel {};
#endif

struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {
        // Reads are tried first and awaited only when nothing is there.
        asio::error_code ignored;
        socket.non_blocking(true, ignored);
    }
    tcp::socket socket;
    // Over the socket once TLS is on: every read and write goes through it.
    std::unique_ptr<TlsChannel> tls;
    asio::steady_timer timer;
    asio::ip::address peer;
    Clock::time_point deadline;
    bool writing = false;
    bool expired = false;  // its deadline passed: idle, or a write nobody reads
    bool done = false;
    unsigned reads_unwaited = 0;  // in a row: see READS_BEFORE_TURN
    // Here, not in a coroutine's frame: while the client is silent no
    // coroutine of the connection exists, only the wait for its bytes.
    Session session;
};

struct Listener {
    explicit Listener(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
    bool tls = false;  // TLS from the first byte
};

// What the connections share: the counts, the open connections, whether
// the server is stopping, the buffer every read goes through. Only the one
// thread that runs the io_context touches it, in its handlers and
// coroutines, which never run at once: that one thread is what makes it
// safe, and nothing else may reach it. A coroutine takes the bytes it read
// into `scratch` before it waits again, so no read is kept there across a
// wait.
struct Server {
    asio::io_context io{1};
    NewsBase* base = nullptr;
    const char* version = "";
    ListenOptions lo;
    std::unique_ptr<TlsContext> tls;  // none: no certificate given
    std::list<Listener> listeners;
    std::list<std::shared_ptr<Connection>> live;
    std::map<asio::ip::address, size_t> per_address;
    bool stopping = false;
    char scratch[4096];
};

void release(std::string* buffer) {
    if (buffer->capacity() > KEPT_BUFFER)
        std::string().swap(*buffer);
    else
        buffer->clear();
}

void close_socket(Connection* c) {
    asio::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
}

// Cuts the connection's operations when its deadline passes, and again
// when a last reply then takes too long. A plain handler on the timer,
// not a coroutine of its own: an idle connection keeps no more than one
// pending wait for it.
void watch(std::shared_ptr<Connection> c) {
    Connection* at = c.get();
    at->timer.expires_at(at->deadline);
    at->timer.async_wait([c = std::move(c)](const asio::error_code&) mutable {
        if (c->done) return;
        if (Clock::now() >= c->deadline) {
            c->expired = true;
            c->deadline = Clock::now() + FAREWELL_TIME;
            asio::error_code ignored;
            c->socket.cancel(ignored);
        }
        watch(std::move(c));
    });
}

// The socket's bytes that are there now, in the server's scratch buffer:
// how many; none, with ec clear, where nothing has come yet. A read is
// tried first and only then awaited, so that a connection that waits
// holds no buffer.
size_t read_now(Server* srv, Connection* c, asio::error_code* ec) {
    const size_t n = c->socket.read_some(asio::buffer(srv->scratch), *ec);
    if (*ec == asio::error::would_block) ec->clear();
    return n;
}

// After a read that found bytes: the others' turn, once in a while.
awaitable<void> take_turns(Server* srv, Connection* c) {
    if (++c->reads_unwaited < READS_BEFORE_TURN) co_return;
    c->reads_unwaited = 0;
    co_await asio::post(srv->io, as_result);
}

#ifdef DORVEX_HAS_TLS
// Sends what the TLS channel has sealed for the peer, if anything.
awaitable<void> send_sealed(Connection* c, asio::error_code* ec) {
    *ec = {};
    if (c->tls->output.empty()) co_return;
    auto [e, n] = co_await asio::async_write(c->socket, asio::buffer(c->tls->output), as_result);
    tls_sent(c->tls.get());
    *ec = e;
}

// The peer's bytes that are there now, into the TLS channel; false where
// none are (ec clear) or the socket failed.
bool feed_tls(Server* srv, Connection* c, asio::error_code* ec) {
    const size_t n = read_now(srv, c, ec);
    tls_input(c->tls.get(), srv->scratch, n);
    return n > 0;
}

// Steps the TLS channel with step until it needs no more of the peer's
// bytes, sending what each step seals; the last step's outcome, or FAILED
// where the socket failed.
template <typename Step>
awaitable<TlsStep> drive_tls(Server* srv, Connection* c, Step step, asio::error_code* ec) {
    for (;;) {
        const TlsStep got = step();
        co_await send_sealed(c, ec);
        if (*ec) co_return TlsStep::FAILED;
        if (got != TlsStep::NEED_INPUT) co_return got;
        while (!feed_tls(srv, c, ec)) {
            if (!*ec) std::tie(*ec) = co_await c->socket.async_wait(tcp::socket::wait_read, as_result);
            if (*ec) co_return TlsStep::FAILED;
            c->reads_unwaited = 0;
        }
        co_await take_turns(srv, c);
    }
}
#endif

awaitable<void> write_all(Connection* c, std::string_view bytes, asio::error_code* ec) {
    c->writing = true;
    *ec = {};
#ifdef DORVEX_HAS_TLS
    if (c->tls) {
        for (size_t at = 0; at < bytes.size() && !*ec; at += TLS_RECORD) {
            if (!tls_send(c->tls.get(), bytes.substr(at, TLS_RECORD))) *ec = asio::error::connection_aborted;
            if (!*ec) co_await send_sealed(c, ec);
        }
        c->writing = false;
        co_return;
    }
#endif
    // Each send is handed all that is left, not asio's steps of 64 KiB: a
    // batch of replies, a little over the limit, goes out in one send
    // where the socket takes it.
    const auto rest = [size = bytes.size()](const asio::error_code& e, size_t sent) -> size_t {
        return e ? 0 : size - sent;
    };
    auto [e, n] = co_await asio::async_write(c->socket, asio::buffer(bytes.data(), bytes.size()), rest, as_result);
    c->writing = false;
    *ec = e;
}

// What the client sent that is there now (through TLS where it is on),
// appended to in; false where nothing is, and ec tells a failure (the
// client's close_notify as the end of the stream).
bool take_now(Server* srv, Connection* c, std::string* in, asio::error_code* ec) {
#ifdef DORVEX_HAS_TLS
    if (c->tls) {
        size_t got = 0;
        TlsStep step;
        while ((step = tls_receive(c->tls.get(), srv->scratch, sizeof srv->scratch, &got)) == TlsStep::NEED_INPUT)
            if (!feed_tls(srv, c, ec)) return false;
        in->append(srv->scratch, got);
        if (step == TlsStep::CLOSED) *ec = asio::error::eof;
        if (step == TlsStep::FAILED) *ec = asio::error::connection_aborted;
        return step == TlsStep::READY;
    }
#endif
    const size_t n = read_now(srv, c, ec);
    in->append(srv->scratch, n);
    return n > 0;
}

// What the client sent that is there now, appended to in: whether any
// came; false with ec clear where nothing has come yet.
awaitable<bool> receive_now(Server* srv, Connection* c, std::string* in, asio::error_code* ec) {
    *ec = {};
    const bool got = take_now(srv, c, in, ec);
#ifdef DORVEX_HAS_TLS
    if (c->tls) {
        // An alert that says why, or what TLS owes the peer.
        asio::error_code sent;
        co_await send_sealed(c, &sent);
        if (!*ec) *ec = sent;
    }
#endif
    co_return got;
}

// The TLS close_notify, and the client's, for a moment at most.
awaitable<void> end_tls(Server* srv, Connection* c) {
#ifdef DORVEX_HAS_TLS
    if (!c->tls) co_return;
    c->deadline = Clock::now() + FAREWELL_TIME;
    c->timer.cancel();
    asio::error_code ec;
    co_await drive_tls(srv, c, [c] { return tls_shutdown(c->tls.get()); }, &ec);
    // a client gone already: nothing to say
#else
    (void)srv;
    (void)c;
    co_return;
#endif
}

// TLS over the connection from here on; false when the handshake fails,
// and then the connection is plain again.
awaitable<bool> start_tls(Server* srv, Connection* c) {
#ifdef DORVEX_HAS_TLS
    c->tls = std::make_unique<TlsChannel>();
    if (tls_open(c->tls.get(), srv->tls->native_handle())) {
        asio::error_code ec;
        const TlsStep step = co_await drive_tls(srv, c, [c] { return tls_handshake(c->tls.get()); }, &ec);
        if (step == TlsStep::READY) co_return true;
    }
    c->tls.reset();
#else
    (void)srv;
    (void)c;
#endif
    co_return false;
}

awaitable<void> serve_turn(Server* srv, std::shared_ptr<Connection> c, asio::error_code woken);

// Once nothing of the client's waits: the connection's next turn when its
// bytes come, or its wait is cut (the idle time, the stop). Till then it
// keeps no coroutine and no buffer.
void await_client(Server* srv, std::shared_ptr<Connection> c) {
    // The replies' buffer goes back whole, and the input's where no part
    // of a line waits in it.
    std::string().swap(c->session.out);
    if (c->session.in.empty()) std::string().swap(c->session.in);
    Connection* at = c.get();
    at->socket.async_wait(tcp::socket::wait_read, [srv, c = std::move(c)](const asio::error_code& ec) mutable {
        c->reads_unwaited = 0;
        asio::co_spawn(srv->io, serve_turn(srv, std::move(c), ec), asio::detached);
    });
}

// The session's commands and replies till the client has nothing more to
// say for now (then it waits without this coroutine) or the connection
// ends; woken: the wait before this turn was cut.
awaitable<void> serve_turn(Server* srv, std::shared_ptr<Connection> c, asio::error_code woken) {
    const auto idle = std::chrono::seconds(srv->lo.idle_seconds);
    Session& s = c->session;
    bool farewell = woken && (srv->stopping || c->expired);
    while (!woken) {
        session_run(&s, REPLY_LIMIT);
        if (!s.out.empty()) {
            // A client that takes no bytes for the idle time is cut off.
            c->deadline = Clock::now() + idle;
            asio::error_code ec;
            co_await write_all(c.get(), s.out, &ec);
            release(&s.out);
            if (ec) break;
        }
        if (s.ended) break;
        if (srv->stopping || c->expired) {
            farewell = true;
            break;
        }
        if (s.tls_due) {
            // The 382 is out; the client's next bytes start the handshake.
            c->deadline = Clock::now() + idle;
            if (co_await start_tls(srv, c.get())) {
                session_tls_started(&s);
            } else if (srv->stopping || c->expired) {
                // Cut by the stop or the idle time, not failed: the 400
                // every open connection gets then.
                farewell = true;
                break;
            } else {
                session_tls_failed(&s);
            }
            continue;
        }
        if (session_has_work(s)) continue;
        c->deadline = Clock::now() + idle;
        asio::error_code ec;
        const bool got = co_await receive_now(srv, c.get(), &s.in, &ec);
        if (ec) {
            farewell = srv->stopping || c->expired;
            break;
        }
        if (!got) {
            await_client(srv, std::move(c));
            co_return;
        }
        co_await take_turns(srv, c.get());
    }
    if (farewell) {
        c->deadline = Clock::now() + FAREWELL_TIME;
        c->timer.cancel();
        asio::error_code ec;
        co_await write_all(c.get(), srv->stopping ? "400 Server shutting down\r\n" : "400 Idle timeout, closing connection\r\n",
                           &ec);
    }
    co_await end_tls(srv, c.get());
    c->done = true;
    c->timer.cancel();
    close_socket(c.get());
    if (--srv->per_address[c->peer] == 0) srv->per_address.erase(c->peer);
    srv->live.remove(c);
}

awaitable<void> serve_connection(Server* srv, std::shared_ptr<Connection> c, bool implicit_tls) {
    c->deadline = Clock::now() + std::chrono::seconds(srv->lo.idle_seconds);
    watch(c);
    Session& s = c->session;
    s.base = srv->base;
    s.version = srv->version;
    s.tls_offered = srv->tls != nullptr;
    // A TLS listener greets only once the handshake is through.
    if (implicit_tls && !co_await start_tls(srv, c.get())) s.ended = true;
    s.tls_active = implicit_tls;
    if (!s.ended) session_begin(&s);
    co_await serve_turn(srv, std::move(c), {});
}

awaitable<void> refuse(std::shared_ptr<Connection> c) {
    c->deadline = Clock::now() + FAREWELL_TIME;
    watch(c);
    asio::error_code ec;
    co_await write_all(c.get(), "400 Too many connections, try again later\r\n", &ec);
    c->done = true;
    c->timer.cancel();
    close_socket(c.get());
}

awaitable<void> accept_loop(Server* srv, Listener* listener) {
    asio::steady_timer pause(srv->io);
    for (;;) {
        auto [ec, socket] = co_await listener->acceptor.async_accept(as_result);
        if (srv->stopping || ec == asio::error::operation_aborted) break;
        if (ec) {
            // Out of descriptors or memory for a moment: the next try waits.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(as_result);
            continue;
        }
        auto c = std::make_shared<Connection>(std::move(socket));
        asio::error_code peer_ec;
        c->peer = c->socket.remote_endpoint(peer_ec).address();
        const size_t per = srv->lo.max_per_address ? srv->lo.max_per_address : srv->lo.max_connections;
        if (srv->live.size() >= srv->lo.max_connections || srv->per_address[c->peer] >= per) {
            if (srv->per_address[c->peer] == 0) srv->per_address.erase(c->peer);
            asio::co_spawn(srv->io, refuse(c), asio::detached);
            continue;
        }
        ++srv->per_address[c->peer];
        // Replies go out as whole buffers: none waits for the last one's ack.
        c->socket.set_option(tcp::no_delay(true), peer_ec);
        srv->live.push_back(c);
        asio::co_spawn(srv->io, serve_connection(srv, c, listener->tls), asio::detached);
    }
}

// "127.0.0.1:1119", "[::1]:1119": a numeric address and a port.
bool parse_endpoint(const std::string& text, tcp::endpoint* ep) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size() || text.size() - colon - 1 > 5) return false;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (host.find(':') == std::string::npos) return false;
    } else if (host.find(':') != std::string::npos) {
        return false;  // an IPv6 address goes in brackets
    }
    unsigned port = 0;
    for (char ch : text.substr(colon + 1)) {
        if (ch < '0' || ch > '9') return false;
        port = port * 10 + static_cast<unsigned>(ch - '0');
    }
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec || port > 65535) return false;
    *ep = tcp::endpoint(address, static_cast<unsigned short>(port));
    return true;
}

std::string endpoint_text(const tcp::endpoint& ep) {
    const std::string a = ep.address().to_string();
    return (ep.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(ep.port());
}

void show_listener(const Listener& l, const tcp::endpoint& bound, std::string* shown) {
    if (!shown->empty()) shown->append(", ");
    if (l.tls) shown->append(TLS_LISTEN_PREFIX);
    shown->append(endpoint_text(bound));
}

bool listen_on(Server* srv, const std::string& given, std::string* shown) {
    const bool tls = given.starts_with(TLS_LISTEN_PREFIX);
    const std::string text = tls ? given.substr(TLS_LISTEN_PREFIX.size()) : given;
    tcp::endpoint ep;
    if (!parse_endpoint(text, &ep)) {
        complain("cannot listen on %s: not a numeric ADDRESS:PORT ([ADDRESS]:PORT for IPv6)", given.c_str());
        return false;
    }
    Listener& l = srv->listeners.emplace_back(srv->io);
    l.tls = tls;
    tcp::acceptor& a = l.acceptor;
    asio::error_code ec;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && ep.address().is_v6()) a.set_option(asio::ip::v6_only(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint bound;
    if (!ec) bound = a.local_endpoint(ec);
    if (ec) {
        complain("cannot listen on %s: %s", given.c_str(), ec.message().c_str());
        return false;
    }
    show_listener(l, bound, shown);
    return true;
}

// A socket the service manager handed over, listening already.
bool listen_handed(Server* srv, const HandedSocket& h, std::string* shown) {
    Listener& l = srv->listeners.emplace_back(srv->io);
    asio::error_code ec;
    l.acceptor.assign(h.ipv6 ? tcp::v6() : tcp::v4(), h.handle, ec);
    tcp::endpoint bound;
    if (!ec) bound = l.acceptor.local_endpoint(ec);
    if (ec) {
        complain("cannot listen on the socket handed over as descriptor %d: %s", h.handle, ec.message().c_str());
        return false;
    }
    show_listener(l, bound, shown);
    return true;
}

#ifdef DORVEX_HAS_TLS
// A whole PEM file (through a link too, as certificates often are);
// false, told, where it cannot be read.
bool read_pem(const char* what, const std::string& path, std::string* pem) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    bool ok = f != nullptr;
    char buf[4096];
    for (size_t n; ok && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) pem->append(buf, n);
    const int e = errno;
    ok = ok && !std::ferror(f);
    if (f) std::fclose(f);
    if (!ok) complain("cannot read the TLS %s %s: %s", what, path.c_str(), std::strerror(e));
    return ok;
}

#endif

// The server's TLS set-up from the certificate and key: TLS 1.2 and up,
// no compression (RFC 8143); false, told, where either cannot be used.
bool set_up_tls(Server* srv) {
#ifdef DORVEX_HAS_TLS
    std::string cert, key;
    if (!read_pem("certificate", srv->lo.tls_cert, &cert) || !read_pem("key", srv->lo.tls_key, &key)) return false;
    srv->tls = std::make_unique<TlsContext>(TlsContext::tls_server);
    TlsContext& ctx = *srv->tls;
    asio::error_code ec;
    ctx.set_options(TlsContext::default_workarounds | TlsContext::no_sslv2 | TlsContext::no_sslv3 |
                            TlsContext::no_tlsv1 | TlsContext::no_tlsv1_1 | TlsContext::no_compression,
                    ec);
    // A key with a passphrase is refused, not asked for on a terminal.
    ctx.set_password_callback([](size_t, TlsContext::password_purpose) { return std::string(); }, ec);
    if (ctx.use_certificate_chain(asio::buffer(cert), ec)) {
        complain("cannot use the TLS certificate %s: no PEM certificate in it", srv->lo.tls_cert.c_str());
        return false;
    }
    if (ctx.use_private_key(asio::buffer(key), TlsContext::pem, ec)) {
        complain("cannot use the TLS key %s: %s", srv->lo.tls_key.c_str(),
                 ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH
                         ? "it is not the certificate's key"
                         : "no PEM private key without a passphrase in it");
        return false;
    }
    return true;
#else
    (void)srv;
    return false;  // serve refuses the TLS options in a build without it
#endif
}

void stop(Server* srv) {
    srv->stopping = true;
    asio::error_code ignored;
    for (Listener& l : srv->listeners) l.acceptor.close(ignored);
    // Each connection ends at its next step: a read is cut now and sends
    // its 400; a reply on its way may take a moment more to go out.
    for (const auto& c : srv->live) {
        c->deadline = Clock::now() + FAREWELL_TIME;
        c->timer.cancel();
        if (!c->writing) c->socket.cancel(ignored);
    }
}

}  // namespace

int serve_listening(NewsBase* base, const ListenOptions& lo, const char* version) {
    Server srv;
    srv.base = base;
    srv.version = version;
    srv.lo = lo;
    // A socket for each connection and each listener, and the base's two
    // files a reply reads, with room to spare.
    raise_open_file_limit(lo.max_connections + lo.addresses.size() + lo.handed.size() + 64);
    if (!lo.tls_cert.empty() && !set_up_tls(&srv)) return TROUBLE;
    std::string shown;
    for (const HandedSocket& h : lo.handed)
        if (!listen_handed(&srv, h, &shown)) return TROUBLE;
    if (lo.handed.empty())
        for (const std::string& a : lo.addresses)
            if (!listen_on(&srv, a, &shown)) return TROUBLE;
    asio::signal_set signals(srv.io, SIGINT, SIGTERM);
    signals.async_wait([&srv](const asio::error_code& ec, int) {
        if (!ec) stop(&srv);
    });
    for (Listener& l : srv.listeners) asio::co_spawn(srv.io, accept_loop(&srv, &l), asio::detached);
    complain("serving %llu group%s of %s on %s", static_cast<unsigned long long>(base->groups.size()),
             base->groups.size() == 1 ? "" : "s", base->base_dir.c_str(), shown.c_str());
    asio::error_code ec;
    srv.io.run(ec);
    return DONE;
}

}  // namespace dorvex::info

#else

namespace dorvex::info {

bool listener_built() { return false; }
bool tls_built() { return false; }

int serve_listening(NewsBase*, const ListenOptions&, const char*) {
    complain("this build has no network listener: serve --stdio");
    return TROUBLE;
}

}  // namespace dorvex::info

#endif

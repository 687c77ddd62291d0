// dorvex-info serve with TLS and with sockets a service manager hands
// over: real clients (Python's nntplib, openssl s_client) against the real
// program, with a certificate made for the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/e2e.h"

namespace dorvex::testing {
namespace {

// Starts the real serve command with TLS options or an inherited socket and compares what real
// clients receive, word for word, with a fixed transcript. All tests but the last pass a mode to
// run_clients, which writes the embedded Python script to a scratch folder, runs it inside the
// message base's folder and returns everything it printed. The script starts and stops the servers
// itself and masks the ports in their start lines, since the system picks them anew on each run.
// The last test checks refused starts with a table of console cases. The fixture gives every test
// its own base and certificates, and afterwards checks that the base did not change.
bool have(const char* command) { return std::system((std::string(command) + " >/dev/null 2>&1").c_str()) == 0; }
// Imports the module instead of only looking for python3, because newer Python releases come
// without nntplib. A failed import gives a nonzero exit status, so the tests are skipped and do
// not fail.
bool have_nntplib() { return have("python3 -W ignore -c 'import nntplib'"); }
bool have_openssl() { return have("openssl version"); }

// One group, dorvex.net.talk, of two messages; with long_lines, a third
// of that many lines, whose every reply takes several TLS records.
void write_small_base(const std::string& dir, int long_lines = 0) {
    fixtures::Area a;
    fixtures::Message m;
    m.subj = "Welcome";
    m.body.push_back(fixtures::plain("Hello over TLS"));
    // The order of these calls gives the article numbers the clients ask for: BODY 1 is this
    // message, BODY 2 the next, BODY 3 the long one.
    fixtures::add_message(a, m);
    m.subj = "Second";
    // The same m is filled again for each message, so its body is replaced here. Appending would
    // leave "Hello over TLS" in the second message, whose body the clients expect to be the one
    // line "Two".
    m.body = {fixtures::plain("Two")};
    fixtures::add_message(a, m);
    // Without the third message the group line reads "211 2 1 2" (count, first, last); with it,
    // "211 3 1 3". The expected texts of the tests depend on that.
    if (long_lines > 0) {
        m.subj = "Long";
        m.body.clear();
        for (int k = 1; k <= long_lines; ++k) {
            std::string line = "Line ";
            line += std::to_string(k);
            line += " of a message longer than a TLS record, sent in pieces";
            m.body.push_back(fixtures::plain(line));
        }
        fixtures::add_message(a, m);
    }
    fixtures::write_area(dir, 1, a);
    // The clients see Net Talk as dorvex.net.talk, and it is the one group the server counts in
    // its start line.
    fixtures::write_file(dir + "/confcfg4.dat", fixtures::area_config(1, {"Netmail", "Net Talk"}));
}

// A certificate for 127.0.0.1 and its key, cert.pem and key.pem in dir;
// a key that is not its key, other.pem, and one under a passphrase, locked.pem.
bool make_certificate(const std::string& dir) {
    // With -x509 the result is a self-signed certificate, so the clients can load cert.pem itself
    // as the authority they trust. The clients connect to an address and check it against the
    // certificate, which needs the IP entry in subjectAltName; the CN alone would not do. -nodes
    // leaves the key without a passphrase, as the server refuses a key that has one.
    const std::string req = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 ";
    // The commands run in order and the first failure ends the chain, so true means that all four
    // files were made. other.pem has to be a good key in itself: the test that uses it must get as
    // far as comparing key and certificate, not stop at reading the key.
    return have((req + "-keyout '" + dir + "/key.pem' -out '" + dir + "/cert.pem'").c_str()) &&
           have(("openssl genpkey -algorithm RSA -out '" + dir + "/other.pem'").c_str()) &&
           have(("openssl genpkey -algorithm RSA -aes256 -pass pass:x -out '" + dir + "/locked.pem'").c_str());
}

// The clients. Each mode starts its servers in the current folder (the
// base's), says what the clients got, one item a line, and ends them. The
// whole run is cut after 120 s, so that a server that never answers fails
// the test instead of holding it.
const char CLIENTS[] = R"PY(
import nntplib, os, re, signal, socket, ssl, subprocess, sys
signal.alarm(120)
mode, program, certs = sys.argv[1:4]
cert, key = certs + '/cert.pem', certs + '/key.pem'
def say(*a): print(*a, flush=True)

# The server, its standard error a pipe; with fd, that socket handed over
# as descriptor 3, LISTEN_PID naming the server (or listen_pid).
def start(args, fd=None, listen_pid=None):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.dup2(w, 2)
        env = dict(os.environ)
        env.pop('LISTEN_PID', None)
        env.pop('LISTEN_FDS', None)
        if fd is not None:
            if fd == 3:
                os.set_inheritable(3, True)
            else:
                os.dup2(fd, 3)
            env['LISTEN_FDS'] = '1'
            env['LISTEN_PID'] = str(os.getpid() if listen_pid is None else listen_pid)
        null = os.open(os.devnull, os.O_RDWR)
        os.dup2(null, 0)
        os.dup2(null, 1)
        os.execve(program, [program, 'serve'] + args, env)
    os.close(w)
    err = os.fdopen(r, 'rb')
    line = err.readline().decode().rstrip('\n')
    ports = [int(p) for p in re.findall(r':([0-9]+)(?=,|$)', line)]
    return pid, err, re.sub(r':[0-9]+(?=,|$)', ':PORT', line), ports

# Ends it with SIGTERM: what it said after its start line, its exit status.
def stop(pid, err, signalled=True):
    if signalled:
        os.kill(pid, signal.SIGTERM)
    rest = err.read().decode()
    _, status = os.waitpid(pid, 0)
    say('stderr', repr(rest), 'exit', os.waitstatus_to_exitcode(status))

def line_of(sock):
    got = b''
    while not got.endswith(b'\r\n'):
        c = sock.recv(1)
        if not c:
            return got + b'<closed>'
        got += c
    return got

def all_of(sock):
    got = b''
    while True:
        c = sock.recv(4096)
        if not c:
            return got + b'<closed>'
        got += c

ctx = ssl.create_default_context(cafile=cert)
tls_args = ['--tls-cert', cert, '--tls-key', key]

if mode == 'nntplib':
    pid, err, line, (tls_port, plain_port) = start(['--listen', 'tls:127.0.0.1:0', '--listen', '127.0.0.1:0'] + tls_args)
    say(line)
    s = nntplib.NNTP_SSL('127.0.0.1', tls_port, ssl_context=ctx)
    say('implicit', s.getwelcome(), sorted(s.getcapabilities()), s.sock.version() in ('TLSv1.2', 'TLSv1.3'))
    try:
        s._shortcmd('STARTTLS')
    except nntplib.NNTPError as e:
        say('again', e)
    say('group', s.group('dorvex.net.talk')[0], s.body(1)[1].lines)
    say('quit', s.quit())

    s = nntplib.NNTP('127.0.0.1', plain_port)
    say('plain', sorted(s.getcapabilities()))
    s.group('dorvex.net.talk')
    say('selected', s.stat(1)[0])
    s.starttls(ctx)
    say('started', sorted(s.getcapabilities()), s.sock.version() in ('TLSv1.2', 'TLSv1.3'))
    for cmd in ('STAT', 'STARTTLS'):
        try:
            s._shortcmd(cmd)
        except nntplib.NNTPError as e:
            say('refused', e)
    say('group', s.group('dorvex.net.talk')[0], s.body(2)[1].lines)
    say('quit', s.quit())

    # A command sent behind STARTTLS, before the handshake, is not run.
    raw = socket.create_connection(('127.0.0.1', plain_port))
    line_of(raw)
    raw.sendall(b'STARTTLS\r\nDATE\r\n')
    say('pipelined', line_of(raw))
    t = ctx.wrap_socket(raw, server_hostname='127.0.0.1')
    t.sendall(b'QUIT\r\n')
    say('then', all_of(t))
    t.close()

    # Plain text where the handshake should be: 580, and the end of it.
    raw = socket.create_connection(('127.0.0.1', plain_port))
    line_of(raw)
    raw.sendall(b'STARTTLS\r\n')
    say('asked', line_of(raw))
    raw.sendall(b'DATE\r\n')
    say('failed', all_of(raw))
    raw.close()
    s = nntplib.NNTP('127.0.0.1', plain_port)
    say('next client', s.getwelcome(), s.group('dorvex.net.talk')[0])
    s.quit()
    stop(pid, err)

elif mode == 'openssl':
    pid, err, line, (tls_port, plain_port) = start(['--listen', 'tls:127.0.0.1:0', '--listen', '127.0.0.1:0'] + tls_args)
    for port, how in ((plain_port, ['-starttls', 'nntp']), (tls_port, [])):
        run = subprocess.run(['openssl', 's_client', '-quiet', '-verify_return_error', '-CAfile', cert,
                              '-verify_ip', '127.0.0.1', '-connect', '127.0.0.1:%d' % port] + how,
                             input=b'CAPABILITIES\r\nGROUP dorvex.net.talk\r\nQUIT\r\n', capture_output=True, timeout=60)
        say('s_client', ' '.join(how) or 'tls:', run.returncode, run.stdout)
    stop(pid, err)

elif mode == 'cut':
    # STARTTLS answered and the handshake never begun: the idle time ends
    # it as it ends any connection.
    pid, err, line, (port,) = start(['--listen', '127.0.0.1:0', '--idle', '1'] + tls_args)
    raw = socket.create_connection(('127.0.0.1', port))
    line_of(raw)
    raw.sendall(b'STARTTLS\r\n')
    say('asked', line_of(raw))
    say('idle', all_of(raw))
    raw.close()
    stop(pid, err)
    # And so does SIGTERM. Another client's reply comes once the server
    # has gone past the 382 into the handshake.
    pid, err, line, (port,) = start(['--listen', '127.0.0.1:0'] + tls_args)
    mid = socket.create_connection(('127.0.0.1', port))
    line_of(mid)
    mid.sendall(b'STARTTLS\r\n')
    say('asked', line_of(mid))
    other = socket.create_connection(('127.0.0.1', port))
    line_of(other)
    other.sendall(b'MODE READER\r\n')
    say('other', line_of(other))
    os.kill(pid, signal.SIGTERM)
    say('stopped', all_of(mid))
    say('other stopped', all_of(other))
    stop(pid, err, signalled=False)

elif mode == 'channel':
    pid, err, line, (tls_port, plain_port) = start(['--listen', 'tls:127.0.0.1:0', '--listen', '127.0.0.1:0'] + tls_args)
    def sealed():
        return ctx.wrap_socket(socket.create_connection(('127.0.0.1', tls_port), timeout=30), server_hostname='127.0.0.1')

    # Replies of many records, pipelined past the limit of the replies
    # that wait: over TLS the very bytes of a plain connection.
    asked = b'GROUP dorvex.net.talk\r\n' + b'BODY 3\r\n' * 6 + b'QUIT\r\n'
    raw = socket.create_connection(('127.0.0.1', plain_port), timeout=30)
    raw.sendall(asked)
    plain = all_of(raw)
    t = sealed()
    t.sendall(asked)
    say('pipelined', len(plain) > 6 * 60000, all_of(t) == plain, plain[-100:])
    t.close()

    # The client's close_notify after a reply: the server's answers it,
    # and the connection ends.
    t = sealed()
    line_of(t)
    t.sendall(b'DATE\r\n')
    date = line_of(t)[:4]
    raw = t.unwrap()
    say('close_notify', date, all_of(raw))
    raw.close()

    # Bytes that are no TLS record after the handshake: an alert, the end.
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname='127.0.0.1')
    raw = socket.create_connection(('127.0.0.1', tls_port), timeout=30)
    greeting = b''
    while not greeting.endswith(b'\r\n'):
        try:
            if tls.server_side or not tls.version():
                tls.do_handshake()
            greeting += tls.read(100)
        except ssl.SSLWantReadError:
            raw.sendall(outgoing.read())
            incoming.write(raw.recv(65536))
    raw.sendall(outgoing.read())
    raw.sendall(b'DATE\r\n')
    rest = all_of(raw)
    incoming.write(rest[:-len(b'<closed>')])
    try:
        tls.read(100)
        say('garbage', greeting, 'read')
    except ssl.SSLError as e:
        say('garbage', greeting, e.reason, rest.endswith(b'<closed>'))
    raw.close()

    # A client gone in the middle of its replies costs the next one nothing.
    t = sealed()
    t.sendall(b'GROUP dorvex.net.talk\r\n' + b'BODY 3\r\n' * 50)
    t.recv(10)
    t.close()
    s = nntplib.NNTP_SSL('127.0.0.1', tls_port, ssl_context=ctx)
    say('next client', s.group('dorvex.net.talk')[0], len(s.body(3)[1].lines))
    s.quit()
    stop(pid, err)

elif mode == 'flood':
    # A line without its end that the server only drops, all there at
    # once, then the end of the stream, and behind them the next client:
    # the server is stopped meanwhile, so that it finds them in that order.
    # With one connection allowed, the next client is refused while the
    # flood lasts and let in after it: refused, it had its turn in the
    # middle. On a plain connection: over TLS the end of the stream sends
    # a close_notify, and that wait lets the others in anyway.
    pid, err, line, (port,) = start(['--listen', '127.0.0.1:0', '--max-connections', '1'] + tls_args)
    flood = socket.create_connection(('127.0.0.1', port))
    line_of(flood)
    os.kill(pid, signal.SIGSTOP)
    os.waitpid(pid, os.WUNTRACED)
    # Where the system's buffers cannot hold it all, the test fails, and
    # does not hang.
    flood.settimeout(30)
    flood.sendall(b'x' * (512 * 1024))
    flood.shutdown(socket.SHUT_WR)
    refused = socket.create_connection(('127.0.0.1', port))
    os.kill(pid, signal.SIGCONT)
    say('next', line_of(refused))
    refused.close()
    say('flood', all_of(flood))
    s = nntplib.NNTP('127.0.0.1', port)
    say('then', s.getwelcome())
    s.quit()
    stop(pid, err)

elif mode == 'handed':
    sock = socket.socket()
    sock.bind(('127.0.0.1', 0))
    sock.listen(8)
    port = sock.getsockname()[1]
    # The handed socket is taken instead of --listen.
    pid, err, line, ports = start(['--listen', '127.0.0.1:0'], fd=sock.fileno())
    say(line, ports == [port])
    s = nntplib.NNTP('127.0.0.1', port)
    say('group', s.group('dorvex.net.talk')[0])
    s.quit()
    stop(pid, err)
    # With STARTTLS on it, as on any plain listener.
    pid, err, line, ports = start(tls_args, fd=sock.fileno())
    s = nntplib.NNTP('127.0.0.1', port)
    s.starttls(ctx)
    say('tls', ports == [port], s.group('dorvex.net.talk')[0])
    s.quit()
    stop(pid, err)
    # Variables meant for another process: --listen holds.
    pid, err, line, ports = start(['--listen', '127.0.0.1:0'], fd=sock.fileno(), listen_pid=1)
    say(line, ports != [port])
    stop(pid, err)
    # Not a listening socket.
    other = socket.socket()
    pid, err, line, ports = start([], fd=other.fileno())
    say(line)
    stop(pid, err, signalled=False)
)PY";

// Runs the clients in mode against the base in dir; what they said.
std::string run_clients(const std::string& mode, const std::string& dir, const std::string& certs) {
    // The script and its output stay out of the base's folder, because TearDown compares that
    // whole folder and would report them as changes.
    ScratchDir tools;
    // The array ends with the string's zero byte, and sizeof counts it. The - 1 keeps it out of
    // the file, as Python does not accept a zero byte in its source.
    fixtures::write_file(tools / "clients.py", fixtures::Bytes(CLIENTS, CLIENTS + sizeof CLIENTS - 1));
    // The cd matters: serve gets no folder in its arguments and takes the base from the current
    // one. The three words after the script are its mode, program and certs, in that order.
    // Standard error goes into the same file, so that a traceback shows up in the result; -W
    // ignore then keeps nntplib's deprecation warning out of the transcript.
    const std::string cmd = "cd '" + dir + "' && python3 -W ignore '" + tools.path + "/clients.py' " + mode + " '" +
                            std::string(DORVEX_BIN_DIR) + "/dorvex-info' '" + certs + "' > '" + tools.path +
                            "/out' 2>&1";
    // The status is 0 only when the cd worked and the script ran to its end. An uncaught Python
    // exception, a client's timeout or the 120 s alarm all make it nonzero.
    const int st = std::system(cmd.c_str());
    const std::string said = text_of(tools / "out");
    // The prefix makes the comparison in the test fail even if the transcript was complete before
    // the error, and the test's message then shows the traceback along with it.
    return st == 0 ? said : "failed: " + said;
}

class ServeTls : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip returns from SetUp at once and the test's body does not run, but TearDown still
        // does. It finds before empty.
        if (!have_openssl()) GTEST_SKIP() << "openssl is not installed: no certificate to make";
        if (!have_nntplib()) GTEST_SKIP() << "python3 with nntplib is not installed: no reader to run";
        write_small_base(dir.path);
        // This is a failure and not a skip: openssl is known to run here, so a certificate that
        // cannot be made needs attention.
        ASSERT_TRUE(make_certificate(certs.path));
        // Taken last, when the base is complete, so that any later difference comes from the
        // test's own run.
        before = snapshot(dir.path);
    }
    void TearDown() override {
        // An empty tree means that SetUp ended early, by a skip or a failed assertion, and there
        // is nothing to compare with.
        if (!before.empty()) {
            // Serving must not write to the base: no file added, removed or changed, whatever the
            // clients did and however the server ended.
            EXPECT_EQ(snapshot(dir.path), before);
        }
    }
    // Two folders, so that keys and certificates do not lie in the base that is served and
    // compared.
    ScratchDir dir, certs;
    Tree before;
};

// The script prints the sorted capability names as a Python list, so the order here is
// alphabetical and not the server's. Arguments, such as those of LIST, are left out.
const char CAPS[] = "['HDR', 'IMPLEMENTATION', 'LIST', 'NEWNEWS', 'OVER', 'READER', 'VERSION']";
// What a plain connection offers while TLS can still be started. Once it is active, by either way,
// STARTTLS must be gone from the list, as in CAPS.
const char CAPS_STARTTLS[] = "['HDR', 'IMPLEMENTATION', 'LIST', 'NEWNEWS', 'OVER', 'READER', 'STARTTLS', 'VERSION']";

// The script uses _shortcmd for the second STARTTLS because nntplib's own starttls would refuse it
// before sending anything, and the server's 502 is what counts. The 412 after the handshake shows
// that the group selected before it is forgotten. In the pipelined case a DATE that was run would
// put a 111 line before the 205.
TEST_F(ServeTls, NntplibOverTlsAndByStartTls) {
    const std::string said = run_clients("nntplib", dir.path, certs.path);
    EXPECT_EQ(said, "dorvex-info: serving 1 group of " + std::filesystem::canonical(dir.path).string() +
                            " on tls:127.0.0.1:PORT, 127.0.0.1:PORT\n"
                            "implicit 201 dorvex-info news server ready (no posting) " + CAPS + " True\n"
                            "again 502 TLS is already active\n"
                            "group 211 2 1 2 dorvex.net.talk Group selected [b'Hello over TLS']\n"
                            "quit 205 Connection closing\n"
                            "plain " + CAPS_STARTTLS + "\n"
                            "selected 223 1 <41f650d82ad31804eb5ec3eb35255f32@dorvex.invalid> Article exists\n"
                            "started " + CAPS + " True\n"
                            "refused 412 No newsgroup selected\n"
                            "refused 502 TLS is already active\n"
                            "group 211 2 1 2 dorvex.net.talk Group selected [b'Two']\n"
                            "quit 205 Connection closing\n"
                            "pipelined b'382 Continue with TLS negotiation\\r\\n'\n"
                            "then b'205 Connection closing\\r\\n<closed>'\n"
                            "asked b'382 Continue with TLS negotiation\\r\\n'\n"
                            "failed b'580 Can not initiate TLS negotiation\\r\\n<closed>'\n"
                            "next client 201 dorvex-info news server ready (no posting) 211 2 1 2 dorvex.net.talk "
                            "Group selected\n"
                            "stderr '' exit 0\n");
}

TEST_F(ServeTls, OpensslClientByStartTlsAndOnATlsListener) {
    // The script prints bytes in Python's notation, so a CR LF arrives here as the four characters
    // \r\n, and the backslashes are doubled. The capabilities stand in the server's own order.
    // STARTTLS is missing for both clients, as both ask inside TLS.
    const std::string replies = "101 Capability list:\\r\\nVERSION 2\\r\\nREADER\\r\\nHDR\\r\\nOVER MSGID\\r\\n"
                                "LIST ACTIVE NEWSGROUPS OVERVIEW.FMT HEADERS ACTIVE.TIMES\\r\\nNEWNEWS\\r\\n"
                                "IMPLEMENTATION dorvex-info 1.0a\\r\\n.\\r\\n"
                                "211 2 1 2 dorvex.net.talk Group selected\\r\\n205 Connection closing\\r\\n";
    const std::string said = run_clients("openssl", dir.path, certs.path);
    // With -starttls, s_client reads the greeting itself before the handshake, so its output
    // begins with the capability list. On the TLS listener the 201 comes through the encrypted
    // connection and is printed. An exit status of 0 also means that the certificate was accepted,
    // because -verify_return_error makes a failed check end the client.
    EXPECT_EQ(said, "s_client -starttls nntp 0 b'" + replies + "'\n"
                    "s_client tls: 0 b'201 dorvex-info news server ready (no posting)\\r\\n" + replies + "'\n"
                    "stderr '' exit 0\n");
}

// A connection waiting for its handshake is one more open connection:
// the idle time and SIGTERM give it their 400, not a failed handshake's 580.
TEST_F(ServeTls, AHandshakeNeverBegunEndsWith400) {
    const std::string said = run_clients("cut", dir.path, certs.path);
    // The 400 lines are read from the bare socket: before a handshake there is no TLS to wrap them
    // in. The last server has had its SIGTERM when the script calls stop, which therefore sends
    // none and just collects the exit status.
    EXPECT_EQ(said, "asked b'382 Continue with TLS negotiation\\r\\n'\n"
                    "idle b'400 Idle timeout, closing connection\\r\\n<closed>'\n"
                    "stderr '' exit 0\n"
                    "asked b'382 Continue with TLS negotiation\\r\\n'\n"
                    "other b'201 Reader mode, posting prohibited\\r\\n'\n"
                    "stopped b'400 Server shutting down\\r\\n<closed>'\n"
                    "other stopped b'400 Server shutting down\\r\\n<closed>'\n"
                    "stderr '' exit 0\n");
}

// What the channel under the TLS connections must get right beyond a
// reader's plain session: replies of many records pipelined, the
// client's close_notify, bytes that are not TLS, a client gone mid-reply.
TEST_F(ServeTls, TheChannelUnderTheConnections) {
    // This test needs the long third message, so it serves a base of its own and takes only the
    // certificates from the fixture.
    ScratchDir long_base;
    write_small_base(long_base.path, 1000);
    // TearDown compares the fixture's folder, which this test does not serve, so the check is made
    // here for the base in use.
    const Tree base_before = snapshot(long_base.path);
    const std::string said = run_clients("channel", long_base.path, certs.path);
    EXPECT_EQ(said, "pipelined True True b'Line 1000 of a message longer than a TLS record, sent in pieces\\r\\n.\\r\\n"
                    "205 Connection closing\\r\\n<closed>'\n"
                    "close_notify b'111 ' b'<closed>'\n"
                    "garbage b'201 dorvex-info news server ready (no posting)\\r\\n' TLSV1_ALERT_PROTOCOL_VERSION True\n"
                    "next client 211 3 1 3 dorvex.net.talk Group selected 1000\n"
                    "stderr '' exit 0\n");
    EXPECT_EQ(snapshot(long_base.path), base_before);
}

// A client whose bytes are always there and ask for no reply never makes
// the server wait for a read: the others get their turn all the same.
TEST_F(ServeTls, AFloodLetsTheOthersIn) {
    const std::string said = run_clients("flood", dir.path, certs.path);
    // A server that read the flood to its end before looking at other connections would have a
    // free place by then and greet the next client with 201. The 400 proves that the flood was
    // still open when that client had its turn. The flood itself gets no reply, just the end of
    // its connection, and the 201 after it shows its place given back.
    EXPECT_EQ(said, "next b'400 Too many connections, try again later\\r\\n'\n"
                    "flood b'<closed>'\n"
                    "then 201 dorvex-info news server ready (no posting)\n"
                    "stderr '' exit 0\n");
}

TEST_F(ServeTls, SocketsHandedOverByAServiceManager) {
    const std::string said = run_clients("handed", dir.path, certs.path);
    // Both starts give the same text, since the port is masked. The True behind each tells them
    // apart: the first server is on the handed socket's port, although --listen was given too; the
    // second, whose LISTEN_PID is 1 and not its own, is on another port.
    const std::string start = "dorvex-info: serving 1 group of " + std::filesystem::canonical(dir.path).string() +
                              " on 127.0.0.1:PORT";
    // The script keeps its own copy of the socket open, so the port outlives each server and can
    // be handed to the next. The last server ends by itself with status 2. Its message is what the
    // script reads as the start line, which is why nothing is left for the stderr line.
    EXPECT_EQ(said, start + " True\n"
                    "group 211 2 1 2 dorvex.net.talk Group selected\n"
                    "stderr '' exit 0\n"
                    "tls True 211 2 1 2 dorvex.net.talk Group selected\n"
                    "stderr '' exit 0\n" +
                    start + " True\n"
                    "stderr '' exit 0\n"
                    "dorvex-info: descriptor 3 of LISTEN_FDS is not a listening TCP socket\n"
                    "stderr '' exit 2\n");
}

TEST_F(ServeTls, ErrorsAtStart) {
    const std::string cert = certs / "cert.pem", key = certs / "key.pem", other = certs / "other.pem";
    // none.pem is never made, which gives the "No such file or directory" case.
    const std::string none = certs / "none.pem", locked = certs / "locked.pem";
    // Wrong combinations of options end with the "try" line; trouble with a file or a listener
    // does not. A file that cannot be opened or read gives "cannot read" with the system's reason,
    // while one that was read but has the wrong content gives "cannot use". Each message repeats
    // the path as it was given. Where the key file stands in both places, the certificate is the
    // one complained about, so it is checked before the key.
    const ConsoleCase cases[] = {
        {"tls: without a certificate", {"serve", "--listen", "tls:127.0.0.1:0"}, "",
         "dorvex-info: cannot listen on tls:127.0.0.1:0: TLS needs --tls-cert and --tls-key\n", 2},
        {"a certificate without its key", {"serve", "--listen", "127.0.0.1:0", "--tls-cert", cert}, "",
         "dorvex-info: --tls-cert and --tls-key go together\ntry 'dorvex-info --help'\n", 2},
        {"TLS on standard input", {"serve", "--stdio", "--tls-cert", cert, "--tls-key", key}, "",
         "dorvex-info: --tls-cert and --tls-key need a listener, not --stdio\ntry 'dorvex-info --help'\n", 2},
        {"no such certificate", {"serve", "--listen", "127.0.0.1:0", "--tls-cert", none, "--tls-key", key}, "",
         "dorvex-info: cannot read the TLS certificate " + none + ": No such file or directory\n", 2},
        {"a folder for a key", {"serve", "--listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", certs.path}, "",
         "dorvex-info: cannot read the TLS key " + certs.path + ": Is a directory\n", 2},
        {"a key for a certificate", {"serve", "--listen", "127.0.0.1:0", "--tls-cert", key, "--tls-key", key}, "",
         "dorvex-info: cannot use the TLS certificate " + key + ": no PEM certificate in it\n", 2},
        {"a certificate for a key", {"serve", "--listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", cert}, "",
         "dorvex-info: cannot use the TLS key " + cert + ": no PEM private key without a passphrase in it\n", 2},
        {"a key under a passphrase", {"serve", "--listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", locked}, "",
         "dorvex-info: cannot use the TLS key " + locked + ": no PEM private key without a passphrase in it\n", 2},
        {"another key", {"serve", "--listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", other}, "",
         "dorvex-info: cannot use the TLS key " + other + ": it is not the certificate's key\n", 2},
    };
    // A refused start must leave the base alone as well: TearDown compares it after these cases.
    expect_console_cases(cases, dir.path);
}

}  // namespace
}  // namespace dorvex::testing

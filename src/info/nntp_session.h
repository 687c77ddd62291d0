// One NNTP session, reader side, over a served base: the bytes a client
// sends go in, the replies come out. It knows nothing of sockets; the
// stdio loop and the listener move its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "info/nntp_base.h"

namespace dorvex::info {

// A command line holds at most this many octets before its CR LF.
inline constexpr size_t MAX_COMMAND_LINE = 510;

struct Session {
    NewsBase* base = nullptr;  // refreshed as the commands ask
    const char* version = "";
    std::string in;   // what the client sent that is not taken yet
    std::string out;  // replies not yet sent
    bool discarding = false;  // inside a line too long, up to its CR LF
    bool ended = false;       // QUIT: nothing more is taken
    // TLS: whether STARTTLS may be asked (the listener has a certificate
    // and the connection is plain), whether it is active, and whether a
    // STARTTLS was answered 382 and its handshake is now due; till then
    // no command is taken.
    bool tls_offered = false;
    bool tls_active = false;
    bool tls_due = false;
    // The selected group and the current article's number (0: none),
    // which stays what it is when the group is read again.
    size_t group = SIZE_MAX;
    uint64_t current = 0;
    // The rest of an OVER reply over a range, formed only as the replies
    // before it go out, so that a whole group's overview is never held at
    // once: its group and the numbers still to be shown (numbers, not
    // places, since a re-read of the group may move its articles).
    size_t over_group = SIZE_MAX;
    uint64_t over_next = 0, over_last = 0;
    // The base files the articles of a run of commands are read from,
    // closed once no command waits and before a group is read again.
    ArticleFiles files;
    // The words of the command at hand.
    std::vector<std::string> args;
};

// The greeting, into the replies.
void session_begin(Session* s);

// Takes the whole command lines that wait, while fewer than out_limit
// bytes of replies wait, and answers each.
void session_run(Session* s, size_t out_limit);

// Whether session_run has more to do without more input: a whole command
// line waits, or a reply is not yet formed to its end.
bool session_has_work(const Session& s);

// The handshake after a 382 went through: the session starts afresh,
// as RFC 4642 wants, with no group selected (what the client sent behind
// STARTTLS was dropped when it was answered).
void session_tls_started(Session* s);

// The handshake after a 382 failed: 580, and the session ends.
void session_tls_failed(Session* s);

// One command line, without its CR LF, answered (for the fuzz target and
// the parser's tests; session_run frames the lines).
void session_command(Session* s, std::string_view line);

// RFC 3977 wildmat: patterns separated by ",", "!" before one that
// excludes, "*" and "?"; the last pattern that matches decides.
bool wildmat_matches(std::string_view wildmat, std::string_view text);

}  // namespace dorvex::info

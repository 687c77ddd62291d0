/*
 * Makes message areas of random English-like text, starts programs with their output sent to
 * files, and takes the median of a set of numbers. Both area makers seed one generator and hand it
 * to english_line(), so a seed repeats its area with the same compiler and standard library, and a
 * draw added or moved changes what comes after it. spawn() returns while the child may still run;
 * waiting for it is up to the caller.
 */
#include "bench/bench_area.h"

#include <fcntl.h>
#include <spawn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "msgbase/header.h"

// POSIX leaves this declaration to the program; spawn() passes it on, so the child gets this
// process's environment.
extern char** environ;

namespace dorvex::bench {

namespace {

// The drawn index depends on the number of entries, so adding, removing or reordering words
// changes the text that a seed gives.
const char* const WORDS[] = {
    "the", "of", "and", "to", "a", "in", "is", "it", "you", "that", "he", "was", "for", "on", "are", "with",
    "as", "I", "his", "they", "be", "at", "one", "have", "this", "from", "or", "had", "by", "not", "word",
    "but", "what", "some", "we", "can", "out", "other", "were", "all", "there", "when", "up", "use", "your",
    "how", "said", "an", "each", "she", "which", "do", "their", "time", "if", "will", "way", "about", "many",
    "then", "them", "write", "would", "like", "so", "these", "her", "long", "make", "thing", "see", "him",
    "two", "has", "look", "more", "day", "could", "go", "come", "did", "number", "sound", "no", "most",
    "people", "my", "over", "know", "water", "than", "call", "first", "who", "may", "down", "side", "been",
    "now", "find", "modem", "BBS", "sysop", "message", "echo", "FidoNet", "1996", "14400", "node", "board",
};
const char* const PUNCT[] = {",", ".", "!", "?", ";", ":", " -", "'s", ")", ""};

}  // namespace

// The length is drawn first, from shortest to 79, and words are added until it is reached.
// shortest must lie between 1 and 79: above that the range is invalid, and a length of 0 would
// leave no last character to look at.
std::string english_line(std::mt19937& rng, int shortest) {
    std::uniform_int_distribution<size_t> word(0, std::size(WORDS) - 1), punct(0, std::size(PUNCT) - 1);
    std::uniform_int_distribution<int> target(shortest, 79), chance(0, 9);
    const size_t want = static_cast<size_t>(target(rng));
    std::string line;
    while (line.size() < want) {
        if (!line.empty()) line += ' ';
        std::string w = WORDS[word(rng)];
        if (line.empty() || line.back() == ' ' ? chance(rng) == 0 : false) w[0] = static_cast<char>(std::toupper(w[0]));
        line += w;
        if (chance(rng) < 2) line += PUNCT[punct(rng)];
    }
    // The loop may overshoot, so this cuts, perhaps inside a word. A cut just behind a space
    // leaves that space last; it becomes a full stop and the length stays as drawn.
    line.resize(want);
    if (line.back() == ' ') line.back() = '.';
    return line;
}

fixtures::Area make_bench_area(int messages, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> lines(5, 60), pct(0, 99);
    fixtures::Area area;
    for (int i = 0; i < messages; ++i) {
        fixtures::Message m;
        m.from = "Sender " + std::to_string(i % 97);
        m.to = i % 3 ? "All" : "Sysop";
        m.subj = english_line(rng).substr(0, 40);
        // Days stop at 28, so the date exists in every month. Message 31 gets year 2001, month 8,
        // day 4; message 20 is back in 1990, so the dates do not rise with the index.
        m.date_time = fixtures::dos_date(1990 + i % 20, 1 + i % 12, 1 + i % 28);
        int p = pct(rng);
        // One draw decides both: 0 to 4 is deleted, 5 to 9 exported, the rest neither, so no
        // message has both flags.
        m.flags = p < 5 ? HDR_DELETED : p < 10 ? HDR_EXPORTED : 0;
        if (pct(rng) < 80)
            m.control = {fixtures::plain("MSGID: 2:240/" + std::to_string(i % 500) + " " + std::to_string(100000 + i)),
                         fixtures::plain("PID: Bench 1.0")};
        // The number of lines is drawn once; an empty line counts as one of them.
        for (int n = lines(rng); n > 0; --n) {
            if (pct(rng) < 8) {
                m.body.push_back(fixtures::plain(""));
                continue;
            }
            // The quote mark can bring a line of 79 characters to 82, hence the cut to 79 below.
            std::string text = (pct(rng) < 10 ? " > " : "") + english_line(rng);
            m.body.push_back(pct(rng) < 70 ? fixtures::packed(text.substr(0, 79)) : fixtures::plain(text.substr(0, 79)));
        }
        if (pct(rng) < 30) m.body.push_back(fixtures::kludge("Via 2:240/1 Bench"));
        fixtures::add_message(area, m);
    }
    return area;
}

fixtures::Area make_long_area(int messages, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pct(0, 99);
    fixtures::Area area;
    for (int i = 0; i < messages; ++i) {
        fixtures::Message m;
        m.from = "Sender " + std::to_string(i % 97);
        m.to = "All";
        m.subj = english_line(rng).substr(0, 40);
        m.date_time = fixtures::dos_date(1990 + i % 20, 1 + i % 12, 1 + i % 28);
        // Counts the text before packing, plus one for each line. Lines of 70 to 79 characters add
        // 71 to 80, so a body takes between 820 and 924 of them.
        for (size_t size = 0; size < 65536;) {
            const std::string text = english_line(rng, 70);
            size += text.size() + 1;
            m.body.push_back(pct(rng) < 70 ? fixtures::packed(text) : fixtures::plain(text));
        }
        fixtures::add_message(area, m);
    }
    return area;
}

// command is taken by value because args points into its strings, which must last until the child
// is started. It must name at least the program.
pid_t spawn(std::vector<std::string> command, const std::string& cwd, const std::string& out, const std::string& err,
            int err_fd) {
    std::vector<char*> args;
    for (auto& a : command) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added, so relative paths in out and err
    // are taken from cwd.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A descriptor given in err_fd wins, and err is then not opened.
    if (err_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    fflush(stdout);
    pid_t pid;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        fprintf(stderr, "cannot start %s\n", args[0]);
        exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Sorts its own copy, so the caller's order stays. v must not be empty. For 9, 2, 4 the result is
// 4; for 9, 2, 4, 7 it is the mean of 4 and 7, 5.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace dorvex::bench

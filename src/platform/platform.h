// Platform services with the file semantics of the program's DOS-family
// targets: buffered file streams, text-mode line ends, backslash paths,
// case-blind names of the message base files, the read-only attribute, the
// clock, the pause and the console. The one interface the rest of the
// system includes. stream.cpp and console.cpp implement what all hosts
// share, over host.h; host_posix.cpp and host_windows.cpp the rest. Paths
// use "\" as their directory separator, as the targets' do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/checksum.h"

namespace dorvex {

struct Stream;

// Puts the null device in place of each of standard input, output and
// error that is closed, so that no file the program opens later takes its
// number and with it the console's lines. Bit k of the result is set when
// descriptor k was closed. Called before anything else.
unsigned keep_standard_streams_open();

// The current directory's canonical name, links resolved; false when it
// cannot be had.
bool current_directory_name(std::string* name);

// The read window of base files, and the buffer of output files, until
// another is set. Dump streams start unbuffered: their writer gathers a
// whole dump and writes it in one piece.
inline constexpr size_t DEFAULT_STREAM_BUFFER_SIZE = 16384;

// Opens a file of the message base in the current directory: "rb" (read) or
// "rb+" (read and update in place, never creates). When the exact name does
// not exist, the first directory entry (in byte order) that equals it
// ignoring ASCII case is opened. A file without any write permission bit is
// read-only and does not open for update; a directory never opens.
enum class OpenMode { READ, UPDATE };
Stream* open_base_file(const char* name, OpenMode mode);

// Creates a file for a dump exclusively, in text mode ("\n" is written as
// CR LF). A name that exists already is never emptied: the result is then
// NAME_TAKEN.
enum class CreateStatus { CREATED, NAME_TAKEN, FAILED };
Stream* create_dump_file(const char* path, CreateStatus* status);

// Removes a file; true when it is gone.
bool remove_file(const char* path);

// True when anything has that name: a file, a directory, a dangling link.
bool path_exists(const char* path);

// The dump names a directory holds, listed once, so that the name search
// tests its candidates without a system call each: those named as the
// candidate given is but for its eight digits at number_at, from the number
// `from` on. Null where the host cannot list them surely (the directory
// cannot be read, the name is not in it, names match regardless of case);
// each candidate is then tested by path_exists. A name made after the
// listing is found when the dump is named.
struct DumpNameList;
DumpNameList* list_dump_names(const char* candidate, size_t number_at, uint32_t from);
bool dump_name_listed(const DumpNameList* list, uint32_t number);
void free_dump_name_list(DumpNameList* list);

// Gives the file named from the name to, never replacing anything of that
// name: NAME_TAKEN when the name exists. Where the file system refuses a
// rename that never replaces, the name is given by a link and the old one
// unlinked; there a file that already has a second name counts as named
// (NAME_TAKEN, the old name left to the caller, as for any name taken): a
// run cut between the two left it.
enum class RenameStatus { RENAMED, NAME_TAKEN, FAILED };
RenameStatus rename_noreplace(const char* from, const char* to);

// Which file on which volume, its size and when it was last written: two
// names with the same volume and file are one file.
struct FileIdentity {
    uint64_t volume = 0;
    uint64_t file = 0;
    uint64_t size = 0;
    uint64_t links = 0;        // names the file has
    int64_t modified_ns = 0;   // its last write, nanoseconds since 1970
};
// Whether two identities are of one file, whatever its size now.
inline bool same_file(const FileIdentity& a, const FileIdentity& b) { return a.volume == b.volume && a.file == b.file; }
bool stream_identity(const Stream* s, FileIdentity* id);
// Of the regular file at a path, never through a link.
bool path_identity(const char* path, FileIdentity* id);

// The run's journal in the output directory, a binary file read and written in
// place. With create, a new one is made, never through a link and never over
// an existing file; otherwise an existing one is opened.
Stream* open_journal_file(const char* path, bool create);

// Opens an existing regular file for reading, never through a link; null
// when there is none.
Stream* open_to_read(const char* path);

// The files of the output directory, by their names in it ("\" between
// folders, a file name's trailing dots dropped as the targets do). Every
// name is resolved from the directory opened once, beneath it: a name that
// climbs out (".." or absolute) or passes a link or a reparse point
// anywhere is refused, so that nobody who may write the directory can send
// a create, rename or removal of the run elsewhere. Null or false when the
// directory cannot be opened or the name is refused.
struct OutputDir;
OutputDir* open_output_dir(const char* dir);
void close_output_dir(OutputDir* dir);
// Whether the directory itself, as opened, is the running user's and
// neither its group nor others may write it: anybody else who may write
// it may remove or replace the files in it. False where that cannot be
// looked at.
bool output_dir_is_private(const OutputDir* dir);
// A dump's work file, as create_dump_file makes it.
Stream* create_dump_in(OutputDir* dir, const char* name, CreateStatus* status);
// A regular file opened for reading; never a link, and never one that
// could hold the run (a FIFO).
Stream* open_to_read_in(OutputDir* dir, const char* name);
// The run's journal, as open_journal_file makes it, readable by others but
// written by its owner only, whatever the umask. An existing one opens only
// where it is a regular file of the running user without a group or other
// write bit: one that anybody else could have written is never read. A
// file made gets the permission bits of mode at most (0600 for one that
// only its owner may read; Windows keeps its own).
Stream* open_journal_file_in(OutputDir* dir, const char* name, bool create, unsigned mode = 0644);
bool remove_in(OutputDir* dir, const char* name);
bool exists_in(OutputDir* dir, const char* name);
// Of the regular file of that name, never through a link.
bool identity_in(OutputDir* dir, const char* name, FileIdentity* id);
// Gives the file named from the name to, never replacing anything: with
// by_link false, by a rename that refuses to replace (FAILED also where
// the file system lacks it: names_by_link then tells); with by_link, by a
// new link and an unlink of the old name, which leaves both names to a
// kill between the two.
RenameStatus rename_in(OutputDir* dir, const char* from, const char* to, bool by_link);
bool names_by_link(const OutputDir* dir);
// The names the directory itself holds, but "." and ".."; false when it
// cannot be read. list_in: those of a folder beneath it.
bool list_output_dir(OutputDir* dir, std::vector<std::string>* names);
bool list_in(OutputDir* dir, const char* folder, std::vector<std::string>* names);

// A base file named from elsewhere (a journal names its base's folder), by
// its folder and its name, found as open_base_file finds a name: opened for
// reading only where it is a regular file, never through a link at its name
// and without waiting on it, so that a FIFO there cannot hold the run.
// ABSENT only where that is proven: the name is in no folder, and the
// nearest folder of the path that is there could be read. UNKNOWN for
// anything else (no right to look, a link, a FIFO, a drive not there).
enum class NamedFile { OPENED, ABSENT, UNKNOWN };
NamedFile open_named_base_file(const char* folder, const char* name, Stream** s);

// One run per area: an exclusive lock on one byte of the header file far
// past any record, so that record locks of a message base program on the
// same file never meet it. Held until the stream is closed.
enum class LockStatus { LOCKED, BUSY, FAILED };
LockStatus lock_area(Stream* hdr, bool wait);

// A lock file, created where missing and held exclusively:
// BUSY while another holds it, unless told to wait. Whoever holds it
// removes it when it lets go, and a lock taken on a file that is no longer
// at its name is not taken.
struct LockFile;
LockStatus take_lock_file(const char* path, bool wait, LockFile** lock);
void release_lock_file(LockFile* lock);

// Interrupts (SIGINT, SIGTERM, SIGHUP, SIGQUIT; Ctrl-C and Ctrl-Break) that
// arrive while they are held take effect, with their usual action, once
// they are released. guard_interrupts sets this up for the run and ignores
// SIGPIPE, so that a console line nobody reads is dropped.
void guard_interrupts();
void hold_interrupts();
void release_interrupts();
// True while an interrupt that came is held, waiting for the release.
bool interrupt_pending();

// Runs fn(arg) on a thread of its own, which interrupts never reach: they
// go to the program's own thread. Null when no thread can be had.
struct Worker;
Worker* start_worker(void (*fn)(void*), void* arg);
// Waits for the worker's function to return, and frees it.
void join_worker(Worker* w);

// A second stream over an open base file, with a position and a window of
// its own, so that one thread writes records back while another reads on
// through the first. Closing it leaves the file open; the first outlives it.
Stream* stream_share(Stream* s);

// Reads up to n bytes; fewer at the end of the file. A read that fails
// delivers the bytes before the failure, and the stream then reads nothing
// more: stream_read_failed tells it apart from the end of the file.
size_t stream_read(Stream* s, void* dst, size_t n);
// True once a read of the stream failed, with the reason in *why.
bool stream_read_failed(const Stream* s, std::string* why = nullptr);
// For a reader that takes its records where they lie: the bytes at the
// position that a read stream's window holds, reading the window in when it
// holds none there, and *avail of them; null at the end of the file, and on
// a stream without a window. stream_skip moves the position past the bytes
// taken.
const uint8_t* stream_peek(Stream* s, size_t* avail);
void stream_skip(Stream* s, size_t n);
// While a sum is set, a dump stream adds to it every byte as it reaches the
// file (every "\n" as its CR LF); null ends it.
void stream_checksum(Stream* s, Checksum* sum);
// Writes n bytes (translating "\n" on text streams); false on failure.
bool stream_write(Stream* s, const void* src, size_t n);
// For a writer of a dump stream that gathers its bytes itself: copies n
// bytes of text to out in the form the stream writes them to its file
// (every "\n" as CR LF where the stream is the one that translates; out
// has room for 2n bytes), and yields the end of them. stream_write_formed
// writes bytes so formed, as they are.
char* stream_text_form(const Stream* s, char* out, const char* text, size_t n);
bool stream_write_formed(Stream* s, const void* src, size_t n);
// Sets the position counted from the start; false when it cannot be reached,
// and reads then deliver nothing until the next successful seek.
bool stream_seek(Stream* s, int64_t pos);
int64_t stream_tell(const Stream* s);
// Makes the stream fully buffered with a buffer of `size` bytes that it
// allocates itself. When the memory cannot be had, a profile whose buffer
// setting can fail reports false; otherwise the stream goes on unbuffered.
bool stream_set_buffer(Stream* s, size_t size, bool can_fail);
// Writes out what is buffered; false on failure.
bool stream_flush(Stream* s);
// Flushes, then forces the file's data to stable storage (a journal is
// written through where the host can, so there is little left for it).
bool stream_sync(Stream* s);
// Syncs the data of n streams as stream_sync does each, ok[i] telling each
// one's, and where why is given, why[i] the error of each that failed, for
// failure_reason. together (files on a disk): the streams are flushed, in
// order, on the caller's thread; only the waits for the disk overlap, on a
// few threads. Else (in memory, where a sync waits for nothing) each is
// synced in turn on the caller's thread, with no thread to wake. Every sync
// has completed when it returns.
void stream_sync_all(Stream* const* streams, size_t n, bool* ok, bool together, int* why = nullptr);
// Flushes, and starts writing the file's data out without waiting, so that
// a later stream_sync finds it on its way.
bool stream_start_writeback(Stream* s);
// False where the folder of a path lies in memory (a tmpfs): there is no
// disk to start writing to.
bool writeback_pays(const char* path);
// Cuts a journal back to its first size bytes, on stable storage; false
// when that failed.
bool stream_truncate(Stream* s, int64_t size);
// Flushes and closes; false when anything pending could not be written.
bool stream_close(Stream* s);

// The folder that holds a path, kept open to force new names in it to
// stable storage, so that a new file's name survives a power cut. A folder
// that cannot be opened (written and searched, but not listed) has its
// names forced out through the file system of the file just named.
struct Folder;
Folder* open_folder_of(const char* path);
bool sync_folder(Folder* folder, const char* named_path);
void close_folder(Folder* folder);

// Output of the companion program, which gathers its bytes itself: each
// write goes out as given, in one piece. A file
// written only at its end, created where missing (open_append_file); a new
// file, created exclusively and never through a link, readable by its
// owner only, as mail is (create_new_file); standard output.
Stream* open_append_file(const char* path);
Stream* create_new_file(const char* path, CreateStatus* status);
Stream* standard_output_stream();

// A file the companion program is told to write. resolve_output_path
// makes the path whole and follows its links, so that the name it yields
// is of the file itself (or of a name where none is). A regular file, or
// a name where none is, is written to a temporary file beside it, which
// takes the name (and the mode of the file it replaces) only when
// committed, and goes when abandoned: a failed run leaves no file and an
// existing one as it was. Any other file (a FIFO, a terminal, /dev/stdout)
// is written to directly. False or null, with the reason in *why, when it
// cannot be.
bool resolve_output_path(const char* path, std::string* resolved, std::string* why);
struct OutputTarget;
OutputTarget* begin_output_target(const char* resolved, std::string* why);
Stream* target_stream(OutputTarget* t);
bool commit_output_target(OutputTarget* t);
void abandon_output_target(OutputTarget* t);

// The path made whole from the current directory; its links are kept.
bool absolute_path(const char* path, std::string* whole);
// Whether the folder that holds path (resolved), and dir, are one folder.
bool folder_holds(const char* folder, const char* path);
// True when a base file of that name is there, found as open_base_file
// finds it.
bool base_file_exists(const char* name);
// For a run that looks up the files of many areas: while held, a base
// file name that is not there exactly is looked up, ignoring case, in one
// listing of the current directory, made at the first such name, instead
// of in a listing of its own each time. Names made or removed in the
// directory meanwhile are not seen. Holds nest; the last release lets the
// listing go.
void hold_base_listing();
void release_base_listing();
// Makes a folder where there is none; true when one is there after.
bool make_folder(const char* path);
// The names a folder holds, but "." and ".."; false when it cannot be read.
bool list_folder(const char* path, std::vector<std::string>* names);
// Why this thread's last open, write, sync or change of directory that
// failed did, in the system's words ("Permission denied", "Is a directory",
// "No space left on device"); "not a regular file" for a base file that is
// none (a FIFO, a device), which open_base_file refuses at once.
std::string failure_reason();
// The same words for an error kept from another thread (stream_sync_all's).
std::string failure_reason(int error);
// Writes bytes to standard error as given, no line end translation.
void write_standard_error(const char* bytes, size_t n);
// Whether standard error is a terminal, where a line may be rewritten.
bool standard_error_is_terminal();
// Sets a file's modification and access time, in seconds since 1970 UTC,
// never through a link.
bool set_file_time(const char* path, int64_t seconds);
// Raises the soft limit on open files towards wanted, as far as the hard
// limit allows (where the host has such limits).
void raise_open_file_limit(uint64_t wanted);
// Hands the heap's free pages back to the system (where its allocator can):
// after a large passing use, so that what a long-running process holds is
// what it keeps.
void give_back_free_memory();
// A listening TCP socket the service manager handed over, by its host
// handle.
struct HandedSocket {
    int handle = -1;
    bool ipv6 = false;
};
// The listening sockets a service manager hands over (LISTEN_PID naming
// this process, LISTEN_FDS of them from descriptor 3), none where it
// hands none; the variables are unset, so that no child takes them as its
// own. False, with the reason in *why, where one handed over is not a
// listening TCP socket.
bool take_handed_sockets(std::vector<HandedSocket>* sockets, std::string* why);
// Reads up to n bytes of standard input, as they come, as given; 0 at its
// end or when it cannot be read.
size_t read_standard_input(void* dst, size_t n);
// Makes dir the current directory; false when it cannot.
bool change_directory(const char* dir);

// Calendar time in whole seconds.
uint32_t calendar_seconds();
// A clock for intervals, in milliseconds.
uint64_t monotonic_ms();
// Suspends the program for the given time.
void pause_ms(uint32_t ms);

// Console lines, printf-formatted; "\n" reaches the console as CR LF.
void console_out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void console_err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// While a holder is set, standard output's lines are appended to it, as
// they would reach the console, instead; console_write_held writes them.
void console_hold(std::string* into);
void console_write_held(const std::string& bytes);

}  // namespace dorvex

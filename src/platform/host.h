// The host's file primitives under the shared stream and console code of
// the platform (stream.cpp, console.cpp). Nothing outside src/platform/
// includes it: the rest of the system sees platform.h only, whose other
// services each host file implements by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace dorvex {

using HostFile = intptr_t;
inline constexpr HostFile INVALID_HOST_FILE = -1;

// The error number a host gives a base file refused for being no regular
// file, for failure_reason to name.
inline constexpr int NOT_A_REGULAR_FILE = -1;

// True where the host's own text mode turns "\n" into CR LF in dump files
// and on the console; elsewhere the stream layer does it.
bool host_translates_text();

HostFile host_open_base(const char* name, bool update);
// Dump files: created exclusively, in the host's text mode, written in order.
HostFile host_create_exclusive(const char* path, CreateStatus* status);
// Work files are write-through where the host can make them so: a write has
// reached stable storage when it returns. This forces out what they have not.
bool host_sync_written(HostFile f);
// Starts writing a file's data out, without waiting for it.
void host_start_writeback(HostFile f);
bool host_append(HostFile f, const void* src, size_t n);
// Reads up to n bytes from pos; fewer at the end of the file, and where a
// read fails, those before it, with its errno value in *error.
size_t host_read_at(HostFile f, void* dst, size_t n, int64_t pos, int* error);
bool host_write_at(HostFile f, const void* src, size_t n, int64_t pos);
bool host_sync(HostFile f);
bool host_sync_dir(HostFile f);
bool host_close(HostFile f);
HostFile host_open_parent_dir(const char* path);
bool host_close_dir(HostFile dir);
// The numbers NNNNNNNN, from `from` on in the counter's order, of the
// entries named as the candidate is but for its eight digits at number_at;
// false where the directory cannot be listed so.
bool host_list_dump_numbers(const char* candidate, size_t number_at, uint32_t from, std::vector<uint32_t>* numbers);
bool host_identity(HostFile f, FileIdentity* id);
HostFile host_open_journal(const char* path, bool create);
// The files of the output directory that streams are made of, resolved
// beneath it as platform.h says.
HostFile host_create_in(OutputDir* dir, const char* name, CreateStatus* status);
HostFile host_open_check_in(OutputDir* dir, const char* name);
HostFile host_open_journal_in(OutputDir* dir, const char* name, bool create, unsigned mode);
NamedFile host_open_named(const char* folder, const char* name, HostFile* f);
// Forces out the names of the file system that holds the file at the path.
bool host_sync_names_of(const char* path);
LockStatus host_lock_byte(HostFile f, int64_t offset, bool wait);
HostFile host_open_check(const char* path);
bool host_truncate_to(HostFile f, int64_t size);
HostFile host_open_append(const char* path);
HostFile host_create_new(const char* path, CreateStatus* status);
HostFile host_standard_output();
// An output target as begun from its resolved path: the file to write (a
// temporary one beside the target, or the target itself where temp stays
// empty), the target, and whether one was there and with which mode.
struct HostTarget {
    HostFile file = INVALID_HOST_FILE;
    std::string target, temp;
    bool existed = false;
    uint32_t mode = 0;
};
bool host_begin_target(const char* path, HostTarget* t, std::string* why);
// The temporary file takes the target's name, and its mode.
bool host_commit_target(const char* temp, const char* target, bool existed, uint32_t mode);

// which: 1 = standard output, 2 = standard error. Bytes go out as given.
void host_console_write(int which, const char* bytes, size_t n);

}  // namespace dorvex

// The host's own file, clock and console services, under the stream layer.
// Everything specific to one host system lives behind this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace dorvex {

using HostFile = intptr_t;
inline constexpr HostFile INVALID_HOST_FILE = -1;

unsigned host_keep_standard_streams_open();
bool host_current_directory(std::string* name);

// True where the host's own text mode turns "\n" into CR LF in dump files
// and on the console; elsewhere the stream layer does it.
bool host_translates_text();

HostFile host_open_base(const char* name, bool update);
// Dump files: created exclusively, in the host's text mode, written in order.
HostFile host_create_exclusive(const char* dump_path, CreateStatus* status);
// Work files are write-through where the host can make them so: a write has
// reached stable storage when it returns. This forces out what they have not.
bool host_sync_written(HostFile f);
// Starts writing a file's data out, without waiting for it.
void host_start_writeback(HostFile f);
bool host_dir_in_memory(const char* dump_path);
uint64_t host_monotonic_ms();
bool host_append(HostFile f, const void* src, size_t n);
size_t host_read_at(HostFile f, void* dst, size_t n, int64_t pos);
bool host_write_at(HostFile f, const void* src, size_t n, int64_t pos);
bool host_sync(HostFile f);
bool host_sync_dir(HostFile f);
bool host_close(HostFile f);
HostFile host_open_parent_dir(const char* dump_path);
bool host_close_dir(HostFile dir);
bool host_remove(const char* dump_path);
bool host_exists(const char* dump_path);
// The numbers NNNNNNNN, from `from` on in the counter's order, of the
// entries named as the candidate is but for its eight digits at number_at;
// false where the directory cannot be listed so.
bool host_list_dump_numbers(const char* candidate, size_t number_at, uint32_t from, std::vector<uint32_t>* numbers);
CreateStatus host_rename_noreplace(const char* from, const char* to);
bool host_identity(HostFile f, FileIdentity* id);
bool host_path_identity(const char* dump_path, FileIdentity* id);
HostFile host_open_work(const char* dump_path, bool create);
// Forces out the names of the file system that holds the file at the path.
bool host_sync_names_of(const char* dump_path);
LockStatus host_lock_byte(HostFile f, int64_t offset, bool wait);
HostFile host_take_lock_file(const char* path, bool wait, LockStatus* status);
// Gives up a lock file taken by host_take_lock_file, and its name with it.
void host_release_lock_file(HostFile f, const char* path);
HostFile host_open_check(const char* path);
bool host_truncate_to(HostFile f, int64_t size);
HostFile host_open_output(const char* path);
bool host_truncate(HostFile f);
HostFile host_standard_output();
// Writes to standard error exactly the bytes given, without the host's own
// text mode (the companion program's LF line ends).
void host_error_write_raw(const char* bytes, size_t n);
bool host_chdir(const char* dir);
void host_guard_interrupts();
void host_hold_interrupts();
void host_release_interrupts();
bool host_interrupt_pending();
// A thread started with the interrupts kept from it; null when none can be had.
Worker* host_start_thread(void (*fn)(void*), void* arg);
void host_join_thread(Worker* t);
uint32_t host_clock_seconds();
void host_sleep_ms(uint32_t ms);
// which: 1 = standard output, 2 = standard error. Bytes go out as given.
void host_console_write(int which, const char* bytes, size_t n);

}  // namespace dorvex

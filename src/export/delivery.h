// Delivery of dumps into the output directory, exactly once. A message is
// written to the run's work file there and synced; a journal entry, synced,
// notes the record, its marks and the dump's identity; only then does the
// work file get the dump's name, never over an existing file, and the
// directory is synced before the message is marked. A run that is killed
// leaves no partial dump: the next run of the area removes the work file
// and marks every message whose dump the journal shows named but unmarked.
//
// The work file and the journal are named after the area and the header
// file's identity, so runs of other areas or of other message bases never
// share them, and runs of one area are kept apart by the area lock. Neither
// name looks like a dump.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msgbase/header.h"
#include "platform/platform.h"

namespace dorvex {

inline constexpr size_t WORK_PATH_SIZE = 640;

struct Delivery {
    Stream* hdr = nullptr;
    const char* hdr_name = nullptr;
    FileIdentity hdr_id;
    int32_t area = 0;
    char work_path[WORK_PATH_SIZE] = "";     // the message being written
    char journal_path[WORK_PATH_SIZE] = "";
    DumpDirectory* dir = nullptr;            // opened at the first name given
    Stream* journal = nullptr;               // opened at the first entry
    int64_t journal_end = 0;
    bool marks_failed = false;               // a mark is not on disk: the journal stays
};

// Names the work files in output_dir and finishes what a killed run of the
// area left behind. Called holding the area lock, before the walk.
void begin_delivery(Delivery* d, Stream* hdr, const char* hdr_name, int32_t area, const char* output_dir);

// Creates the work file for the next dump, in text mode, empty.
Stream* create_work_dump(Delivery* d, CreateStatus* status);

// Notes in the journal, synced, that the work file is about to be named
// dump_path for the record at record_pos; false when that failed.
bool journal_dump(Delivery* d, int32_t record_pos, const MessageHeader& record, uint16_t mark_bits,
                  const char* dump_path, const FileIdentity& dump_id);

// Gives the work file the dump's name, never replacing anything of that name.
CreateStatus name_dump(Delivery* d, const char* dump_path);

// Forces the new name to stable storage.
bool sync_dump_name(Delivery* d, const char* dump_path);

// Removes the work file of a dump that is not to be named.
void discard_work_dump(Delivery* d);

// Ends delivery: the marks are synced, and the journal goes once every mark
// of the run is on disk. Called before the header file is closed.
void end_delivery(Delivery* d);

// The journal's records, for the reader and the tests.
inline constexpr size_t JOURNAL_HEAD_SIZE = 28;
inline constexpr size_t JOURNAL_ENTRY_FIXED = 44;  // then the name, then a 4-byte checksum
inline constexpr size_t JOURNAL_NAME_MAX = 255;

}  // namespace dorvex

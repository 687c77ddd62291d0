// Delivery of dumps into the output directory, exactly once. Each message
// of a batch is written to a work file of its own there; then the batch's
// dumps are synced, one journal entry each, synced, notes the record, its
// marks and the dump's identity; only then does each work file get its
// dump's name, never over an existing file, and the directory is synced
// before the messages are marked. A run that is killed leaves no partial
// dump: the next run of the area removes the work files and marks every
// message whose dump the journal shows named but unmarked.
//
// The work files and the journal are named after the area and the header
// file's identity, so runs of other areas or of other message bases never
// share them, and runs of one area are kept apart by the area lock. No such
// name looks like a dump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "msgbase/header.h"
#include "platform/platform.h"

namespace dorvex {

inline constexpr size_t WORK_PATH_SIZE = 640;
// Dumps are delivered in batches of at most this many. While one batch is
// delivered the next is written: each message of the two has a work file.
inline constexpr int BATCH_MAX = 64;
inline constexpr int WORK_FILES = 2 * BATCH_MAX;

struct Delivery {
    Stream* hdr = nullptr;
    const char* hdr_name = nullptr;
    FileIdentity hdr_id;
    int32_t area = 0;
    char work_paths[WORK_FILES][WORK_PATH_SIZE] = {};  // work file k's: the name prefix, then "-k.tmp"
    char journal_path[WORK_PATH_SIZE] = "";
    DumpDirectory* dir = nullptr;            // opened at the first name given
    Stream* journal = nullptr;               // opened before the first dump to be marked
    int64_t journal_end = 0;
    std::vector<uint8_t> entries;            // a batch's journal entries, as written
    bool marks_failed = false;               // a mark is not on disk: the journal stays
};

// Names the work files in output_dir and finishes what a killed run of the
// area left behind. Called holding the area lock, before the walk.
void begin_delivery(Delivery* d, Stream* hdr, const char* hdr_name, int32_t area, const char* output_dir);

// Work file k (below WORK_FILES): created for the next dump, in text mode,
// empty; removed when its dump is not to be named.
Stream* create_work_dump(Delivery* d, int k, CreateStatus* status);
void discard_work_dump(Delivery* d, int k);

// Makes the journal, with its head, synced, unless it is there; false when
// it cannot be made.
bool open_journal(Delivery* d);

// What the journal notes of a dump about to be named: the record it holds,
// the bits its mark sets, its name and its identity.
struct JournalNote {
    int32_t record_pos;
    const MessageHeader* record;
    uint16_t mark_bits;
    const char* dump_path;
    FileIdentity id;
};
// Notes the dumps in the open journal, in one synced write; false when
// that failed.
bool journal_dumps(Delivery* d, const JournalNote* notes, int n);

// Gives work file k the dump's name, never replacing anything of that name.
CreateStatus name_dump(Delivery* d, int k, const char* dump_path);

// Forces the new names in the output directory to stable storage.
bool sync_dump_names(Delivery* d, const char* a_dump_path);

// Ends delivery: the marks are synced, and the journal goes once every mark
// of the run is on disk. Called before the header file is closed.
void end_delivery(Delivery* d);

}  // namespace dorvex

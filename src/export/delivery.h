// Delivery of dumps into the output directory, exactly once.
//
// Each message of a batch is written to a work file of its own, in the
// folder that will hold its dump's name; the journal notes each dump before
// it is named, and its message is marked only once its name lasts. The
// order of a batch is batch.cpp's deliver, step by step; this file holds
// the pieces it and recovery (recovery.h) are made of. So the next run reads
// an entry whose work file is gone as a dump that was named, and one whose
// work file is still there as a dump to name. A dump removed after its
// entry was written (a failed directory sync fails its batch) is first
// taken back to its work name and its entry cancelled, so that no later run
// marks its message.
//
// The journal, the work files and the lock file are named after the area
// and a key of the base directory's canonical name, which a reboot, a copy
// of the base and a new device number all leave as it was, and lie in the
// output directory, which may be renamed with them. Runs of two bases that
// share an output directory never share a file. Whoever holds the lock file
// may finish what a killed run left (recovery.h), and nobody else. Every
// file of the output directory is reached through Delivery::out, beneath
// the directory and never through a link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "export/journal.h"
#include "msgbase/header.h"
#include "msgbase/text.h"
#include "platform/platform.h"

namespace dorvex {

// A work path is a dump path's folder and a work name.
inline constexpr size_t WORK_PATH_SIZE = 640;
// A work name: the run's own prefix, "-", its number, ".tmp".
inline constexpr size_t WORK_NAME_SIZE = 56;
// Dumps are delivered in batches of at most this many. While one batch is
// delivered the next is written: each message of the two has a work file.
inline constexpr int BATCH_MAX = 64;
inline constexpr int WORK_FILES = 2 * BATCH_MAX;

// The delivery's state. Everything is set up by begin_delivery before the
// walk begins and read-only after it, but for what follows, each with the
// thread that may touch it:
//   journal: made by the walk, before a batch's first dump, while it is not
//     made; it goes from null to made once and stays so. The deliverer uses
//     it only for a batch begun after it was made (Batch::journal_ok), and
//     the hand-over of that batch orders the two. journal_end and entries
//     are the deliverer's from then on.
//   keep_journal: the deliverer's; read at the end, once it is gone.
//   work_kept: set by the deliverer, only for the work files of the batch it
//     delivers; the walk reads them when it writes that set of work files
//     again, which it does only after that batch was handed back.
struct Delivery {
    Stream* hdr = nullptr;  // the walk's, read and marked by recovery before the walk
    Stream* txt = nullptr;
    const char* hdr_name = nullptr;
    int32_t area = 0;
    const char* output_dir = nullptr;
    size_t output_dir_length = 0;  // its characters, where every name in it begins after a "\"
    const char* dump_ext = nullptr;
    std::string base_dir;  // canonical
    OutputDir* out = nullptr;  // every file below is resolved beneath it
    // The start of the names of the run's own files in the output directory:
    // ".dorvex-", the area in eight hexadecimal digits, "-", the key in sixteen.
    char own_prefix[34] = "";
    // The run's own work names, made once: work file k's is work_names[k].
    char work_names[WORK_FILES][WORK_NAME_SIZE] = {};
    char journal_path[WORK_PATH_SIZE] = "";
    char lock_path[WORK_PATH_SIZE] = "";
    LockFile* lock = nullptr;
    // Leftovers of a killed run may be removed: the lock file is held, and
    // the journal at its name, if any, is this base's and area's.
    bool may_clear = false;
    // The journal was named on the console as one this run leaves alone.
    bool journal_named = false;
    Folder* dir = nullptr;      // the output directory
    Stream* journal = nullptr;  // made before the first dump to be noted
    int64_t journal_end = 0;
    std::vector<uint8_t> entries;  // a batch's entries, as written
    // An entry is not finished, or a mark is not on disk: the journal stays
    // for the next run.
    bool keep_journal = false;
    // Work files left for the next run, never used again in this one.
    bool work_kept[WORK_FILES] = {};
    LineBuffer line{};
};

// Names the journal, the work files and the lock file of the area, opens
// the output directory and takes its lock file for the area (after the
// header file's lock): LOCKED when this run may write there. Recovery
// (recovery.h) then finishes what a killed run left.
LockStatus begin_delivery(Delivery* d, Stream* hdr, Stream* txt, const char* hdr_name, int32_t area,
                          const char* output_dir, const char* dump_ext);

// Names the journal once in this run, as one it leaves for later: a
// journal it may not read, or one whose entries it may not act on all.
void name_left_journal(Delivery* d);

// Work file k's (below WORK_FILES) name for the key whose files begin
// with prefix (this run's is d->own_prefix): prefix, "-", k in decimal,
// ".tmp".
void work_name(std::string_view prefix, int k, char (&name)[WORK_NAME_SIZE]);
// The path of work file k for the dump at dump_path: in the folder that will
// hold the dump's name, so that the rename moves no file between folders.
void work_path(const Delivery* d, int k, const char* dump_path, char (&path)[WORK_PATH_SIZE]);
// Which work file of the key whose files begin with prefix a name is (the
// part after its folder), or -1 for a name of any other form.
int work_number(std::string_view prefix, std::string_view name);

// Creates work file k at its work path (work_path), in text mode, empty.
Stream* create_work_dump(Delivery* d, int k, const char* path, CreateStatus* status);

// The part of a work or dump path after the output directory.
const char* name_in_output(const Delivery* d, const char* path);

// Makes the journal, with its head, synced, unless it is there; false when
// it cannot be made.
bool open_journal(Delivery* d);

// Notes the dumps in the journal, in one synced write; at[i] is where
// entry i begins. NOT_NOTED: nothing of them is in the journal (a failed
// write was cut off again). UNSURE: some may be, and nothing of them may be
// removed: their work files are kept and the journal stays.
enum class Noted { NOTED, NOT_NOTED, UNSURE };
Noted note_dumps(Delivery* d, const JournalEntry* entries, int n, int64_t* at);

// Cancels the entries that begin at the given places, each rewritten in
// place as its cancel (journal.h); false when that could not be written.
bool cancel_entries(Delivery* d, const int64_t* at, size_t n);

// Keeps the work file of that name in the output directory for the next
// run: one of the directory itself is never used again in this run (one in
// another folder no later dump of the run can meet).
void keep_work_file(Delivery* d, const char* name);

// Gives the work file the entry names its dump's name, never over an
// existing file: the entry's dump name where that is free, else the one
// next_name makes of it (each way of numbering is its caller's). A file
// system that refuses such a rename gets a new link and an unlink instead.
// With note, a changed name or way is noted before the rename, and the
// place of that entry added to noted (where given). The entry ends with the
// name and the way last tried. FAILED where the name could not be given,
// or a change not noted.
RenameStatus name_dump(Delivery* d, JournalEntry* e, bool note, std::vector<int64_t>* noted,
                       const std::function<void(std::string*)>& next_name);

// Forces the names of the folders that hold the given paths to stable
// storage, each folder once.
bool sync_folders(Delivery* d, const char* const* paths, size_t n);

// Ends delivery: the marks are synced, and the journal goes once every
// entry is finished. Called before the header file is closed.
void end_delivery(Delivery* d);

}  // namespace dorvex

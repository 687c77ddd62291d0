// A batch of dumps: written one by one by the walk, each into a work file
// of its own, then delivered together (deliver gives the order) and its
// messages marked. Its console lines are held and written out once it is
// delivered, in the order of the walk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "export/delivery.h"
#include "export/dump.h"
#include "export/names.h"
#include "export/options.h"
#include "msgbase/header.h"
#include "msgbase/text.h"
#include "platform/platform.h"
#include "platform/profile.h"

namespace dorvex {

// What writing and delivering a batch need of the run. The walk alone uses
// txt, line and dump_buffer; the deliverer alone marks and notes. names
// keeps a lock of its own; delivery.h says what of delivery each may touch.
struct RunContext {
    const RunOptions& options;
    const TargetProfile& profile;
    Stream* txt;
    Stream* marks;  // the header file, for the deliverer's marks
    const char* hdr_name;
    const char* txt_name;
    uint16_t mark_bits;
    // The output directory lies on a disk, not in memory: a dump's writeback
    // is started early, and a batch's syncs are waited for together.
    bool disk;
    Delivery delivery{};
    DumpNames names{};
    LineBuffer line{};  // the decoder may read stale bytes past a record, never take them
    DumpBuffer dump_buffer{};
    JournalEntry notes[BATCH_MAX]{};
};

// Where a slot's dump stands.
enum class SlotState {
    FAILED,   // off its way: its line says so, its files are gone or kept
    WRITTEN,  // in its work file, on its way to its name
    NAMED,    // under its dump name, to be marked
};

// One message of a batch on its way: its record, its dump, and the console
// lines that belong to it.
struct Slot {
    MessageHeader record;
    int32_t record_pos = 0;
    char dump_path[DUMP_PATH_SIZE] = "";
    int work = 0;            // its work file's number
    // Its work file's path, made once from the number and the folder of
    // its first dump path; the work file stays there when the name is
    // taken anew, which may lie in another folder of an extension's.
    char work_path[WORK_PATH_SIZE] = "";
    Stream* dump = nullptr;  // open until synced
    DumpSums sums;
    SlotState state = SlotState::FAILED;
    bool by_link = false;        // named by link and unlink, as its entries note
    std::vector<int64_t> noted;  // where its entries begin in the journal
    std::string lines;           // its own console lines
    std::string lines_after;     // those of the records read after it
};

struct Batch {
    Slot slots[BATCH_MAX];
    int n = 0;
    int64_t bytes = 0;
    uint64_t started = 0;
    int first_work = 0;        // slot k's work file is number first_work + k
    std::string lines_before;  // the walk's console lines before its first slot
    bool journal_ok = true;    // the journal was there when the batch was begun
};

// Whether a read of the area's file failed; the run's line then names the
// file and the reason.
bool read_failed(const Stream* s, const char* name);

// Takes the selected record into the batch: its name, its work file and
// its dump written, on their way to the disk. False after a fatal failure:
// a stream buffer that cannot be had, or a text that cannot be read.
bool begin_slot(RunContext* r, Batch* b, const MessageHeader& record, int32_t record_pos, int32_t* export_count);

// Whether the batch is to be delivered now: 64 messages, 4 MiB of dumps, or
// 200 ms since its first message was begun.
bool batch_full(const Batch& b);

// Delivers the batch, marks its messages and writes out its console lines;
// it is then empty.
void deliver(RunContext* r, Batch* b);

}  // namespace dorvex

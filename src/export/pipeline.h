// The walk and the deliverer: while one batch is delivered, the next is
// written. pipeline.cpp states the rule that makes the sharing safe.
#pragma once

#include <condition_variable>
#include <mutex>

#include "export/batch.h"
#include "platform/platform.h"

namespace dorvex {

struct Pipeline {
    RunContext* run = nullptr;
    Batch batches[2]{};
    Worker* deliverer = nullptr;  // started at the first full batch with more to walk
    std::mutex handover;          // over queued, walk_over and handed
    std::condition_variable changed;
    Batch* queued = nullptr;      // handed over, not yet taken by the deliverer
    bool handed[2] = {};          // batch k is the deliverer's: handed over, not yet delivered
    bool walk_over = false;
};

// The batch the walk writes first.
Batch* begin_pipeline(Pipeline* p, RunContext* run);

// Hands the walk's full batch over and yields the one to write next; more
// tells whether the walk goes on.
Batch* hand_over(Pipeline* p, Batch* b, bool more);

// Ends the walk: its last batch delivered, and the deliverer gone.
void end_pipeline(Pipeline* p, Batch* b);

}  // namespace dorvex

// The rule of the two threads. A batch belongs to one thread at a time:
// to the walk while it writes it, to the deliverer from the moment it is
// handed over (handed[k], under the lock) until it is delivered, when the
// deliverer gives it back. The walk writes the other batch meanwhile, and
// waits before it takes a batch back that is still handed. Every write to a
// batch, its slots, its console lines and its work files therefore happens
// before the other thread reads them, through the lock.
//
// Besides the batches, the threads share only what keeps a rule of its own:
// the names (their own lock, names.h), the delivery's state (delivery.h
// says which side touches what), and the header file, read by the walk
// through its stream and marked by the deliverer through another. The
// walk's console lines between two batches are held with the batch it
// writes next, and the deliverer writes every batch's lines out in the
// order of the walk; each thread holds its lines apart (console_hold). The
// deliverer never sees an interrupt: it starts with them kept from it, and
// the walk, which gets them, ends there and lets what it began be
// delivered.
//
// A run of one batch, or one for which no thread can be had, delivers every
// batch on the walk's own thread, in the same order of calls.
#include "export/pipeline.h"

namespace dorvex {

namespace {

int index_of(const Pipeline* p, const Batch* b) { return b == &p->batches[0] ? 0 : 1; }

// The worker's loop: each batch as it is handed over, until the walk is over.
void deliver_batches(void* pipeline) {
    Pipeline* p = static_cast<Pipeline*>(pipeline);
    for (;;) {
        Batch* b;
        {
            std::unique_lock<std::mutex> l(p->handover);
            p->changed.wait(l, [p] { return p->queued || p->walk_over; });
            if (!p->queued) return;
            b = p->queued;
            p->queued = nullptr;
        }
        p->changed.notify_all();
        deliver(p->run, b);
        {
            std::lock_guard<std::mutex> l(p->handover);
            p->handed[index_of(p, b)] = false;
        }
        p->changed.notify_all();
    }
}

}  // namespace

Batch* begin_pipeline(Pipeline* p, RunContext* run) {
    p->run = run;
    p->batches[1].first_work = BATCH_MAX;  // the second set of work files
    return &p->batches[0];
}

Batch* hand_over(Pipeline* p, Batch* b, bool more) {
    if (!p->deliverer && more) p->deliverer = start_worker(deliver_batches, p);
    if (!p->deliverer) {
        deliver(p->run, b);
        return b;
    }
    Batch* next = &p->batches[1 - index_of(p, b)];
    {
        std::unique_lock<std::mutex> l(p->handover);
        p->changed.wait(l, [p] { return !p->queued; });
        p->handed[index_of(p, b)] = true;
        p->queued = b;
        p->changed.notify_all();
        p->changed.wait(l, [p, next] { return !p->handed[index_of(p, next)]; });
    }
    // From here the walk's lines wait for the batch it writes next.
    console_hold(&next->lines_before);
    return next;
}

void end_pipeline(Pipeline* p, Batch* b) {
    hand_over(p, b, false);
    if (p->deliverer) {
        {
            std::lock_guard<std::mutex> l(p->handover);
            p->walk_over = true;
        }
        p->changed.notify_all();
        join_worker(p->deliverer);
        p->deliverer = nullptr;
    }
    console_hold(nullptr);
}

}  // namespace dorvex

// Recovery: what a killed run of the area left in the output directory,
// finished before the walk of the next run begins, by the holder of the
// lock file alone.
//
// The journal and what its entries name are input, as hostile as a damaged
// base: anybody who may write the output directory may have written them.
// So recovery reads only a journal that this user owns and nobody else may
// write, and acts only on entries of the forms the program itself makes:
//   - a dump name is eight lower-case hexadecimal digits, ".", and the
//     extension the journal's head notes, as the killed run was given it
//     (this run's, where damage took the head);
//   - a work name is that dump name's folder and one of this key's work
//     file names;
//   - the mark bits are some of HDR_DELETED and HDR_EXPORTED, and no others.
// Every file it touches is resolved beneath the output directory, and it
// writes no header record but the flag word of one that is exactly one
// entry's message and lacks the entry's bits. An entry of any other form
// keeps the journal, which is named once.
//
// In named steps: the entries grouped by the dump they speak of; the
// records found; the work files of cancelled dumps cleared; the cancelled
// dumps cleared; each dump still at its work name named or cancelled; the
// names synced; the marks.
//
// The journal is named after the base's path, so a base moved since (its
// folder or a parent renamed, a restore elsewhere, a bind mount) finds its
// killed run's journal under another key. Such a journal of the area, whose
// lock file is free, is taken over and finished with its key's files where
// every entry is of the program's forms and the message of a record of
// this header file, and the header file its head names is provably gone,
// is this one, or holds none of their messages; any other is named once.
#pragma once

#include "export/delivery.h"

namespace dorvex {

// Finishes the journal of a killed run of the area, if there is one, and
// clears the work files that no entry needs. Called with the lock file
// held, before the walk; leaves the header file at its start.
void recover(Delivery* d);

}  // namespace dorvex

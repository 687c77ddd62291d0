// The news server's own state: which number each message has in its
// group, and which name each group has, kept in a folder of the server's
// (never the base's), so that a reader's newsrc stays right across
// restarts, packs and copies of the base.
//
// One file set per base (by its folder's canonical path) and area, each
// name "dorvex-KEY" where KEY is the 16 hex digits of the path's sum:
//   dorvex-KEY.lock            taken exclusively while numbers or names are given
//   dorvex-KEY.base            the base's path: "PATH SUM\n"
//   dorvex-KEY.groups          names fixed: "AREA\tPREFIX\tNAME\tSUM\n"
//   dorvex-KEY-AREA.numbers    numbers given: "NUMBER ID-KEY SUM\n", 67 bytes each
//   dorvex-KEY-AREA.high       the high-water mark, in two slots of "NUMBER SUM\n"
// AREA is 8 hex digits, NUMBER 16, ID-KEY the 32 of the message id's key,
// SUM the 16 of the checksum of what precedes it on the line. A file is
// read up to its first entry cut or damaged, and cut back there; numbers
// are given above the high-water mark, which never goes down, so that a
// number lost with its entry is never given again.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "info/keys.h"

namespace dorvex::info {

struct NewsState;

// The default state folder: $XDG_STATE_HOME/dorvex-info, else
// ~/.local/state/dorvex-info; false where neither can be had.
bool default_state_folder(std::string* dir);

// Opens the state folder dir (made where missing) for the base in the
// current directory; never one that is the base's folder or inside it.
// Null dir: a state kept in memory, for this run alone. DONE, or TROUBLE,
// told in one line.
int open_news_state(const char* dir, NewsState** state);
void close_news_state(NewsState* state);

// Names for the areas given (number, the name the rule makes of its
// conference name): the one the state fixed for the area under this
// prefix, else the rule's name, with ".AREA" where another area holds it,
// then fixed. DONE, or TROUBLE, told.
int fix_group_names(NewsState* state, const std::string& prefix, std::vector<std::pair<int32_t, std::string>>* names);

// The numbers of an area's messages by their id keys, in the order given:
// each keeps the number it was given; a new one gets the one above the
// high-water mark, written and synced before this returns. *high is the
// mark after. DONE, or TROUBLE, told (then no number is given).
int give_numbers(NewsState* state, int32_t area, const std::vector<IdKey>& ids, std::vector<uint64_t>* numbers,
                 uint64_t* high);

}  // namespace dorvex::info

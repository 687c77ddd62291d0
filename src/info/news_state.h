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
//   dorvex-KEY-AREA.load       what the area's last load made of its texts (below)
// AREA is 8 hex digits, NUMBER 16, ID-KEY the 32 of the message id's key,
// SUM the 16 of the checksum of what precedes it on the line. A file is
// read up to its first entry cut or damaged, and cut back there; numbers
// are given above the high-water mark, which never goes down, so that a
// number lost with its entry is never given again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// The sizes and sums of an area's numbers file and mark file, in that order.
struct NumbersProof {
    uint64_t v[4] = {};
};

// The numbers of an area's messages by their id keys, in the order given:
// each keeps the number it was given; a new one gets the one above the
// high-water mark, written and synced before this returns. *high is the
// mark after, and *proof (where given) the numbers and mark files as this
// left them. DONE, or TROUBLE, told (then no number is given).
int give_numbers(NewsState* state, int32_t area, const std::vector<IdKey>& ids, std::vector<uint64_t>* numbers,
                 uint64_t* high, NumbersProof* proof = nullptr);

// What a load of an area made, kept between starts so that the next start
// need not read the texts again: the group's articles and overview as the
// load leaves them (before another group's share of a message is looked
// for), its high-water mark, and the bytes of the area's numbers and mark
// files as they were: the numbers file stays the one authority, and a
// kept load is taken only while both hold just what they held then.
struct NewsGroup;

// The area's load as kept into loaded's articles and overview, and its
// mark, where the file holds one made under this very key (the caller's
// account of the area's files and of every rule that changes what a load
// makes), every article's index below records, and the numbers are as
// they were; false where there is none, or another's. A damaged file, or
// one that is not a regular file of this user's that only this user may
// write, is told and not read.
bool kept_area_load(NewsState* state, int32_t area, std::string_view key, uint64_t records, NewsGroup* loaded,
                    uint64_t* high);
// Keeps the group's load under this key in place of any kept before, with
// the proof of the numbers it was given: written to a name of its own,
// synced, then renamed over the old one, under the state's lock. Where
// that fails it is told, and the next start loads the area from its texts.
void keep_area_load(NewsState* state, int32_t area, std::string_view key, const NewsGroup& loaded, uint64_t high,
                    const NumbersProof& proof);

// Removes this base's kept loads, and the work files of loads a killed
// process left, of every area but those given (the areas the base's
// configuration holds, and those served): an area gone from the base
// never reads its load again. Only names of those two forms for this
// base, under the state's lock; the numbers stay.
void drop_kept_loads(NewsState* state, const std::vector<int32_t>& areas);

}  // namespace dorvex::info

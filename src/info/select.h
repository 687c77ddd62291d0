// Which records a list or an export takes: the one rule, for both.
#pragma once

#include <cstdint>
#include <string>

#include "info/charset.h"
#include "info/options.h"
#include "msgbase/header.h"

namespace dorvex::info {

struct Selector {
    explicit Selector(const InfoOptions& o);
    // Past the index range: no later record is taken either.
    bool past(uint64_t index) const { return index > filters.last; }
    // Taken by its flags, its index and its date, which need no text.
    bool takes(uint64_t index, const MessageHeader& record) const;
    // Whether --from, --to or --subject are given, and the record's names
    // and subject, in the code page given, hold what they ask for.
    bool by_text() const { return !needles[0].empty() || !needles[1].empty() || !needles[2].empty(); }
    bool text_matches(const MessageHeader& record, Charset cs);

    Selection selection;
    Filters filters;
    std::string needles[3];  // from, to, subject, folded; empty when not given
    Utf8Converter plain;
    bool ansi_kept;
    std::string converted, folded;
};

}  // namespace dorvex::info

#include "info/select.h"

#include "info/text_forms.h"

namespace dorvex::info {

Selector::Selector(const InfoOptions& o)
    : selection(o.selection), filters(o.filters), plain(o.charset), ansi_kept(o.ansi_kept) {
    const char* given[3] = {o.filters.from, o.filters.to, o.filters.subject};
    // What the user types is UTF-8 already; an empty text matches all.
    for (int i = 0; i < 3; ++i)
        if (given[i]) fold_case(given[i], &needles[i]);
}

bool Selector::takes(uint64_t index, const MessageHeader& record) const {
    if (index < filters.first || index > filters.last || !selected(record.flags(), selection)) return false;
    if (!filters.by_date) return true;
    // A record with no real day is in no range of days.
    const MessageDate t = message_date(record.date_time());
    if (!t.known) return false;
    const uint32_t day = day_number(t);
    return day >= filters.since && day <= filters.until;
}

bool Selector::text_matches(const MessageHeader& record, Charset cs) {
    if (cs != plain.charset) plain.use(cs);
    const std::string_view fields[3] = {record.from(), record.to(), record.subj()};
    for (int i = 0; i < 3; ++i) {
        if (needles[i].empty()) continue;
        converted.clear();
        std::string_view bytes = fields[i];
        std::string stripped;
        if (!ansi_kept && bytes.find('\x1B') != std::string_view::npos) {
            strip_ansi(bytes, &stripped);
            bytes = stripped;
        }
        plain.append(bytes, &converted);
        folded.clear();
        fold_case(converted, &folded);
        if (folded.find(needles[i]) == std::string::npos) return false;
    }
    return true;
}

}  // namespace dorvex::info

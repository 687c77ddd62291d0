// Flat tables of fixed-size keys for the ids an export meets: no string of
// its own for each, so that a Maildir of a million messages costs a few
// bytes per message. Open addressing with linear probing; a table is never
// more than four fifths full, and reserve sizes it for what is to come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace dorvex::info {

// What a table keeps of an id: two 64-bit sums of its bytes, those a
// Maildir's file names are made of. {0, 0} marks a free slot; an id whose
// sums are that is kept as {0, 1}.
struct IdKey {
    uint64_t a = 0, b = 0;
    bool operator==(const IdKey&) const = default;
};
IdKey id_key(std::string_view id);

// A key as 32 lower-case hexadecimal digits, its two words in turn, written
// at out; yields the end. The names of what must not change between
// versions (content Message-IDs, Maildir file names and list lines) are
// made of it.
char* put_key_hex(char* out, const IdKey& key);
// 32 hexadecimal digits as a key; false where they are not.
bool parse_key_hex(std::string_view hex, IdKey* key);

// The slot a key starts its search at, of n (below 2^32): the upper half
// of its first word scaled to n.
inline size_t home_slot(uint64_t word, size_t n) { return static_cast<size_t>(((word >> 32) * n) >> 32); }

// A table of slots, each free where its key is the zero key. Slot has a
// member key, which home_of turns into a word to place it by.
template <class Slot>
class FlatTable {
  public:
    using Key = decltype(Slot{}.key);
    // Room for n slots in use without growing.
    void reserve(size_t n) {
        if (room(n) > slots_.size()) rebuild(room(n));
    }
    // The slot of the key, or null; null for the zero key, which is that
    // of a free slot, not of one taken.
    const Slot* find(const Key& key) const {
        if (slots_.empty() || key == Key{}) return nullptr;
        for (size_t i = home_slot(home_of(key), slots_.size());; i = next(i)) {
            if (slots_[i].key == key) return &slots_[i];
            if (slots_[i].key == Key{}) return nullptr;
        }
    }
    // The slot of the key, made (as fresh) where there is none; *made says so.
    Slot* take(const Slot& fresh, bool* made) {
        if (const Slot* s = find(fresh.key)) {
            *made = false;
            return const_cast<Slot*>(s);
        }
        if (room(used_ + 1) > slots_.size()) rebuild(room(used_ + 1) * 3 / 2);
        *made = true;
        ++used_;
        return place(fresh);
    }
    size_t size() const { return used_; }

  private:
    static size_t room(size_t n) { return n + n / 4 + 1; }
    size_t next(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
    Slot* place(const Slot& s) {
        size_t i = home_slot(home_of(s.key), slots_.size());
        while (!(slots_[i].key == Key{})) i = next(i);
        slots_[i] = s;
        return &slots_[i];
    }
    void rebuild(size_t n) {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(n, Slot{});
        for (const Slot& s : old)
            if (!(s.key == Key{})) place(s);
    }
    static uint64_t home_of(const IdKey& k) { return k.a; }
    static uint64_t home_of(uint64_t k) { return k; }
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

// A set of ids by their keys: 16 bytes a slot.
struct IdKeySlot {
    IdKey key;
};
using IdKeySet = FlatTable<IdKeySlot>;

}  // namespace dorvex::info

#include "info/keys.h"

#include "platform/bytes.h"
#include "platform/checksum.h"

namespace dorvex::info {

IdKey id_key(std::string_view id) {
    IdKey k{checksum_of(id.data(), id.size(), 3), checksum_of(id.data(), id.size(), 4)};
    if (k == IdKey{}) k.b = 1;
    return k;
}

char* put_key_hex(char* out, const IdKey& key) { return put_hex(put_hex(out, key.a, 16), key.b, 16); }

bool parse_key_hex(std::string_view hex, IdKey* key) {
    uint64_t a, b;
    if (hex.size() != 32 || !parse_hex(hex.substr(0, 16), &a) || !parse_hex(hex.substr(16), &b)) return false;
    *key = {a, b};
    return true;
}

}  // namespace dorvex::info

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
    if (hex.size() != 32) return false;
    uint64_t w[2] = {0, 0};
    for (size_t i = 0; i < 32; ++i) {
        const unsigned d = hex_digit_value(hex[i]);
        if (d > 15) return false;
        w[i / 16] = w[i / 16] << 4 | d;
    }
    *key = {w[0], w[1]};
    return true;
}

}  // namespace dorvex::info

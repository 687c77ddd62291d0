#include "info/keys.h"

#include "platform/checksum.h"

namespace dorvex::info {

IdKey id_key(std::string_view id) {
    IdKey k{checksum_of(id.data(), id.size(), 3), checksum_of(id.data(), id.size(), 4)};
    if (k == IdKey{}) k.b = 1;
    return k;
}

}  // namespace dorvex::info

/*
 * Makes a random UUID as 36 characters of upper-case text from 16 bytes of the kernel's random
 * source.
 */
#include "core/uuid.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <sys/random.h>

#include "core/capture_error.h"

namespace quillo {

std::string randomUUID() {
    std::array<uint8_t, 16> bytes{};
    size_t filled = 0;
    // A signal can interrupt the call or cut it short, so the loop asks again for just the bytes
    // still lacking.
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw PlatformError::fromErrno(errno);
        }
        filled += size_t(got);
    }
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 group the digits 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace quillo

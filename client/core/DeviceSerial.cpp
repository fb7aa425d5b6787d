/*
 * Makes the device serial from a random GUID. RandomGuid fills 16 bytes from getrandom and packs
 * them into a Guid with the version and variant bits set. CreateDeviceSerial prints the GUID as 32
 * upper-case hex digits, falling back to time-seeded rand() when no GUID is given.
 */
#include "core/DeviceSerial.h"

#include <sys/random.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

std::optional<Guid> RandomGuid() {
    std::array<uint8_t, 16> bytes{};
    size_t done = 0;
    // Loops until all 16 bytes arrive, since one call may return fewer. EINTR retries; any other
    // error gives no GUID.
    while (done < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        done += static_cast<size_t>(n);
    }
    Guid guid;
    guid.data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                 static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    guid.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    // Version 4 and the RFC 4122 variant, as the platform's GUID creation marks them.
    guid.data3 = static_cast<uint16_t>(((bytes[6] & 0x0F) | 0x40) << 8 | bytes[7]);
    for (size_t i = 0; i < 8; ++i) {
        guid.data4[i] = bytes[8 + i];
    }
    // Forces the top two bits of the first data4 byte to 10 and keeps the other six.
    guid.data4[0] = static_cast<uint8_t>((guid.data4[0] & 0x3F) | 0x80);
    return guid;
}

QString CreateDeviceSerial(const std::function<std::optional<Guid>()>& createGuid) {
    // Zero-filled, so the 32 fallback digits end with a terminator.
    char text[65] = {};
    if (const std::optional<Guid> guid = createGuid ? createGuid() : std::nullopt) {
        std::snprintf(text, sizeof text, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X",
                      guid->data1, guid->data2, guid->data3, guid->data4[0], guid->data4[1],
                      guid->data4[2], guid->data4[3], guid->data4[4], guid->data4[5],
                      guid->data4[6], guid->data4[7]);
    } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        for (int i = 0; i < 32; ++i) {
            text[i] = kHex[std::rand() % 16];
        }
    }
    return QString::fromLatin1(text);
}

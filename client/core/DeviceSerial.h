#pragma once

// Creation of the device serial (see GetDeviceSerial in Settings.h).

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

// A GUID in its stored layout: a 32-bit field, two 16-bit fields and eight bytes.
struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    std::array<uint8_t, 8> data4{};
};

// A new random (version 4) GUID from the kernel's generator; nothing if that fails.
std::optional<Guid> RandomGuid();

// The GUID as "%08X%04X%04X%02X...%02X"; when `createGuid` gives nothing, 32 digits from the C
// library's generator seeded with the current time in seconds.
QString CreateDeviceSerial(const std::function<std::optional<Guid>()>& createGuid);

/*
 * Turns Windows-style result codes into message texts. HResultFromWin32 folds a plain error number
 * into its HRESULT form, SystemMessage looks the code up in a fixed table after that folding, and
 * HResultText falls back to a formatted IDispatch or unknown-error text when the table has no
 * entry.
 */
#include "idl/HResult.h"

#include <cstdio>

namespace hresult {

namespace {

struct MessageEntry {
    uint32_t hr;
    const char* text;
};

// Searched linearly by SystemMessage; each code appears once and its text is returned as it stands
// here.
constexpr MessageEntry kMessages[] = {
    {0x00000000u, "The operation completed successfully."},
    {0x80004001u, "Not implemented"},
    {0x80004002u, "No such interface supported"},
    {0x80004003u, "Invalid pointer"},
    {0x80004004u, "Operation aborted"},
    {0x80004005u, "Unspecified error"},
    {0x8000FFFFu, "Catastrophic failure"},
    {0x80040154u, "Class not registered"},
    {0x800401F0u, "CoInitialize has not been called."},
    {0x80070001u, "Incorrect function."},
    {0x80070002u, "The system cannot find the file specified."},
    {0x80070003u, "The system cannot find the path specified."},
    {0x80070005u, "Access is denied."},
    {0x80070006u, "The handle is invalid."},
    {0x80070008u, "Not enough memory resources are available to process this command."},
    {0x8007000Du, "The data is invalid."},
    {0x8007000Eu, "Not enough memory resources are available to complete this operation."},
    {0x80070015u, "The device is not ready."},
    {0x8007001Fu, "A device attached to the system is not functioning."},
    {0x80070032u, "The request is not supported."},
    {0x80070037u, "The specified network resource or device is no longer available."},
    {0x80070050u, "The file exists."},
    {0x80070057u, "The parameter is incorrect."},
    {0x8007007Au, "The data area passed to a system call is too small."},
    {0x800700AAu, "The requested resource is in use."},
    {0x800700B7u, "Cannot create a file when that file already exists."},
    {0x80070424u, "The specified service does not exist as an installed service."},
    {0x80070490u, "Element not found."},
    {0x800704CFu, "The network location cannot be reached."},
    {0x80070522u, "A required privilege is not held by the client."},
    {0x8007054Fu, "An internal error occurred."},
    {0x800705B4u, "This operation returned because the timeout period expired."},
    {0x800706BAu, "The RPC server is unavailable."},
    {0x80071392u, "The object already exists."},
};

}  // namespace

HRESULT HResultFromWin32(uint32_t code) {
    // Read as int32, 0 and codes with the top bit set, which are already HRESULTs, pass unchanged.
    if (static_cast<int32_t>(code) <= 0) {
        return static_cast<HRESULT>(code);
    }
    // Only the low 16 bits are kept: 5 gives 0x80070005, 5010 gives 0x80071392, and 70000 wraps to
    // 0x80071170.
    return static_cast<HRESULT>(0x80070000u + (code % 65536u));
}

const char* SystemMessage(HRESULT hr) {
    // A positive hr up to 0xFFFF is taken for a plain Windows error number, so SystemMessage(5)
    // finds the text of 0x80070005, "Access is denied.".
    const uint32_t key = hr > 0 && hr <= 0xFFFF
                             ? static_cast<uint32_t>(HResultFromWin32(static_cast<uint32_t>(hr)))
                             : static_cast<uint32_t>(hr);
    for (const MessageEntry& entry : kMessages) {
        if (entry.hr == key) {
            return entry.text;
        }
    }
    // Codes the table lacks give nullptr, which HResultText turns into a formatted text.
    return nullptr;
}

std::string HResultText(HRESULT hr) {
    if (const char* text = SystemMessage(hr)) {
        return text;
    }
    const auto code = static_cast<uint32_t>(hr);
    char buf[64];
    if (code >= 0x80040201u && code <= 0x8004FFFFu) {
        // The number counts from 0x80040200, so 0x80040205 gives "IDispatch error #5".
        std::snprintf(buf, sizeof buf, "IDispatch error #%u", code - 0x80040200u);
    } else {
        // Other codes are printed in uppercase hex, e.g. "Unknown error 0x80001234"; 64 bytes hold
        // either format.
        std::snprintf(buf, sizeof buf, "Unknown error 0x%lX", static_cast<unsigned long>(code));
    }
    return buf;
}

}  // namespace hresult

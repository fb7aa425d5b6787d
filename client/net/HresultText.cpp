/*
 * Turns HRESULT and Win32 error numbers into text. SystemMessageText looks a code up in a fixed
 * table of system texts, and HresultFromWin32 builds that key for small positive codes.
 * HresultText trims the line end of a found text, or builds a generic text for codes outside the
 * table.
 */
#include "net/HresultText.h"

namespace {

struct MessageEntry {
    uint32_t hr;
    const char* text;
};

// The system's texts end in CR LF, as the platform's message tables return them.
constexpr MessageEntry kMessages[] = {
    {0x00000000u, "The operation completed successfully.\r\n"},
    {0x80004001u, "Not implemented\r\n"},
    {0x80004002u, "No such interface supported\r\n"},
    {0x80004003u, "Invalid pointer\r\n"},
    {0x80004004u, "Operation aborted\r\n"},
    {0x80004005u, "Unspecified error\r\n"},
    {0x8000FFFFu, "Catastrophic failure\r\n"},
    {0x80040154u, "Class not registered\r\n"},
    {0x800401F0u, "CoInitialize has not been called.\r\n"},
    {0x80070001u, "Incorrect function.\r\n"},
    {0x80070002u, "The system cannot find the file specified.\r\n"},
    {0x80070003u, "The system cannot find the path specified.\r\n"},
    {0x80070005u, "Access is denied.\r\n"},
    {0x80070006u, "The handle is invalid.\r\n"},
    {0x80070008u, "Not enough memory resources are available to process this command.\r\n"},
    {0x8007000Du, "The data is invalid.\r\n"},
    {0x8007000Eu, "Not enough memory resources are available to complete this operation.\r\n"},
    {0x80070015u, "The device is not ready.\r\n"},
    {0x80070032u, "The request is not supported.\r\n"},
    {0x80070050u, "The file exists.\r\n"},
    {0x80070057u, "The parameter is incorrect.\r\n"},
    {0x8007007Au, "The data area passed to a system call is too small.\r\n"},
    {0x800700B7u, "Cannot create a file when that file already exists.\r\n"},
    {0x80070424u, "The specified service does not exist as an installed service.\r\n"},
    {0x80070490u, "Element not found.\r\n"},
    {0x80070522u, "A required privilege is not held by the client.\r\n"},
    {0x8007054Fu, "An internal error occurred.\r\n"},
    {0x800705B4u, "This operation returned because the timeout period expired.\r\n"},
    {0x800706BAu, "The RPC server is unavailable.\r\n"},
};

}  // namespace

// Zero and negative values pass unchanged. A positive value keeps its low 16 bits under
// 0x80070000, so 5 becomes 0x80070005, and 0x10005 becomes 0x80070005 as well.
int32_t HresultFromWin32(int32_t error) {
    if (error <= 0) {
        return error;
    }
    return static_cast<int32_t>(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu));
}

std::optional<QString> SystemMessageText(int32_t hr) {
    // Only 1 to 0xFFFF count as Win32 codes, so 2 looks up 0x80070002; larger or negative values
    // are looked up as given.
    const uint32_t key = hr > 0 && hr <= 0xFFFF ? static_cast<uint32_t>(HresultFromWin32(hr))
                                                : static_cast<uint32_t>(hr);
    for (const MessageEntry& entry : kMessages) {
        if (entry.hr == key) {
            return QString::fromLatin1(entry.text);
        }
    }
    return std::nullopt;
}

QString HresultText(int32_t hr) {
    if (std::optional<QString> text = SystemMessageText(hr)) {
        // Table texts end in CR LF; a lone LF is trimmed too.
        if (text->endsWith(QLatin1String("\r\n"))) {
            text->chop(2);
        } else if (text->endsWith(u'\n')) {
            text->chop(1);
        }
        return *text;
    }
    const uint32_t code = static_cast<uint32_t>(hr);
    // Example: 0x80040205 lies in this range and gives "IDispatch error #5".
    if (code >= 0x80040201u && code <= 0x8004FFFFu) {
        return QStringLiteral("IDispatch error #%1").arg(code - 0x80040200u);
    }
    // The hex has no leading zeros, so 0x1234 gives "Unknown error 0x1234".
    return QStringLiteral("Unknown error 0x") + QString::number(code, 16).toUpper();
}

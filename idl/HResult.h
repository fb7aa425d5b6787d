#pragma once
// Result codes both programs speak: the route service answers its D-Bus calls with them and the
// client shows their texts. Platform errors are expressed as the Windows error numbers a user of
// the product recognises. Plain C++ so the route service stays free of Qt.

#include <cstdint>
#include <string>

namespace hresult {

using HRESULT = int32_t;

constexpr HRESULT kSOk = 0;
constexpr HRESULT kENotImpl = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT kENotFoundFile = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kEAccessDenied = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT kENotSupported = static_cast<HRESULT>(0x80070032u);
constexpr HRESULT kEOutOfMemory = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT kEInvalidArg = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kEElementNotFound = static_cast<HRESULT>(0x80070490u);
constexpr HRESULT kEObjectAlreadyExists = static_cast<HRESULT>(0x80071392u);
constexpr HRESULT kENoInterface = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT kEUnexpected = static_cast<HRESULT>(0x8000FFFFu);
// What the client reports for failures of the bus itself, around the route service's answers.
constexpr HRESULT kClassNotRegistered = static_cast<HRESULT>(0x80040154u);  // no such service
constexpr HRESULT kServerUnavailable = static_cast<HRESULT>(0x800706BAu);   // no system bus
constexpr HRESULT kTimeout = static_cast<HRESULT>(0x800705B4u);             // no answer in time

// Windows error numbers the adapters produce.
namespace win32 {
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kGenFailure = 31;
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kDevNotExist = 55;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kBusy = 170;
constexpr uint32_t kAlreadyExists = 183;
constexpr uint32_t kNotFound = 1168;
constexpr uint32_t kNetworkUnreachable = 1231;
constexpr uint32_t kObjectAlreadyExists = 5010;
}  // namespace win32

inline bool Failed(HRESULT hr) {
    return hr < 0;
}

// A Windows error number c > 0 becomes 0x80070000 + (c mod 65536); zero and values that are
// already HRESULTs (negative as int32) pass unchanged.
HRESULT HResultFromWin32(uint32_t code);

// The system's message text of `hr` without its final line break, or nullptr when the table has
// none. A plain Windows error number (1..0xFFFF) finds the text of its HRESULT form.
const char* SystemMessage(HRESULT hr);

// The message text of `hr` without a final line break: the system's text, else
// "IDispatch error #%d" for 0x80040201..0x8004FFFF, else "Unknown error 0x%lX".
std::string HResultText(HRESULT hr);

}  // namespace hresult

#pragma once

#include <cstdint>
#include <string>

namespace wayhelm {

// Result codes of the route service. The client shows their texts, so the platform's errors are
// expressed as the Windows error numbers a user of the product recognises.
using HRESULT = int32_t;

constexpr HRESULT kSOk = 0;
constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT kENotImpl = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT kEInvalidArg = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kEOutOfMemory = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT kEAccessDenied = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT kENotFoundFile = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kENotSupported = static_cast<HRESULT>(0x80070032u);  // ERROR_NOT_SUPPORTED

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

// A platform error c > 0 becomes 0x80070000 + (c mod 65536); zero passes unchanged.
HRESULT HResultFromWin32(uint32_t code);

// Maps a (positive) errno value onto the matching Windows error number.
uint32_t Win32FromErrno(int err);

// The message text of an HRESULT without a final line break: the known system text, else
// "IDispatch error #%d" for 0x80040201..0x8004FFFF, else "Unknown error 0x%0lX".
std::string HResultText(HRESULT hr);

}  // namespace wayhelm

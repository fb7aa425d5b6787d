#include "HResult.h"

#include <cerrno>
#include <cstdio>

namespace wayhelm {

HRESULT HResultFromWin32(uint32_t code) {
    if (static_cast<int32_t>(code) <= 0) {
        return static_cast<HRESULT>(code);
    }
    return static_cast<HRESULT>(0x80070000u + (code % 65536u));
}

uint32_t Win32FromErrno(int err) {
    switch (err) {
        case EEXIST:
            // What the platform's route creation answers for a route that is already there.
            return win32::kObjectAlreadyExists;
        case ESRCH:
        case ENOENT:
            return win32::kNotFound;
        case EPERM:
        case EACCES:
            return win32::kAccessDenied;
        case ENOMEM:
        case ENOBUFS:
            return win32::kNotEnoughMemory;
        case EINVAL:
        case ERANGE:
            return win32::kInvalidParameter;
        case ENETUNREACH:
        case EHOSTUNREACH:
            return win32::kNetworkUnreachable;
        case ENODEV:
        case ENXIO:
            return win32::kDevNotExist;
        case EBUSY:
            return win32::kBusy;
        case EOPNOTSUPP:
        case EAFNOSUPPORT:
        case EPROTONOSUPPORT:
            return win32::kNotSupported;
        default:
            return win32::kGenFailure;
    }
}

namespace {
struct KnownText {
    uint32_t code;
    const char* text;
};
constexpr KnownText kTexts[] = {
    {0x80004001u, "Not implemented"},
    {0x80004005u, "Unspecified error"},
    {0x80070002u, "The system cannot find the file specified."},
    {0x80070005u, "Access is denied."},
    {0x80070008u, "Not enough memory resources are available to process this command."},
    {0x8007000Eu, "Not enough memory resources are available to complete this operation."},
    {0x8007001Fu, "A device attached to the system is not functioning."},
    {0x80070032u, "The request is not supported."},
    {0x80070037u, "The specified network resource or device is no longer available."},
    {0x80070057u, "The parameter is incorrect."},
    {0x800700AAu, "The requested resource is in use."},
    {0x800700B7u, "Cannot create a file when that file already exists."},
    {0x80070490u, "Element not found."},
    {0x800704CFu, "The network location cannot be reached."},
    {0x80071392u, "The object already exists."},
};
}  // namespace

std::string HResultText(HRESULT hr) {
    const auto code = static_cast<uint32_t>(hr);
    for (const auto& known : kTexts) {
        if (known.code == code) {
            return known.text;
        }
    }
    char buf[64];
    if (code >= 0x80040201u && code <= 0x8004FFFFu) {
        std::snprintf(buf, sizeof buf, "IDispatch error #%d", static_cast<int>(code - 0x80040200u));
    } else {
        std::snprintf(buf, sizeof buf, "Unknown error 0x%0lX", static_cast<unsigned long>(code));
    }
    return buf;
}

}  // namespace wayhelm

/*
 * Translates errno values from system and netlink calls into the Windows error numbers the service
 * reports.
 */
#include "HResult.h"

#include <cerrno>

namespace wayhelm {

uint32_t Win32FromErrno(int err) {
    switch (err) {
        case EEXIST:
            // What the platform's route creation answers for a route that is already there.
            return win32::kObjectAlreadyExists;
        // ESRCH is what the kernel answers when a route to change or delete does not exist, so it
        // reads as not found.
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
        // Any other value, including 0, becomes the general failure.
        default:
            return win32::kGenFailure;
    }
}

}  // namespace wayhelm

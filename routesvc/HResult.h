#pragma once

#include "idl/HResult.h"

namespace wayhelm {

// The result codes, their texts and the Windows error numbers are shared with the client.
using namespace ::hresult;

// Maps a (positive) errno value onto the matching Windows error number.
uint32_t Win32FromErrno(int err);

}  // namespace wayhelm

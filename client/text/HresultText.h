#pragma once

// Texts for the HRESULTs the client and the route service meet, in the wording users of the
// original platform know. The table itself is shared with the route service (idl/HResult.h).

#include <QString>
#include <cstdint>
#include <optional>

// The system message text of `hr` with its final line break removed; "IDispatch error #%d"
// (hr - 0x80040200) for 0x80040201..0x8004FFFF; else "Unknown error 0x%lX" (hr unsigned).
QString HresultText(int32_t hr);

// The system message text of `hr`, final line break included (as the system returns it), or
// nothing when the table has no text for it. Plain Windows error numbers (1..0xFFFF) find the
// text of their HRESULT form.
std::optional<QString> SystemMessageText(int32_t hr);

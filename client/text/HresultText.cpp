#include "text/HresultText.h"

#include "idl/HResult.h"

int32_t HresultFromWin32(int32_t error) {
    if (error <= 0) {
        return error;
    }
    return hresult::HResultFromWin32(static_cast<uint32_t>(error) & 0xFFFFu);
}

std::optional<QString> SystemMessageText(int32_t hr) {
    // The system's texts end in CR LF, as the platform's message tables return them.
    if (const char* text = hresult::SystemMessage(hr)) {
        return QString::fromLatin1(text) + QStringLiteral("\r\n");
    }
    return std::nullopt;
}

QString HresultText(int32_t hr) {
    return QString::fromStdString(hresult::HResultText(hr));
}

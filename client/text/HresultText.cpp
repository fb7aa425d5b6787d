#include "text/HresultText.h"

#include "idl/HResult.h"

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

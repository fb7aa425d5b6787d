/*
 * Builds the exception's text once, at construction. The constructor turns the error into its
 * HRESULT form, keeps the raising function, file and line, and caches in m_what either
 * MessageText() or, when the system has no text for the code, only the code as eight hex digits.
 * GetErrorMessage() copies out the same MessageText(), so what() and the buffer agree whenever a
 * system text exists.
 */
#include "text/TvxException.h"

#include "idl/HResult.h"
#include "text/HresultText.h"

#include <algorithm>
#include <optional>

CTvxException::CTvxException(int32_t error, const char* function, const char* file, unsigned line)
    : m_error(hresult::HResultFromWin32(static_cast<uint32_t>(error))),
      m_line(line),
      m_function(function ? function : ""),
      m_file(file ? file : "") {
    const QString text = MessageText();
    m_what = text.isEmpty() ? QStringLiteral("ERROR: 0x%1")
                                  .arg(static_cast<uint32_t>(m_error), 8, 16, QLatin1Char('0'))
                                  .toStdString()
                            : text.toStdString();
}

QString CTvxException::MessageText() const {
    const std::optional<QString> system = SystemMessageText(m_error);
    if (!system) {
        return QString();
    }
    // Built piece by piece so that a "%" in a name or text is never taken for a placeholder.
    return QStringLiteral("ERROR: 0x") +
           QStringLiteral("%1").arg(static_cast<uint32_t>(m_error), 8, 16, QLatin1Char('0')) +
           QStringLiteral(" @ ") + QString::fromUtf8(m_function) + QStringLiteral(" (") +
           QString::fromUtf8(m_file) + QStringLiteral(": ") + QString::number(m_line) +
           QStringLiteral(")\n") + *system;
}

bool CTvxException::GetErrorMessage(char16_t* buffer, size_t size, unsigned* helpContext) const {
    if (helpContext) {
        *helpContext = 0;
    }
    const QString text = MessageText();
    if (text.isEmpty()) {
        if (buffer && size > 0) {
            buffer[0] = u'\0';
        }
        return false;
    }
    if (buffer && size > 0) {
        // At most size - 1 UTF-16 code units are copied, so the terminator always fits; e.g. a
        // 40-unit text into a 16-unit buffer keeps 15 units plus the terminator, and size 1 gives
        // just the terminator.
        const size_t count = std::min(static_cast<size_t>(text.size()), size - 1);
        std::copy_n(reinterpret_cast<const char16_t*>(text.utf16()), count, buffer);
        buffer[count] = u'\0';
    }
    return true;
}

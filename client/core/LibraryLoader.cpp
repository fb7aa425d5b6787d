/*
 * Opens a shared library with dlopen and looks up its functions with dlsym, reporting each failure
 * through the Report callback and remembering whether any lookup failed.
 */
#include "core/LibraryLoader.h"

#include <dlfcn.h>

CLibraryLoader::CLibraryLoader(const char* library, Report report)
    : m_library(library), m_report(std::move(report)) {
    m_handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr && m_report) {
        m_report(QStringLiteral("%1 cannot be loaded (%2)")
                     .arg(QLatin1String(library), QString::fromLocal8Bit(dlerror())));
    }
}

void* CLibraryLoader::Symbol(const char* name) {
    void* symbol = m_handle ? dlsym(m_handle, name) : nullptr;
    // A failed open was already reported in the constructor, so lookups on it only clear
    // m_complete, without one report per function.
    if (symbol == nullptr) {
        if (m_handle != nullptr && m_report) {
            m_report(
                QStringLiteral("%1 has no %2").arg(QLatin1String(m_library), QLatin1String(name)));
        }
        m_complete = false;
    }
    return symbol;
}

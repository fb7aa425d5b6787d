#pragma once
// A library opened at first use with dlopen and its functions bound by name: the client loads
// libcurl, libsecret and libcrypto this way, so a machine without one of them still starts and
// only what needs it fails.

#include <QString>

#include <functional>

class CLibraryLoader {
public:
    // Says what went wrong, as "<library> cannot be loaded (<reason>)" or "<library> has no
    // <function>"; empty to stay quiet.
    using Report = std::function<void(const QString& problem)>;

    // Opens `library` (a file name such as "libcurl.so.4") with RTLD_NOW | RTLD_LOCAL. The
    // library stays loaded for the life of the process.
    CLibraryLoader(const char* library, Report report);

    bool Opened() const { return m_handle != nullptr; }

    // Sets `slot` to the function `name` of the library, or null (reported) when it has none.
    template <class Function>
    void Bind(Function*& slot, const char* name) {
        slot = reinterpret_cast<Function*>(Symbol(name));
    }

    // Whether the library was opened and every function asked for so far was found.
    bool Complete() const { return Opened() && m_complete; }

private:
    void* Symbol(const char* name);

    const char* m_library;
    Report m_report;
    void* m_handle = nullptr;
    bool m_complete = true;
};

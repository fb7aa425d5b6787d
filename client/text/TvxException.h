#pragma once

// An exception for a failed platform call, carrying its HRESULT, where it was raised and the
// HRESULT's text. Nothing in the client throws or catches it at present; it is kept for platform
// calls that have no way to report a failure but throwing.

#include <QString>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

class CTvxException : public std::exception {
public:
    // `error` is an HRESULT, or a positive system error number that is stored in its HRESULT
    // form (0x80070000 + (n & 0xFFFF)). `function` and `file` must be static texts.
    CTvxException(int32_t error, const char* function, const char* file, unsigned line);

    int32_t ErrorCode() const { return m_error; }
    unsigned Line() const { return m_line; }
    const char* SourceFile() const { return m_file; }
    const char* Function() const { return m_function; }

    // "ERROR: 0x%08x @ <function> (<file>: <line>)\n<system text>" when the system has a
    // message text for the code; nothing otherwise.
    QString MessageText() const;

    // Writes MessageText() into `buffer`, truncated to `size` code units including the
    // terminator, and returns true; without a system text makes the buffer empty (when it has
    // room) and returns false. `helpContext`, when given, is set to 0 either way.
    bool GetErrorMessage(char16_t* buffer, size_t size, unsigned* helpContext = nullptr) const;

    const char* what() const noexcept override { return m_what.c_str(); }

private:
    int32_t m_error;
    unsigned m_line;
    const char* m_function;
    const char* m_file;
    std::string m_what;
};

// Throws a CTvxException for the enclosing function, file and line.
#define QN_THROW_TVX(error) throw CTvxException((error), __func__, __FILE__, __LINE__)

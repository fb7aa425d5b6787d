/*
 * Defines libcurl's own C functions so that the client links against them. On the first call from
 * anywhere, each one opens the library that LibraryPath names and binds its entry points by name
 * into one Api table. Curl() builds that table once and every forwarder shares it. When opening or
 * binding fails, Curl() yields null, and each forwarder then returns libcurl's failure value or a
 * null handle, or does nothing. g_loaded records whether the file opened.
 */
#include "net/CurlLibrary.h"

// The definitions below are the functions themselves, not the type-checking macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <QString>
#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/LibraryLoader.h"
#include "core/Log.h"

namespace {

// The client's own libcurl (HTTP and HTTPS only, third_party/curl) lies next to the running
// program (the build folder, and /usr/lib/quillnet for the window) or in QN_CURL_FOLDER seen from
// the program's folder (../lib/quillnet for quillnet-cli in /usr/bin); the system's libcurl, when
// built to use it, is found by the dynamic loader's own search.
std::string LibraryPath() {
    // With no folder configured, the bare library name is returned, so the dynamic loader's search
    // picks the file.
    if (QN_CURL_FOLDER[0] == '\0') {
        return QN_CURL_LIBRARY;
    }
    // /proc/self/exe names the running program, so its parent is the program's folder whatever the
    // working folder is; a failed read sets error instead of throwing.
    std::error_code error;
    const std::filesystem::path folder =
        std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    if (error) {
        return QN_CURL_LIBRARY;  // not found: the reason is logged at the first request
    }
    const std::filesystem::path beside = folder / QN_CURL_LIBRARY;
    // This overload returns false on failure rather than throwing, so an entry that cannot be read
    // falls through to the configured folder.
    if (std::filesystem::is_regular_file(beside, error)) {
        return beside.string();
    }
    // Example: with the program in /usr/bin and a folder of ../lib/quillnet,
    // /usr/bin/../lib/quillnet/ plus the library name normalises to /usr/lib/quillnet/ plus the
    // name. The file is not checked here; a missing one shows up when it is opened.
    return (folder / QN_CURL_FOLDER / QN_CURL_LIBRARY).lexically_normal().string();
}

// Holds one pointer for each forwarded function, filled by name from the opened library. The
// variadic ones keep libcurl's variadic signature, so forwarders must pass each argument with the
// type libcurl expects.
struct Api {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    void (*easy_cleanup)(CURL*);
    void (*easy_reset)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
    void (*free)(void*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLU* (*url)();
    void (*url_cleanup)(CURLU*);
    CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
};

// Written once while Curl() builds its table and read by CurlLibraryLoaded from any thread. It
// reports that the file opened, even when binding fails afterwards and Curl() returns null.
std::atomic<bool> g_loaded{false};

// The library's functions, or null when it cannot be loaded (logged once).
const Api* Curl() {
    // The local static is initialised only once, even with concurrent first calls, so the library
    // is opened, logged about and bound only the first time. Every later call returns the same
    // result, null included, with no retry.
    static const Api* api = []() -> const Api* {
        // Static so that the path's text lives for the whole process rather than only for this
        // initialiser.
        static const std::string path = LibraryPath();
        CLibraryLoader library(path.c_str(), [](const QString& problem) {
            WriteLog(QStringLiteral("HTTP requests fail: ") + problem);
        });
        g_loaded.store(library.Opened());
        if (!library.Opened()) {
            return nullptr;
        }
        // Static so that the returned pointer stays valid after the initialiser ends.
        static Api loaded;
        library.Bind(loaded.global_init, "curl_global_init");
        library.Bind(loaded.easy_init, "curl_easy_init");
        library.Bind(loaded.easy_setopt, "curl_easy_setopt");
        library.Bind(loaded.easy_perform, "curl_easy_perform");
        library.Bind(loaded.easy_cleanup, "curl_easy_cleanup");
        library.Bind(loaded.easy_reset, "curl_easy_reset");
        library.Bind(loaded.easy_getinfo, "curl_easy_getinfo");
        library.Bind(loaded.easy_strerror, "curl_easy_strerror");
        library.Bind(loaded.free, "curl_free");
        library.Bind(loaded.slist_append, "curl_slist_append");
        library.Bind(loaded.slist_free_all, "curl_slist_free_all");
        library.Bind(loaded.url, "curl_url");
        library.Bind(loaded.url_cleanup, "curl_url_cleanup");
        library.Bind(loaded.url_get, "curl_url_get");
        library.Bind(loaded.url_set, "curl_url_set");
        // The table is handed out only when the loader reports the binding complete; otherwise
        // callers see the same null as for a library that did not open.
        return library.Complete() ? &loaded : nullptr;
    }();
    return api;
}

}  // namespace

bool CurlLibraryLoaded() {
    return g_loaded.load();
}

extern "C" {

// Every forwarder calls Curl() first, so whichever libcurl function a request calls first is the
// one that loads the library.
CURLcode curl_global_init(long flags) {
    const Api* api = Curl();
    return api ? api->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    const Api* api = Curl();
    return api ? api->easy_init() : nullptr;
}

// One value follows the option; its type is given by the option's number range, as libcurl
// itself reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    const Api* api = Curl();
    // A missing library or a null handle fails before the variable argument is read.
    if (api == nullptr || curl == nullptr) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    va_list args;
    va_start(args, option);
    CURLcode result;
    // libcurl numbers its options from type bases: long from 0, object pointers from 10000,
    // function pointers from 20000, curl_off_t from 30000 and blobs from 40000. So
    // CURLOPT_NOSIGNAL (99) is read as long, CURLOPT_URL (10002) as a pointer and
    // CURLOPT_POSTFIELDSIZE_LARGE (30120) as curl_off_t. Callers must pass exactly that type, such
    // as 1L rather than 1.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = api->easy_setopt(curl, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = api->easy_setopt(curl, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using AnyFunction = void (*)();
        // A function pointer is read as a function pointer type, not as void*, and is passed on
        // unchanged.
        result = api->easy_setopt(curl, option, va_arg(args, AnyFunction));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = api->easy_setopt(curl, option, va_arg(args, curl_off_t));
    } else {
        // Blob options take a pointer to a struct curl_blob.
        result = api->easy_setopt(curl, option, va_arg(args, void*));
    }
    va_end(args);
    return result;
}

CURLcode curl_easy_perform(CURL* curl) {
    const Api* api = Curl();
    return api && curl ? api->easy_perform(curl) : CURLE_BAD_FUNCTION_ARGUMENT;
}

void curl_easy_cleanup(CURL* curl) {
    if (const Api* api = Curl(); api && curl) {
        api->easy_cleanup(curl);
    }
}

void curl_easy_reset(CURL* curl) {
    if (const Api* api = Curl(); api && curl) {
        api->easy_reset(curl);
    }
}

// Every information is written through the one pointer that follows.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    const Api* api = Curl();
    if (api == nullptr || curl == nullptr) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    va_list args;
    va_start(args, info);
    // Every CURLINFO value takes one pointer to the caller's output variable, such as a long* for
    // CURLINFO_RESPONSE_CODE, so reading it as void* and passing it on reaches that variable.
    void* out = va_arg(args, void*);
    va_end(args);
    return api->easy_getinfo(curl, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
    const Api* api = Curl();
    // A string literal, so the returned pointer stays valid for the whole process.
    return api ? api->easy_strerror(code) : "libcurl is not available";
}

void curl_free(void* p) {
    // The release functions do nothing for null or without the library, so callers may release a
    // pointer that was never filled.
    if (const Api* api = Curl(); api && p) {
        api->free(p);
    }
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
    const Api* api = Curl();
    // Without the library the result is null and the caller's list is left as it was.
    return api ? api->slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (const Api* api = Curl(); api && list) {
        api->slist_free_all(list);
    }
}

CURLU* curl_url() {
    const Api* api = Curl();
    return api ? api->url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
    if (const Api* api = Curl(); api && handle) {
        api->url_cleanup(handle);
    }
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    const Api* api = Curl();
    // A missing library and a null handle both report CURLUE_BAD_HANDLE, and part is left
    // untouched.
    return api && handle ? api->url_get(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    const Api* api = Curl();
    return api && handle ? api->url_set(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

}  // extern "C"

#pragma once

#include <httplib.h>

#include <cstdio>
#include <mutex>
#include <string>

// Appends every request the simulator receives to a JSON Lines file, one line per request,
// flushed at once so a test can read it while the simulator runs.
class Recorder {
public:
    ~Recorder();

    // Opens (appends to) path. Returns false with a reason in error.
    bool Open(const std::string& path, std::string& error);

    // Writes one line for req; does nothing when no file is open.
    void Append(const httplib::Request& req);

private:
    std::mutex m_mutex;
    std::FILE* m_file = nullptr;
    long m_seq = 0;
};

// Standard base64 of bytes.
std::string Base64(const std::string& bytes);

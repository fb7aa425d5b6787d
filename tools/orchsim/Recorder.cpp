/*
 * Turns each incoming HTTP request into one JSON object and appends it as a line to the file
 * opened by Open, using Base64 so that any body bytes can be stored. Append does nothing until
 * Open has succeeded. Writers are serialized by the recorder's mutex, and each line is numbered by
 * a counter that starts at 1.
 */
#include "Recorder.h"

#include "Scenario.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

std::string Base64(const std::string& bytes) {
    // EVP_EncodeBlock writes 4 characters for every 3 input bytes, rounded up, and then a
    // terminating NUL. For 5 bytes that is 4*((5+2)/3)+1 = 9 chars, and resize then trims to the
    // returned length of 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

Recorder::~Recorder() {
    if (m_file) {
        std::fclose(m_file);
    }
}

bool Recorder::Open(const std::string& path, std::string& error) {
    m_file = std::fopen(path.c_str(), "ab");
    if (!m_file) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void Recorder::Append(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_file) {
        return;
    }
    Json line;
    // The counter is incremented under the lock, so seq values are unique and follow the order of
    // the lines in the file.
    line["seq"] = ++m_seq;
    line["method"] = req.method;
    line["target"] = req.target;
    line["path"] = req.path;
    auto q = req.target.find('?');
    line["query"] = q == std::string::npos ? "" : req.target.substr(q + 1);
    line["version"] = req.version;
    Json headers = Json::array();
    for (const auto& [name, value] : req.headers) {
        // The server adds its own bookkeeping headers; they were not sent by the client.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        headers.push_back(Json::array({name, value}));
    }
    line["headers"] = headers;
    line["bodyLength"] = req.body.size();
    line["bodyBase64"] = Base64(req.body);
    std::string text;
    // The dump without "body" is kept as a fallback. If adding the raw body makes dump throw, text
    // still holds that version, so the request is recorded without the "body" member.
    try {
        text = line.dump();
        Json withBody = line;
        withBody["body"] = req.body;
        text = withBody.dump();  // throws on bytes that are not UTF-8
    } catch (const Json::type_error&) {
    }
    std::fputs(text.c_str(), m_file);
    std::fputc('\n', m_file);
    // Flushing each line lets another process read the file while the simulator is still running.
    std::fflush(m_file);
}

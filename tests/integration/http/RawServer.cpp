#include "RawServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

// Reads one request: headers up to the blank line, then as many body bytes as announced.
QByteArray ReadRequest(int fd) {
    QByteArray data;
    char buf[4096];
    qsizetype wanted = -1;
    while (wanted < 0 || data.size() < wanted) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        data.append(buf, n);
        if (wanted < 0) {
            qsizetype end = data.indexOf("\r\n\r\n");
            if (end >= 0) {
                qsizetype length = 0;
                for (const QByteArray& line : data.left(end).split('\n')) {
                    if (line.toLower().startsWith("content-length:")) {
                        length = line.mid(15).trimmed().toLongLong();
                    }
                }
                wanted = end + 4 + length;
            }
        }
    }
    return data;
}

}  // namespace

RawServer::RawServer(Mode mode, QByteArray response)
    : m_mode(mode), m_response(std::move(response)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen, 8) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return;  // Port() stays 0 and the test fails on it
    }
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Run(); });
}

RawServer::~RawServer() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        for (int fd : m_open) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    m_changed.notify_all();
    if (m_listen >= 0) {
        ::shutdown(m_listen, SHUT_RDWR);  // wakes the blocked accept
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_listen >= 0) {
        ::close(m_listen);
    }
}

void RawServer::Run() {
    for (;;) {
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) {
                ::close(fd);
                return;
            }
            m_open.append(fd);
        }
        QByteArray request = ReadRequest(fd);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.append(request);
        }
        m_changed.notify_all();
        if (m_mode == Mode::Respond) {
            ::send(fd, m_response.constData(), m_response.size(), MSG_NOSIGNAL);
        } else {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [this] { return m_stop; });
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open.removeOne(fd);
        ::close(fd);
        if (m_stop) {
            return;
        }
    }
}

QByteArray RawServer::Request(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_requests.size() > n; });
    return m_requests.size() > n ? m_requests.at(n) : QByteArray();
}

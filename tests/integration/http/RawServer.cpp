/*
 * Runs a loopback TCP server for tests that records each HTTP-style request and answers it by
 * following a list of steps, picked by request index. The constructors store the steps and call
 * Start, which binds an ephemeral port and launches Run; Run accepts sockets and gives each its
 * own thread running Serve. Recorded requests, their connection numbers, the steps, the open
 * sockets and the stop flag are shared under m_mutex, and m_changed is signalled on each new
 * request and on stop so Request and WaitForStop can block. The destructor raises stop and shuts
 * every socket down so all threads unwind before the join.
 */
#include "RawServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <list>

namespace {

// Reads one request: headers up to the blank line, then as many body bytes as announced.
QByteArray ReadRequest(int fd) {
    QByteArray data;
    char buf[4096];
    qsizetype wanted = -1;
    // wanted stays -1 until the blank line is seen; EOF or an error ends the loop early, so an
    // empty result means the client closed before sending anything.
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
                        // The match ignores case and mid(15) skips the 15 characters of the header
                        // name; trimmed also drops the '\r' left by splitting on '\n'. With
                        // headers ending at offset 100 and a length of 5, wanted is 100 + 4 + 5 =
                        // 109.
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

RawServer::RawServer(Mode mode, QByteArray response) {
    Step step;
    step.kind = mode == Mode::Respond ? Step::Kind::Respond : Step::Kind::Hold;
    step.bytes = std::move(response);
    m_steps.append(step);
    Start();
}

RawServer::RawServer(QList<Step> steps) : m_scripted(true), m_steps(std::move(steps)) {
    if (m_steps.isEmpty()) {
        // A single Hold step keeps m_steps non-empty, so the clamped lookup in Serve always finds
        // a step.
        m_steps.append(Step{Step::Kind::Hold, {}});
    }
    Start();
}

void RawServer::Start() {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back into addr.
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
        // The flag is set before the listener is shut down, so a socket that Run accepts during
        // teardown is closed instead of being added to m_open after this loop.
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
    // One thread per connection: a client may open a new connection while an idle kept-alive
    // one is still open.
    std::list<std::thread> connections;
    // connection numbers accepted sockets from 0 and is stored with every request read on that
    // socket.
    for (int connection = 0;; ++connection) {
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            break;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) {
                ::close(fd);
                break;
            }
            m_open.append(fd);
        }
        connections.emplace_back([this, fd, connection] {
            Serve(fd, connection);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open.removeOne(fd);
            ::close(fd);
        });
    }
    {
        // Unblocks connections that are still reading.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        for (int fd : m_open) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    m_changed.notify_all();
    for (std::thread& t : connections) {
        t.join();
    }
}

bool RawServer::WaitForStop(std::chrono::steady_clock::duration limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this] { return m_stop; });
}

bool RawServer::Serve(int fd, int connection) {
    for (;;) {
        const QByteArray request = ReadRequest(fd);
        if (request.isEmpty()) {
            return true;  // the client closed the connection
        }
        qsizetype index = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            index = m_requests.size();
            m_requests.append(request);
            m_connections.append(connection);
        }
        m_changed.notify_all();
        Step step;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Indices past the end reuse the last step: with two steps, request 5 gets step 1. The
            // lock is held because SetSteps may replace the list.
            step = m_steps.at(std::min(index, m_steps.size() - 1));
        }
        switch (step.kind) {
            case Step::Kind::Respond:
                ::send(fd, step.bytes.constData(), step.bytes.size(), MSG_NOSIGNAL);
                // A single-step server replies once per connection and then closes it; a scripted
                // one keeps reading further requests on the same socket.
                if (!m_scripted) {
                    return true;
                }
                break;
            case Step::Kind::Hold:
                // Sends nothing and holds the connection open until stop or kGuard, whichever
                // comes first.
                return !WaitForStop(kGuard);
            case Step::Kind::Drip: {
                ::send(fd, step.bytes.constData(), step.bytes.size(), MSG_NOSIGNAL);
                // Sends the step bytes, then one byte per kDripInterval until kGuard passes, stop
                // is raised or a send fails.
                const auto end = std::chrono::steady_clock::now() + kGuard;
                while (std::chrono::steady_clock::now() < end) {
                    if (WaitForStop(kDripInterval)) {
                        return false;
                    }
                    if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) {
                        return true;
                    }
                }
                return true;
            }
        }
    }
}

QByteArray RawServer::Request(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Blocks for up to 30 seconds for request n to arrive and returns an empty array if it never
    // does.
    m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_requests.size() > n; });
    return m_requests.size() > n ? m_requests.at(n) : QByteArray();
}

int RawServer::ConnectionOf(int n) {
    // Recorded requests are never empty, so an empty result here only means request n did not
    // arrive in time.
    if (Request(n).isEmpty()) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.at(n);
}

int RawServer::RequestCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_requests.size());
}

void RawServer::SetSteps(QList<Step> steps) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty list is ignored, which keeps m_steps non-empty for Serve.
    if (!steps.isEmpty()) {
        m_steps = std::move(steps);
    }
}

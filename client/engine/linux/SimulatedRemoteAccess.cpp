#include "engine/linux/SimulatedRemoteAccess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/Log.h"

namespace {

constexpr const char* kLocalAddress = "10.255.0.2";
constexpr const char* kNetmask = "255.255.255.0";

// Internet checksum: sums big-endian 16-bit words, pads an odd last byte with a zero low byte,
// folds carries back into the low 16 bits and returns the one's complement. Example: bytes 00 01
// ff ff sum to 0x10000, which folds to 0x0001, giving 0xfffe.
uint16_t Checksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) {
        sum += uint32_t(data[i] << 8 | data[i + 1]);
    }
    if (length % 2 != 0) {
        sum += uint32_t(data[length - 1] << 8);
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return uint16_t(~sum);
}

// Turns an IPv4 ICMP echo request into its reply in place. False for any other packet.
bool MakeEchoReply(uint8_t* packet, size_t length) {
    // The version nibble must be 4 and a minimal 20-byte header must be present.
    if (length < 20 || (packet[0] >> 4) != 4) {
        return false;
    }
    // The header length counts 32-bit words, so 5 gives 20 bytes; the packet must also hold the
    // 8-byte ICMP header after it, and byte 9 (protocol) must be ICMP.
    const size_t headerLength = size_t(packet[0] & 0x0f) * 4;
    if (headerLength < 20 || length < headerLength + 8 || packet[9] != IPPROTO_ICMP) {
        return false;
    }
    uint8_t* icmp = packet + headerLength;
    // Type 8 is an echo request; anything else is left for the caller to drop.
    if (icmp[0] != 8) {
        return false;
    }
    // Swapping source (bytes 12-15) and destination (16-19) sends the reply back to the sender;
    // the IP header checksum stays valid because a one's complement sum does not depend on word
    // order.
    uint8_t address[4];
    std::memcpy(address, packet + 12, 4);
    std::memcpy(packet + 12, packet + 16, 4);
    std::memcpy(packet + 16, address, 4);
    // Type 0 is an echo reply; the checksum field is zeroed before it is recomputed over the whole
    // ICMP message, header and payload.
    icmp[0] = 0;
    icmp[2] = icmp[3] = 0;
    const uint16_t sum = Checksum(icmp, length - headerLength);
    icmp[2] = uint8_t(sum >> 8);
    icmp[3] = uint8_t(sum & 0xff);
    return true;
}

// Sets the address or the netmask of link `name`, chosen by `request`, through one ioctl. The name
// is copied to at most IFNAMSIZ-1 bytes so the zeroed ifreq keeps its terminator.
bool SetAddress(int sock, const char* name, unsigned long request, const char* text) {
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name, std::min(std::strlen(name), size_t(IFNAMSIZ - 1)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, text, &addr.sin_addr);
    std::memcpy(&ifr.ifr_addr, &addr, sizeof addr);
    return ioctl(sock, request, &ifr) == 0;
}

// Maps a failure to create or configure the link onto a remote-access code.
int DialErrorFor(int error) {
    // EBUSY maps to "already dialing"; every errno not listed maps to a general VPN failure.
    switch (error) {
        case EPERM:
        case EACCES:
            return RasError::kAccessDenied;  // the caller lacks CAP_NET_ADMIN
        case EBUSY:
            return RasError::kAlreadyDialing;
        default:
            return RasError::kVpnFailed;
    }
}

}  // namespace

// One dial. Dialling while Dial waits out its delay, Connected once the link is up and the
// responder runs, Disconnected after CloseSession. HangUp sets `aborted` only during Dialling.
// Descriptors are -1 while not open. ifIndex and linkName let the status check see whether the
// link still exists, and dropAt counts only when `drops` is set.
struct SimulatedRemoteAccess::Session {
    enum class State { Dialling, Connected, Disconnected };
    State state = State::Dialling;
    bool aborted = false;
    int tunFd = -1;
    int stopFd = -1;
    int ifIndex = 0;
    QString linkName;
    std::thread responder;
    std::chrono::steady_clock::time_point dropAt;
    bool drops = false;
};

// Resets the script first, so omitted settings keep their defaults and an empty line yields the
// defaults and true. Each word must be key=value with a non-empty key (eq > 0 rejects both "delay"
// and "=5") and a non-negative integer. For example, "delay=500 drop=3" sets delayMs 500 and
// dropAfterSeconds 3, while "delay=-1" fails. A repeated key keeps its last value.
bool ParseSimulatedDialScript(const QString& line, SimulatedDialScript* script, QString* error) {
    *script = SimulatedDialScript();
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& word : words) {
        const qsizetype eq = word.indexOf(QLatin1Char('='));
        const QString key = word.left(eq);
        bool ok = eq > 0;
        const int value = ok ? word.mid(eq + 1).toInt(&ok) : 0;
        if (!ok || value < 0) {
            *error = QStringLiteral("bad setting \"%1\"").arg(word);
            return false;
        }
        if (key == QLatin1String("fail")) {
            script->failCode = value;
        } else if (key == QLatin1String("delay")) {
            script->delayMs = value;
        } else if (key == QLatin1String("drop")) {
            script->dropAfterSeconds = value;
        } else {
            *error = QStringLiteral("unknown setting \"%1\"").arg(key);
            return false;
        }
    }
    return true;
}

SimulatedRemoteAccess::SimulatedRemoteAccess() = default;

// Closes every session under the lock, stopping each responder thread and removing its link, then
// the probe socket.
SimulatedRemoteAccess::~SimulatedRemoteAccess() {
    std::lock_guard lock(m_mutex);
    for (auto& [handle, session] : m_sessions) {
        CloseSession(*session);
    }
    if (m_probeSocket >= 0) {
        close(m_probeSocket);
    }
}

// SIOCGIFNAME maps an index to the link's current name; an AF_UNIX datagram socket is enough for
// this ioctl. If the socket cannot be opened, m_probeSocket stays -1 and the next call tries
// again. strnlen keeps the name within IFNAMSIZ bytes.
QString SimulatedRemoteAccess::LinkNameNow(int index) {
    // The status is asked every two seconds while connected; one socket kept for it spares
    // opening and closing one each time.
    if (m_probeSocket < 0) {
        m_probeSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ifreq ifr{};
    ifr.ifr_ifindex = index;
    if (m_probeSocket < 0 || ioctl(m_probeSocket, SIOCGIFNAME, &ifr) != 0) {
        return QString();
    }
    return QString::fromUtf8(ifr.ifr_name, int(strnlen(ifr.ifr_name, IFNAMSIZ)));
}

int SimulatedRemoteAccess::GetEntryProperties(const QString& entryName, VpnEntry* entry) {
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.constFind(entryName);
    if (it == m_entries.constEnd()) {
        return RasError::kCannotFindEntry;
    }
    *entry = it->properties;
    return 0;
}

// operator[] creates the entry when absent; only the properties are replaced, so a key set earlier
// is kept.
int SimulatedRemoteAccess::SetEntryProperties(const QString& entryName, const VpnEntry& entry) {
    std::lock_guard lock(m_mutex);
    m_entries[entryName].properties = entry;
    return 0;
}

// Only for an existing entry, so SetEntryProperties must come first.
int SimulatedRemoteAccess::SetCredentials(const QString& entryName, const QString& preSharedKey) {
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(entryName);
    if (it == m_entries.end()) {
        return RasError::kCannotFindEntry;
    }
    it->preSharedKey = preSharedKey;
    return 0;
}

// Uses QUILLNET_SIMDIAL unless QUILLNET_SIMDIAL_SCRIPT names a file. In that case it uses the line
// at index `attempt` (the count of earlier dials), clamped to the last line: with three lines, the
// fifth dial (attempt 4) gets the third. Blank lines are skipped and do not count. An unreadable
// file is logged and the environment line is used. m_dialCount rises on every call, file or not.
// Called with m_mutex held.
SimulatedDialScript SimulatedRemoteAccess::NextScript(bool* ok) {
    QString line = qEnvironmentVariable("QUILLNET_SIMDIAL");
    const QString path = qEnvironmentVariable("QUILLNET_SIMDIAL_SCRIPT");
    const int attempt = m_dialCount++;
    if (!path.isEmpty()) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            const QStringList lines =
                QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            line =
                lines.isEmpty() ? QString() : lines.at(qMin<qsizetype>(attempt, lines.size() - 1));
        } else {
            WriteLogAndNotify(QStringLiteral("Simulated dial: cannot read %1").arg(path));
        }
    }
    SimulatedDialScript script;
    QString error;
    *ok = ParseSimulatedDialScript(line, &script, &error);
    if (!*ok) {
        WriteLogAndNotify(QStringLiteral("Simulated dial: %1").arg(error));
    }
    return script;
}

// Returns 0 with the session Connected, or an error after removing the session. The handle is set
// before the delay so a HangUp from another thread can find the session and abort the wait.
int SimulatedRemoteAccess::Dial(const QString& entryName, const QString& user,
                                const QString& password, ConnectionHandle& handle) {
    (void)user;
    (void)password;
    std::unique_lock lock(m_mutex);
    const auto entry = m_entries.constFind(entryName);
    if (entry == m_entries.constEnd()) {
        return RasError::kCannotFindEntry;
    }
    const QString gateway = entry->properties.gateway;
    bool scriptOk = false;
    const SimulatedDialScript script = NextScript(&scriptOk);

    // Handles start at 1 and are never reused.
    const uint64_t id = m_nextHandle++;
    auto owned = std::make_unique<Session>();
    Session* session = owned.get();
    m_sessions.emplace(id, std::move(owned));
    handle.Set(id);

    // Every failure goes through this to drop the session; `session` dangles afterwards.
    const auto finish = [&](int code) {
        m_sessions.erase(id);
        return code;
    };

    // wait_for releases m_mutex during the delay so HangUp and status calls can proceed; a delay
    // of 0 returns at once, and the predicate covers spurious wakeups. The abort is checked before
    // the script's outcome, so a hang-up during the delay always reports a user disconnect.
    m_changed.wait_for(lock, std::chrono::milliseconds(script.delayMs),
                       [session] { return session->aborted; });
    if (session->aborted) {
        return finish(RasError::kUserDisconnected);
    }
    if (!scriptOk) {
        return finish(RasError::kVpnFailed);
    }
    if (script.failCode != 0) {
        return finish(script.failCode);
    }
    if (gateway.trimmed().isEmpty()) {
        return finish(RasError::kServerNotResolved);
    }

    const QByteArray name = entryName.toUtf8();
    // The link is named after the entry, so the name plus its terminator must fit IFNAMSIZ (16 on
    // Linux).
    if (name.size() >= IFNAMSIZ) {
        return finish(RasError::kVpnFailed);
    }
    // From here to the end, Dial holds m_mutex, so no HangUp can see this session in Dialling.
    const int tunFd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tunFd < 0) {
        return finish(DialErrorFor(errno));
    }
    ifreq ifr{};
    // IFF_NO_PI makes reads and writes carry bare IP packets with no packet-info prefix, which is
    // what MakeEchoReply parses.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, name.constData(),
                std::min(size_t(name.size()), size_t(IFNAMSIZ - 1)));
    if (ioctl(tunFd, TUNSETIFF, &ifr) != 0) {
        const int error = errno;
        close(tunFd);
        return finish(DialErrorFor(error));
    }
    // Stored now so CloseSession also closes it on a later failure.
    session->tunFd = tunFd;

    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Sets the address, then the netmask, then reads the flags and writes them back with up and
    // running set.
    bool configured = sock >= 0 && SetAddress(sock, ifr.ifr_name, SIOCSIFADDR, kLocalAddress) &&
                      SetAddress(sock, ifr.ifr_name, SIOCSIFNETMASK, kNetmask);
    if (configured) {
        configured = ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        configured = configured && ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
    }
    // errno is saved before close can change it; it is used only when configuration failed.
    // Otherwise EIO stands in for a failed index lookup or eventfd and maps to a VPN failure.
    const int configError = errno;
    if (sock >= 0) {
        close(sock);
    }
    session->ifIndex = int(if_nametoindex(name.constData()));
    session->stopFd = eventfd(0, EFD_CLOEXEC);
    if (!configured || session->ifIndex == 0 || session->stopFd < 0) {
        CloseSession(*session);
        return finish(DialErrorFor(configured ? EIO : configError));
    }

    // GetConnectStatus compares this with the name the index resolves to.
    session->linkName = entryName;
    session->state = Session::State::Connected;
    // -1 means never; 0 drops at the first status check.
    if (script.dropAfterSeconds >= 0) {
        session->drops = true;
        session->dropAt =
            std::chrono::steady_clock::now() + std::chrono::seconds(script.dropAfterSeconds);
    }
    // The thread holds copies of the two descriptors, not the session. It blocks in poll on both
    // and ends when stopFd is signalled or the TUN descriptor reports an error or hang-up. It
    // writes back only packets MakeEchoReply rewrote and drops all others.
    session->responder = std::thread([tunFd, stopFd = session->stopFd] {
        uint8_t packet[65536];
        pollfd fds[2] = {{tunFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        while (poll(fds, 2, -1) >= 0 || errno == EINTR) {
            if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
                return;
            }
            if ((fds[0].revents & POLLIN) == 0) {
                continue;
            }
            const ssize_t n = read(tunFd, packet, sizeof packet);
            if (n > 0 && MakeEchoReply(packet, size_t(n))) {
                (void)!write(tunFd, packet, size_t(n));
            }
        }
    });
    return 0;
}

// The eventfd is signalled and the thread joined before any descriptor is closed, so the thread
// never polls a closed or reused descriptor. A second call does nothing harmful: the descriptors
// are -1 and the thread is no longer joinable. Each caller holds m_mutex.
void SimulatedRemoteAccess::CloseSession(Session& session) {
    if (session.stopFd >= 0) {
        const uint64_t one = 1;
        (void)!write(session.stopFd, &one, sizeof one);
    }
    if (session.responder.joinable()) {
        session.responder.join();
    }
    if (session.tunFd >= 0) {
        close(session.tunFd);  // the link goes with its last descriptor
        session.tunFd = -1;
    }
    if (session.stopFd >= 0) {
        close(session.stopFd);
        session.stopFd = -1;
    }
    session.state = Session::State::Disconnected;
}

// A connected session is checked on each call and closed if its index no longer resolves, now
// names another link, or its drop time has passed. It stays in the map as Disconnected until
// HangUp removes it. An unknown handle gives kInvalidHandle.
int SimulatedRemoteAccess::GetConnectStatus(uint64_t handle, uint32_t* state) {
    std::lock_guard lock(m_mutex);
    const auto it = m_sessions.find(handle);
    if (it == m_sessions.end()) {
        return RasError::kInvalidHandle;
    }
    Session& session = *it->second;
    if (session.state == Session::State::Connected) {
        const QString name = LinkNameNow(session.ifIndex);
        const bool linkGone = name.isEmpty() || session.linkName != name;
        const bool dropped = session.drops && std::chrono::steady_clock::now() >= session.dropAt;
        if (linkGone || dropped) {
            CloseSession(session);
        }
    }
    switch (session.state) {
        case Session::State::Dialling:
            *state = kRasConnecting;
            break;
        case Session::State::Connected:
            *state = kRasConnected;
            break;
        case Session::State::Disconnected:
            *state = kRasDisconnected;
            break;
    }
    return 0;
}

// An unknown handle is ignored. A connected or already disconnected session is closed and removed.
void SimulatedRemoteAccess::HangUp(uint64_t handle) {
    std::lock_guard lock(m_mutex);
    const auto it = m_sessions.find(handle);
    if (it == m_sessions.end()) {
        return;
    }
    if (it->second->state == Session::State::Dialling) {
        // The dial owns the session until it returns; it ends early and removes it.
        it->second->aborted = true;
        m_changed.notify_all();
        return;
    }
    CloseSession(*it->second);
    m_sessions.erase(it);
}

// The link's name is set only once connected, so this is empty for an unknown handle or during the
// dial. It stays after a drop until HangUp.
QString SimulatedRemoteAccess::LinkName(uint64_t handle) {
    std::lock_guard lock(m_mutex);
    const auto it = m_sessions.find(handle);
    return it == m_sessions.end() ? QString() : it->second->linkName;
}

#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace wayhelm {

class DefaultRouteBook;

// Tells when network links go away and when the IPv4 default route changes: a netlink socket
// that receives the kernel's link and IPv4 route messages.
class LinkWatch {
public:
    LinkWatch() = default;
    ~LinkWatch();
    LinkWatch(const LinkWatch&) = delete;
    LinkWatch& operator=(const LinkWatch&) = delete;

    // Opens the socket (non-blocking); answers 0 or a Windows error number.
    uint32_t Open();
    int Fd() const { return m_fd; }

    // Reads what is queued, without waiting, and calls `gone` with the index of every link
    // deleted or set down; `defaultRouteChanged` (when given) is set when a default route of the
    // main table was added, changed or deleted. Answers false when the kernel dropped messages
    // because they were not read in time: then the links of interest must be looked at with IsUp
    // and the default route may have changed too.
    //
    // `defaults` (when given) follows every default-route message, and is forgotten when routes
    // may have gone without one: a link deleted or set down, a local IPv4 address removed, or
    // messages dropped.
    bool Read(const std::function<void(uint32_t)>& gone, bool* defaultRouteChanged = nullptr,
              DefaultRouteBook* defaults = nullptr);

    // True when the link exists and is administratively up.
    static bool IsUp(uint32_t index);

private:
    int m_fd = -1;
    std::vector<char> m_buffer = std::vector<char>(64 * 1024);
};

}  // namespace wayhelm

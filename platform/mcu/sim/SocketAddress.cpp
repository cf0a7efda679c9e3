/*
 * Turns the numeric host and port of a URL into a socket address and back into text, and opens and
 * closes the descriptors that use it.
 */
#include "platform/mcu/sim/SocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace mcu {
namespace sim {

// Host names are not looked up: IPv4 is tried first, then IPv6. If neither parses, length and
// family stay zero, and open_socket is then asked for a socket of family 0.
SocketAddress SocketAddress::from_url(const SerialUrl &url)
{
    SocketAddress a;
    sockaddr_in *v4 = reinterpret_cast<sockaddr_in *>(&a.storage);
    sockaddr_in6 *v6 = reinterpret_cast<sockaddr_in6 *>(&a.storage);
    if (inet_pton(AF_INET, url.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(url.port);
        a.length = sizeof(*v4);
    } else if (inet_pton(AF_INET6, url.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(url.port);
        a.length = sizeof(*v6);
    }
    return a;
}

std::string SocketAddress::text() const
{
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (family() == AF_INET) {
        const sockaddr_in *v4 = reinterpret_cast<const sockaddr_in *>(&storage);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof(host));
        port = ntohs(v4->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    const sockaddr_in6 *v6 = reinterpret_cast<const sockaddr_in6 *>(&storage);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof(host));
    port = ntohs(v6->sin6_port);
    // Brackets keep the colons of an IPv6 address apart from the port, as in [::1]:5000.
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

int open_socket(const SocketAddress &address, int type)
{
    return socket(address.family(), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// Resets the caller's variable to -1, so a second call does nothing.
void close_fd(int &fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

} // namespace sim
} // namespace mcu

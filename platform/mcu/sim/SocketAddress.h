// Socket addresses and descriptor helpers shared by the TCP and UDP bindings.
#pragma once

#include <sys/socket.h>

#include <string>

#include "platform/mcu/sim/SerialUrl.h"

namespace mcu {
namespace sim {

struct SocketAddress {
    sockaddr_storage storage = {};
    socklen_t length = 0;

    static SocketAddress from_url(const SerialUrl &url);
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
    int family() const { return storage.ss_family; }
    std::string text() const;
};

// A non-blocking socket of the address's family; -1 with errno on failure.
int open_socket(const SocketAddress &address, int type);
void close_fd(int &fd);

} // namespace sim
} // namespace mcu

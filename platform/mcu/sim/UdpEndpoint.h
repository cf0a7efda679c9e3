/*
 * A serial port bound to UDP: listening on a local port and answering the last sender, or
 * sending to a fixed peer. What the port sends is gathered into one datagram until the line
 * has been quiet for FLUSH_IDLE_US or DATAGRAM_MAX bytes are waiting; a received datagram is
 * fed to the port at the line rate.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/Endpoint.h"
#include "platform/mcu/sim/SocketAddress.h"

namespace mcu {
namespace sim {

class UdpEndpoint final : public Endpoint {
public:
    static constexpr uint32_t FLUSH_IDLE_US = 1000;
    static constexpr size_t DATAGRAM_MAX = 1024;

    static std::unique_ptr<Endpoint> create(const SerialUrl &url, std::string &error);
    ~UdpEndpoint() override;

    void open(EndpointListener *listener) override;
    void close() override;
    bool connected() const override;
    size_t send(const uint8_t *data, size_t n) override;
    size_t receive(uint8_t *buf, size_t n) override;
    void want_read(bool on) override;
    void want_write(bool on) override;

private:
    UdpEndpoint(int fd, const SocketAddress &peer, bool listening)
        : _fd(fd), _listening(listening), _peer(peer), _datagram(65536)
    {
    }
    void apply_events();
    bool flush();
    static void on_fd(void *arg, int fd, short revents);
    static void on_flush(void *arg);

    int _fd;
    bool _listening;
    SocketAddress _peer;  // length 0 until a listening port heard from someone
    std::vector<uint8_t> _datagram;
    size_t _datagram_pos = 0;
    size_t _datagram_len = 0;
    std::vector<uint8_t> _out;
    zk::host::Event _flush;
    bool _open = false;
    bool _want_read = false;
    bool _want_write = false;
    EndpointListener *_listener = nullptr;
};

} // namespace sim
} // namespace mcu

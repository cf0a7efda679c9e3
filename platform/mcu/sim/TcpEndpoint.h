/*
 * A serial port bound to TCP: listening (one client at a time, a new client replaces the
 * current one) or connecting (retried every second of kernel time while there is no
 * connection). The connection stays up while the port is stopped.
 */
#pragma once

#include <memory>
#include <string>

#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/Endpoint.h"
#include "platform/mcu/sim/SocketAddress.h"

namespace mcu {
namespace sim {

class TcpEndpoint final : public Endpoint {
public:
    static constexpr uint32_t RETRY_US = 1000000;
    static constexpr int SEND_BUFFER_BYTES = 16384;

    static std::unique_ptr<Endpoint> listen(const SerialUrl &url, std::string &error);
    static std::unique_ptr<Endpoint> connect(const SerialUrl &url);
    ~TcpEndpoint() override;

    void open(EndpointListener *listener) override;
    void close() override;
    bool connected() const override;
    size_t send(const uint8_t *data, size_t n) override;
    size_t receive(uint8_t *buf, size_t n) override;
    void want_read(bool on) override;
    void want_write(bool on) override;

private:
    TcpEndpoint(const SocketAddress &address, int listen_fd) : _address(address), _listen_fd(listen_fd) {}

    void start_connect();
    void adopt(int fd);
    void drop();
    void apply_events();
    void notify_soon();
    void retry_later();
    void accept_client();
    void connect_finished();
    static void on_fd(void *arg, int fd, short revents);
    static void on_retry(void *arg);
    static void on_notify(void *arg);

    SocketAddress _address;
    int _listen_fd;
    int _fd = -1;
    bool _connecting = false;
    bool _open = false;
    bool _want_read = false;
    bool _want_write = false;
    EndpointListener *_listener = nullptr;
    zk::host::Event _retry;
    zk::host::Event _notify;
};

} // namespace sim
} // namespace mcu

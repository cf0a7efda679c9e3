/*
 * Carries a port's byte stream in UDP datagrams. Outgoing bytes gather in _out and leave as one
 * datagram when the next bytes would not fit, when the line has been idle for FLUSH_IDLE_US, or at
 * close. An incoming datagram is held in _datagram and handed out in as many pieces as the reader
 * needs. The connecting side has a fixed peer, while the listening side answers whoever sent last
 * and has no peer before the first datagram.
 */
#include "platform/mcu/sim/UdpEndpoint.h"

#include <errno.h>
#include <poll.h>
#include <string.h>

#include <algorithm>

#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/Critical.h"

namespace mcu {
namespace sim {

std::unique_ptr<Endpoint> UdpEndpoint::create(const SerialUrl &url, std::string &error)
{
    SocketAddress address = SocketAddress::from_url(url);
    int fd = open_socket(address, SOCK_DGRAM);
    if (fd < 0) {
        error = "cannot open UDP socket for " + address.text() + ": " + strerror(errno);
        return nullptr;
    }
    if (url.kind == SerialUrl::Kind::UDP_CONNECT) {
        // The socket itself is not connected; the peer is only stored, and flush names it in each
        // sendto.
        return std::unique_ptr<Endpoint>(new UdpEndpoint(fd, address, false));
    }
    if (bind(fd, address.get(), address.length) != 0) {
        error = "cannot listen on UDP " + address.text() + ": " + strerror(errno);
        close_fd(fd);
        return nullptr;
    }
    return std::unique_ptr<Endpoint>(new UdpEndpoint(fd, SocketAddress(), true));
}

UdpEndpoint::~UdpEndpoint()
{
    close();
    close_fd(_fd);
}

void UdpEndpoint::open(EndpointListener *listener)
{
    Critical lock;
    _listener = listener;
    _open = true;
    zk::host::watch_fd(_fd, 0, on_fd, this);
    apply_events();
}

void UdpEndpoint::close()
{
    Critical lock;
    // The waiting bytes are sent now rather than at the idle time, since the timer is cancelled.
    cancel_pending(_flush);
    flush();
    if (_open) {
        zk::host::unwatch_fd(_fd);
    }
    _open = false;
    _listener = nullptr;
    _want_read = _want_write = false;
}

bool UdpEndpoint::connected() const
{
    return _peer.length != 0;
}

size_t UdpEndpoint::send(const uint8_t *data, size_t n)
{
    // With no peer known yet the bytes are discarded but reported as sent, so the port keeps
    // running.
    if (!connected()) {
        return n;
    }
    // If the full datagram cannot leave, nothing of the new data is taken and the caller has to
    // offer it again.
    if (_out.size() + n > DATAGRAM_MAX && !flush()) {
        return 0;
    }
    _out.insert(_out.end(), data, data + n);
    // Each send sets the time anew, so writes that follow one another closely share a datagram.
    zk::host::schedule(_flush, now_us() + FLUSH_IDLE_US, on_flush, this);
    return n;
}

// False when the socket is full: the datagram waits.
bool UdpEndpoint::flush()
{
    if (_out.empty() || !connected()) {
        _out.clear();
        return true;
    }
    ssize_t r = sendto(_fd, _out.data(), _out.size(), MSG_DONTWAIT | MSG_NOSIGNAL, _peer.get(), _peer.length);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR)) {
        return false;
    }
    // Anything else (nobody listening there) loses the datagram, as UDP does.
    _out.clear();
    return true;
}

void UdpEndpoint::on_flush(void *arg)
{
    UdpEndpoint *self = static_cast<UdpEndpoint *>(arg);
    // The socket was full and the datagram is still in _out, so another attempt is planned.
    if (!self->flush()) {
        zk::host::schedule(self->_flush, now_us() + FLUSH_IDLE_US, on_flush, self);
    }
}

size_t UdpEndpoint::receive(uint8_t *buf, size_t n)
{
    // The socket is read only when the last datagram is used up. A 100-byte datagram read with n =
    // 64 gives 64 bytes, then the remaining 36 without another recvfrom.
    if (_datagram_pos == _datagram_len) {
        SocketAddress from;
        from.length = sizeof(from.storage);
        ssize_t r = recvfrom(_fd, _datagram.data(), _datagram.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from.storage), &from.length);
        if (r <= 0) {
            return 0;
        }
        _datagram_pos = 0;
        _datagram_len = size_t(r);
        if (_listening) {
            _peer = from;
        }
    }
    size_t k = std::min(n, _datagram_len - _datagram_pos);
    memcpy(buf, _datagram.data() + _datagram_pos, k);
    _datagram_pos += k;
    return k;
}

void UdpEndpoint::want_read(bool on)
{
    if (_want_read != on) {
        _want_read = on;
        apply_events();
    }
}

void UdpEndpoint::want_write(bool on)
{
    if (_want_write != on) {
        _want_write = on;
        apply_events();
    }
}

void UdpEndpoint::apply_events()
{
    if (_open) {
        zk::host::change_fd_events(_fd, short((_want_read ? POLLIN : 0) | (_want_write ? POLLOUT : 0)));
    }
}

void UdpEndpoint::on_fd(void *arg, int fd, short revents)
{
    UdpEndpoint *self = static_cast<UdpEndpoint *>(arg);
    if ((revents & POLLERR) != 0) {
        // An ICMP error from an earlier datagram: read it to clear it.
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if ((revents & POLLIN) != 0 && self->_listener != nullptr) {
        self->_listener->endpoint_readable();
    }
    if ((revents & POLLOUT) != 0 && self->_listener != nullptr) {
        self->_listener->endpoint_writable();
    }
}

} // namespace sim
} // namespace mcu

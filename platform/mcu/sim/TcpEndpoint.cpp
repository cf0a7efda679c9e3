/*
 * Carries a port's bytes over one TCP stream, driven by kernel events on its descriptors. A
 * descriptor comes from accept_client or start_connect, and both paths end in adopt, which sets
 * its options, watches it and announces the link. A failed read or write, or an error reported by
 * poll, leads to drop, which closes it, announces the loss and, on the connecting side, plans
 * another attempt. Watches and events exist only between open and close, while an established
 * connection outlives close.
 */
#include "platform/mcu/sim/TcpEndpoint.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>

#include "platform/mcu/sim/Critical.h"

namespace mcu {
namespace sim {

std::unique_ptr<Endpoint> TcpEndpoint::listen(const SerialUrl &url, std::string &error)
{
    SocketAddress address = SocketAddress::from_url(url);
    int fd = open_socket(address, SOCK_STREAM);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(fd, address.get(), address.length) != 0 || ::listen(fd, 4) != 0) {
        // The message is built before close_fd, because closing may overwrite errno.
        error = "cannot listen on " + address.text() + ": " + strerror(errno);
        close_fd(fd);
        return nullptr;
    }
    return std::unique_ptr<Endpoint>(new TcpEndpoint(address, fd));
}

std::unique_ptr<Endpoint> TcpEndpoint::connect(const SerialUrl &url)
{
    return std::unique_ptr<Endpoint>(new TcpEndpoint(SocketAddress::from_url(url), -1));
}

TcpEndpoint::~TcpEndpoint()
{
    close();
    close_fd(_fd);
    close_fd(_listen_fd);
}

void TcpEndpoint::open(EndpointListener *listener)
{
    Critical lock;
    _listener = listener;
    _open = true;
    if (_listen_fd >= 0) {
        zk::host::watch_fd(_listen_fd, POLLIN, on_fd, this);
    }
    // A connection kept from before the last close is only watched again. With none, the
    // connecting side starts an attempt at once and the listening side waits for a client.
    if (_fd >= 0) {
        zk::host::watch_fd(_fd, 0, on_fd, this);
        apply_events();
    } else if (_listen_fd < 0) {
        start_connect();
    }
}

void TcpEndpoint::close()
{
    Critical lock;
    if (!_open) {
        return;
    }
    _open = false;
    _listener = nullptr;
    _want_read = _want_write = false;
    if (_listen_fd >= 0) {
        zk::host::unwatch_fd(_listen_fd);
    }
    if (_fd >= 0) {
        zk::host::unwatch_fd(_fd);
        // An attempt still in progress is given up, since nothing would see it finish; the next
        // open begins a new one.
        if (_connecting) {
            close_fd(_fd);
            _connecting = false;
        }
    }
    cancel_pending(_retry);
    cancel_pending(_notify);
}

bool TcpEndpoint::connected() const
{
    return _fd >= 0 && !_connecting;
}

size_t TcpEndpoint::send(const uint8_t *data, size_t n)
{
    // Without a peer the bytes count as sent and are lost, so the sender does not stall. Zero is
    // returned only when the caller should try again later.
    if (!connected()) {
        return n;
    }
    ssize_t r = ::send(_fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) {
        return size_t(r);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return 0;
    }
    drop();
    return n;
}

size_t TcpEndpoint::receive(uint8_t *buf, size_t n)
{
    if (!connected()) {
        return 0;
    }
    ssize_t r = recv(_fd, buf, n, MSG_DONTWAIT);
    if (r > 0) {
        return size_t(r);
    }
    // A result of 0 is the peer's orderly close and falls through to drop, like a real error.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return 0;
    }
    drop();
    return 0;
}

void TcpEndpoint::want_read(bool on)
{
    if (_want_read != on) {
        _want_read = on;
        apply_events();
    }
}

void TcpEndpoint::want_write(bool on)
{
    if (_want_write != on) {
        _want_write = on;
        apply_events();
    }
}

void TcpEndpoint::apply_events()
{
    // While connecting, the descriptor must keep its POLLOUT watch, which tells when the attempt
    // ends; the wanted events are applied later by adopt.
    if (_open && connected()) {
        zk::host::change_fd_events(_fd, short((_want_read ? POLLIN : 0) | (_want_write ? POLLOUT : 0)));
    }
}

void TcpEndpoint::start_connect()
{
    int fd = open_socket(_address, SOCK_STREAM);
    if (fd < 0) {
        retry_later();
        return;
    }
    if (::connect(fd, _address.get(), _address.length) == 0) {
        adopt(fd);
        return;
    }
    // For a non-blocking socket EINPROGRESS is the normal answer: the outcome comes later as
    // writability, which on_fd passes to connect_finished.
    if (errno != EINPROGRESS) {
        close_fd(fd);
        retry_later();
        return;
    }
    _fd = fd;
    _connecting = true;
    zk::host::watch_fd(_fd, POLLOUT, on_fd, this);
}

void TcpEndpoint::connect_finished()
{
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(_fd, SOL_SOCKET, SO_ERROR, &err, &len);
    // The watch with POLLOUT is removed here because adopt sets up its own, starting with no
    // events.
    zk::host::unwatch_fd(_fd);
    int fd = _fd;
    _fd = -1;
    _connecting = false;
    if (err != 0) {
        close_fd(fd);
        retry_later();
        return;
    }
    adopt(fd);
}

// A new client replaces the current one.
void TcpEndpoint::accept_client()
{
    int fd = accept4(_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (_fd >= 0) {
        zk::host::unwatch_fd(_fd);
        close_fd(_fd);
    }
    adopt(fd);
}

void TcpEndpoint::adopt(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // A small send buffer, so that a slow peer holds the line back within tens of kilobytes
    // (as a slow radio would) instead of megabytes of host buffering.
    int bytes = SEND_BUFFER_BYTES;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
    _fd = fd;
    _connecting = false;
    zk::host::watch_fd(_fd, 0, on_fd, this);
    apply_events();
    notify_soon();
}

void TcpEndpoint::drop()
{
    if (_fd < 0) {
        return;
    }
    // After close the descriptor is no longer watched. A connection lost then is not retried
    // either, as retry_later does nothing until the port is open; the next open connects again.
    if (_open) {
        zk::host::unwatch_fd(_fd);
    }
    close_fd(_fd);
    _connecting = false;
    notify_soon();
    if (_listen_fd < 0) {
        retry_later();
    }
}

// Told from an event of its own, never from inside the port's call that found it.
void TcpEndpoint::notify_soon()
{
    if (_open) {
        zk::host::schedule(_notify, now_us(), on_notify, this);
    }
}

void TcpEndpoint::retry_later()
{
    if (_open) {
        zk::host::schedule(_retry, now_us() + RETRY_US, on_retry, this);
    }
}

void TcpEndpoint::on_fd(void *arg, int fd, short revents)
{
    TcpEndpoint *self = static_cast<TcpEndpoint *>(arg);
    if (fd == self->_listen_fd) {
        self->accept_client();
        return;
    }
    // Ignores an event for a descriptor that has been replaced or dropped.
    if (fd != self->_fd) {
        return;
    }
    // Tested before the error flags, because a refused connection also raises them and must go
    // through connect_finished to be retried.
    if (self->_connecting) {
        self->connect_finished();
        return;
    }
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        self->drop();
        return;
    }
    if ((revents & POLLIN) != 0 && self->_listener != nullptr) {
        self->_listener->endpoint_readable();
    }
    if ((revents & POLLOUT) != 0 && self->_listener != nullptr) {
        self->_listener->endpoint_writable();
    }
}

void TcpEndpoint::on_retry(void *arg)
{
    TcpEndpoint *self = static_cast<TcpEndpoint *>(arg);
    // By the time this runs the port may have closed or a connection may exist; a second attempt
    // would overwrite _fd.
    if (self->_open && self->_fd < 0) {
        self->start_connect();
    }
}

void TcpEndpoint::on_notify(void *arg)
{
    TcpEndpoint *self = static_cast<TcpEndpoint *>(arg);
    if (self->_listener != nullptr) {
        self->_listener->endpoint_link_changed();
    }
}

} // namespace sim
} // namespace mcu

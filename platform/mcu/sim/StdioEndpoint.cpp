#include "platform/mcu/sim/StdioEndpoint.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/Critical.h"

namespace mcu {
namespace sim {

namespace {

constexpr int IN_FD = 0;
constexpr int OUT_FD = 1;

bool ready(int fd, short events)
{
    pollfd p = {fd, events, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
}

} // namespace

std::unique_ptr<Endpoint> StdioEndpoint::create()
{
    // A reader that goes away must end the output, not the program.
    signal(SIGPIPE, SIG_IGN);
    return std::unique_ptr<Endpoint>(new StdioEndpoint());
}

StdioEndpoint::~StdioEndpoint()
{
    close();
}

void StdioEndpoint::open(EndpointListener *listener)
{
    Critical lock;
    _listener = listener;
    _open = true;
    if (in_watched()) {
        zk::host::watch_fd(IN_FD, 0, on_fd, this);
    }
    if (!_out_closed) {
        zk::host::watch_fd(OUT_FD, 0, on_fd, this);
    }
    apply_events();
}

void StdioEndpoint::close()
{
    Critical lock;
    if (_open) {
        if (in_watched()) {
            zk::host::unwatch_fd(IN_FD);
        }
        if (!_out_closed) {
            zk::host::unwatch_fd(OUT_FD);
        }
    }
    _open = false;
    _listener = nullptr;
    _want_read = _want_write = false;
}

// Standard output stays blocking (it is shared with the shell): write only what poll says
// fits, at most one atomic pipe write.
size_t StdioEndpoint::send(const uint8_t *data, size_t n)
{
    if (_out_closed) {
        return n;
    }
    if (!ready(OUT_FD, POLLOUT)) {
        return 0;
    }
    ssize_t r = write(OUT_FD, data, std::min<size_t>(n, PIPE_BUF));
    if (r >= 0) {
        return size_t(r);
    }
    if (errno == EAGAIN || errno == EINTR) {
        return 0;
    }
    _out_closed = true;
    if (_open) {
        zk::host::unwatch_fd(OUT_FD);
    }
    return n;
}

size_t StdioEndpoint::receive(uint8_t *buf, size_t n)
{
    if (_in_closed || !ready(IN_FD, POLLIN)) {
        return 0;
    }
    ssize_t r = read(IN_FD, buf, n);
    if (r > 0) {
        return size_t(r);
    }
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
        return 0;
    }
    if (_open && in_watched()) {
        zk::host::unwatch_fd(IN_FD);
    }
    _in_closed = true;
    return 0;
}

void StdioEndpoint::want_read(bool on)
{
    if (_want_read != on) {
        _want_read = on;
        apply_events();
    }
}

void StdioEndpoint::want_write(bool on)
{
    if (_want_write != on) {
        _want_write = on;
        apply_events();
    }
}

void StdioEndpoint::apply_events()
{
    if (!_open) {
        return;
    }
    if (in_watched()) {
        zk::host::change_fd_events(IN_FD, _want_read ? POLLIN : 0);
    }
    if (!_out_closed) {
        zk::host::change_fd_events(OUT_FD, _want_write ? POLLOUT : 0);
    }
}

void StdioEndpoint::on_fd(void *arg, int fd, short revents)
{
    StdioEndpoint *self = static_cast<StdioEndpoint *>(arg);
    bool trouble = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (fd == IN_FD && trouble && !self->_want_read) {
        // The writer has gone, perhaps with bytes still to read: they and the end of input
        // are found by reading, which no longer waits; poll would only report this again.
        self->_in_hung_up = true;
        zk::host::unwatch_fd(IN_FD);
        return;
    }
    if (fd == OUT_FD && trouble && !self->_out_closed) {
        self->_out_closed = true;
        zk::host::unwatch_fd(OUT_FD);
    }
    if (self->_listener == nullptr) {
        return;
    }
    if (fd == IN_FD && self->_want_read) {
        self->_listener->endpoint_readable();
    } else if (fd == OUT_FD && self->_want_write) {
        self->_listener->endpoint_writable();
    }
}

} // namespace sim
} // namespace mcu

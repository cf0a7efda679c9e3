/*
 * Host descriptors watched by the idle step. Their handlers run in interrupt context.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "platform/kernel/host/kernel_private.h"

namespace zk {
namespace impl {

namespace {

FdWatch *find(int fd)
{
    for (size_t i = 0; i < g.fd_count; i++) {
        if (g.fds[i].fd == fd)
            return &g.fds[i];
    }
    return nullptr;
}

} // namespace

// A negative timeout waits without limit. Returns true only if at least one handler ran; timeout,
// interrupted wait and failed allocation all give false.
bool poll_fds(int64_t timeout_ns)
{
    g.last_poll_host_ns = host_monotonic_ns();
    size_t n = g.fd_count;
    if (n > g.pollfd_capacity) {
        // The result goes to a temporary so that the old array is still owned if growing fails.
        void *p = realloc(g.pollfds, n * sizeof(pollfd));
        if (p == nullptr)
            return false;
        g.pollfds = static_cast<pollfd *>(p);
        g.pollfd_capacity = n;
    }
    for (size_t i = 0; i < n; i++) {
        g.pollfds[i].fd = g.fds[i].fd;
        g.pollfds[i].events = g.fds[i].events;
        g.pollfds[i].revents = 0;
    }
    timespec ts;
    timespec *tsp = nullptr;
    if (timeout_ns >= 0) {
        // Splits the timeout: 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
        ts.tv_sec = time_t(timeout_ns / 1000000000);
        ts.tv_nsec = long(timeout_ns % 1000000000);
        tsp = &ts;
    }
    int r = ppoll(n ? g.pollfds : nullptr, nfds_t(n), tsp, nullptr);
    update_realtime_clock();
    if (r <= 0)
        return false;
    bool ran = false;
    g.in_isr = true;
    // Handlers may watch or unwatch descriptors; the poll array stays as it was.
    for (size_t i = 0; i < n && !g.stop_requested; i++) {
        if (g.pollfds[i].revents == 0)
            continue;
        // Looked up by descriptor, not by index i, because an earlier handler may have removed an
        // entry and shifted the rest. A descriptor unwatched meanwhile is skipped.
        FdWatch *w = find(g.pollfds[i].fd);
        if (w == nullptr)
            continue;
        // Copied because the handler may itself watch or unwatch, which can move the table under
        // w.
        FdWatch copy = *w;
        copy.handler(copy.arg, copy.fd, g.pollfds[i].revents);
        ran = true;
    }
    g.in_isr = false;
    recompute_attention();
    return ran;
}

} // namespace impl

namespace host {

using namespace impl;

bool watch_fd(int fd, short events, FdHandler handler, void *arg)
{
    // One watch per descriptor, which keeps lookup by number unambiguous.
    if (fd < 0 || handler == nullptr || find(fd) != nullptr)
        return false;
    if (g.fd_count == g.fd_capacity) {
        size_t cap = g.fd_capacity ? g.fd_capacity * 2 : 16;
        void *p = realloc(g.fds, cap * sizeof(FdWatch));
        if (p == nullptr)
            return false;
        g.fds = static_cast<FdWatch *>(p);
        g.fd_capacity = cap;
    }
    g.fds[g.fd_count++] = FdWatch{fd, events, handler, arg};
    return true;
}

void change_fd_events(int fd, short events)
{
    // Polling works on a copy of the events, so a change made by a handler counts from the next
    // poll. Unknown descriptors are ignored.
    if (FdWatch *w = find(fd))
        w->events = events;
}

void unwatch_fd(int fd)
{
    FdWatch *w = find(fd);
    if (w == nullptr)
        return;
    size_t i = size_t(w - g.fds);
    // Closes the gap and keeps the order: removing index 1 of 5 moves 3 entries, removing the last
    // moves none. Pointers to later entries no longer match afterwards.
    memmove(&g.fds[i], &g.fds[i + 1], (g.fd_count - i - 1) * sizeof(FdWatch));
    g.fd_count--;
}

} // namespace host
} // namespace zk

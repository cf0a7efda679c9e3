// Masks the kernel's interrupts for a scope, from a thread or a handler. Outside a kernel run
// (set-up between runs) there is nothing to mask.
#pragma once

#include "platform/kernel/host/host_kernel.h"

namespace mcu {
namespace sim {

class Critical {
public:
    Critical() : _locked(zk::host::running())
    {
        if (_locked) {
            _status = zk::sys_get_status_and_lock();
        }
    }
    ~Critical()
    {
        if (_locked) {
            zk::sys_restore_status(_status);
        }
    }
    Critical(const Critical &) = delete;
    Critical &operator=(const Critical &) = delete;

private:
    bool _locked;
    zk::syssts_t _status = 0;
};

// Kernel time, also between runs.
inline uint64_t now_us()
{
    return zk::host::running() ? zk::now_us64() : 0;
}

inline void cancel_pending(zk::host::Event &e)
{
    if (e.pending) {
        zk::host::cancel(e);
    }
}

} // namespace sim
} // namespace mcu

// The independent watchdog, simulated: one kernel event at the last pat plus the timeout.
#include "platform/mcu/chip.h"
#include "platform/mcu/sim/Critical.h"
#include "platform/mcu/sim/chip_internal.h"
#include "platform/mcu/watchdog.h"

namespace mcu {
namespace sim {

namespace {

struct Watchdog {
    bool running = false;
    uint32_t timeout_us = 0;
    uint64_t last_pat_us = 0;
    zk::host::Event event;
};

Watchdog &watchdog_state()
{
    static Watchdog w;
    return w;
}

// A pat only records the time; the event moves on when it finds a later pat.
void on_expiry(void *)
{
    Watchdog &w = watchdog_state();
    if (!w.running) {
        return;
    }
    uint64_t deadline = w.last_pat_us + w.timeout_us;
    if (zk::now_us64() < deadline) {
        zk::host::schedule(w.event, deadline, on_expiry, nullptr);
        return;
    }
    w.running = false;
    chip_reset(chip::RESET_FLAG_WATCHDOG);
}

} // namespace

void watchdog_power_up()
{
    Watchdog &w = watchdog_state();
    cancel_pending(w.event);
    w.running = false;
}

} // namespace sim

namespace watchdog {

void start(uint8_t prescaler_code, uint16_t reload)
{
    sim::Critical lock;
    sim::Watchdog &w = sim::watchdog_state();
    w.timeout_us = timeout_us(prescaler_code, reload);
    w.last_pat_us = sim::now_us();
    w.running = true;
    zk::host::schedule(w.event, w.last_pat_us + w.timeout_us, sim::on_expiry, nullptr);
}

void pat()
{
    sim::Watchdog &w = sim::watchdog_state();
    if (w.running) {
        w.last_pat_us = sim::now_us();
    }
}

bool is_running()
{
    return sim::watchdog_state().running;
}

} // namespace watchdog
} // namespace mcu

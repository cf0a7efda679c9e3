/*
 * Runs the test HAL on the kernel's clock and threads, and gathers status texts in one vector that
 * status_texts() hands out by reference. set_main_thread() has to run on the thread that is to
 * count as main, since in_main_thread() compares against the thread stored there.
 */
#include "tests/gps/support/board_hal.h"

#include "platform/kernel/kernel.h"
#include "tests/hal/support/board_functions.h"

namespace {

std::vector<std::string> g_texts;
zk::Thread *g_main_thread;

bool in_main_thread()
{
    return zk::self() == g_main_thread;
}

class KernelScheduler : public test_hal::StubScheduler {
public:
    // The cast keeps the low 32 bits, so one call can sleep at most 4294967295 µs, about 71
    // minutes.
    void advance_us(uint64_t us) override { zk::sleep_us(uint32_t(us)); }
    bool in_main_thread() const override { return ::in_main_thread(); }
};

Empty::UARTDriver g_console;
KernelScheduler g_scheduler;
test_hal::StubUtil g_util;
test_hal::DoubleHAL g_hal([] {
    test_hal::Devices d;
    d.console = &g_console;
    d.scheduler = &g_scheduler;
    d.util = &g_util;
    return d;
}());

void record_text(const char *text)
{
    g_texts.push_back(text);
}

} // namespace

const ZV_HAL::HAL &hal = g_hal;

// The board's serial driver brings the kernel's locks.
const test_hal::BoardHooks test_hal::board_hooks = {
    zk::now_us64, in_main_thread, nullptr, record_text, nullptr};

namespace gps_test {

std::vector<std::string> &status_texts()
{
    return g_texts;
}

void set_main_thread()
{
    g_main_thread = zk::self();
}

} // namespace gps_test

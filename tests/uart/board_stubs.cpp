// The board services the serial driver reaches, in their simplest form.
#include <stdio.h>
#include <stdlib.h>

#include "core/hal/ZV_HAL.h"
#include "platform/kernel/kernel.h"

namespace {

// The driver pointers are all null, so code under test may use the global hal object but not reach
// a device through it.
class StubHAL : public ZV_HAL::HAL {
public:
    StubHAL()
        : HAL(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr)
    {
    }
    void run(int, char *const[], Callbacks *) const override {}
};

StubHAL stub_hal;

} // namespace

const ZV_HAL::HAL &hal = stub_hal;

void ZV_HAL::panic(const char *errormsg, ...)
{
    va_list ap;
    va_start(ap, errormsg);
    vfprintf(stderr, errormsg, ap);
    va_end(ap);
    abort();
}

uint64_t ZV_HAL::micros64()
{
    // Time comes from the kernel clock, so in lock-step mode it moves with the simulation and not
    // with the host's clock.
    return zk::now_us64();
}

uint32_t ZV_HAL::millis()
{
    return uint32_t(zk::now_us64() / 1000);
}

#include "tests/notify/notify_test_hal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <new>

#include "core/hal/ZV_HAL.h"

namespace {

struct State {
    uint64_t now_us = 0;
    std::map<uint8_t, std::vector<std::pair<uint32_t, uint8_t>>> writes;
    std::map<uint8_t, uint8_t> modes;
    std::map<uint8_t, uint8_t> levels;
};

State &st()
{
    static State s;
    return s;
}

class TestGPIO : public ZV_HAL::GPIO {
public:
    void init() override {}
    void pinMode(uint8_t pin, uint8_t output) override { st().modes[pin] = output; }
    uint8_t read(uint8_t pin) override { return st().levels[pin]; }
    void write(uint8_t pin, uint8_t value) override
    {
        st().levels[pin] = value;
        st().writes[pin].push_back({notify_test::now_ms(), value});
    }
    void toggle(uint8_t pin) override { write(pin, !st().levels[pin]); }
    bool valid_pin(uint8_t) const override { return true; }
    bool pin_to_servo_channel(uint8_t, uint8_t &) const override { return false; }
    bool get_mode(uint8_t, uint32_t &) override { return false; }
    void set_mode(uint8_t, uint32_t) override {}
    ZV_HAL::DigitalSource *channel(uint16_t) override { return nullptr; }
    bool attach_interrupt(uint8_t, irq_handler_fn_t, INTERRUPT_TRIGGER_TYPE) override { return false; }
    bool attach_interrupt(uint8_t, ZV_HAL::Proc, INTERRUPT_TRIGGER_TYPE) override { return false; }
    bool wait_pin(uint8_t, INTERRUPT_TRIGGER_TYPE, uint32_t) override { return false; }
    bool usb_connected(void) override { return false; }
    void timer_tick(void) override {}
    bool arming_checks(size_t, char *) const override { return true; }
};

// The tests run on one thread: a lock is always free.
class TestSemaphore : public ZV_HAL::Semaphore {
public:
    bool take(uint32_t) override { return true; }
    bool take_nonblocking() override { return true; }
    bool give() override { return true; }
};

class TestBinarySemaphore : public ZV_HAL::BinarySemaphore {
public:
    explicit TestBinarySemaphore(bool initial) : _free(initial) {}
    bool wait(uint32_t) override
    {
        const bool was = _free;
        _free = false;
        return was;
    }
    bool wait_blocking() override { return wait(0); }
    void signal() override { _free = true; }
    void signal_ISR() override { _free = true; }

private:
    bool _free;
};

class TestHAL : public ZV_HAL::HAL {
public:
    explicit TestHAL(ZV_HAL::GPIO *gpio)
        : HAL(nullptr, nullptr, nullptr, nullptr, nullptr, gpio, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr)
    {
    }
    void run(int, char *const[], Callbacks *) const override {}
};

TestGPIO g_gpio;
TestHAL g_hal(&g_gpio);

} // namespace

const ZV_HAL::HAL &hal = g_hal;

namespace notify_test {

void reset()
{
    st() = State();
}

uint32_t now_ms()
{
    return uint32_t(st().now_us / 1000U);
}

void advance_ms(uint32_t ms)
{
    st().now_us += uint64_t(ms) * 1000U;
}

std::vector<std::pair<uint32_t, uint8_t>> &pin_writes(uint8_t pin)
{
    return st().writes[pin];
}

uint8_t pin_mode(uint8_t pin)
{
    auto it = st().modes.find(pin);
    return it == st().modes.end() ? 0xFF : it->second;
}

bool set_param(void *object, const ZV_Param::GroupInfo *table, const char *name, float value)
{
    for (uint8_t i = 0; table[i].type != ZV_PARAM_NONE; i++) {
        if (strcmp(name, table[i].name) == 0) {
            uint8_t *base = static_cast<uint8_t *>(object) + table[i].offset;
            reinterpret_cast<ZV_Param *>(base)->set_float(value, zv_var_type(table[i].type));
            return true;
        }
    }
    return false;
}

} // namespace notify_test

namespace ZV_HAL {

void panic(const char *errormsg, ...)
{
    va_list ap;
    va_start(ap, errormsg);
    vfprintf(stderr, errormsg, ap);
    va_end(ap);
    fprintf(stderr, "\n");
    abort();
}

uint64_t micros64()
{
    return st().now_us;
}
uint64_t millis64()
{
    return st().now_us / 1000U;
}
uint32_t micros()
{
    return uint32_t(st().now_us);
}
uint32_t millis()
{
    return notify_test::now_ms();
}
uint16_t micros16()
{
    return uint16_t(st().now_us);
}
uint16_t millis16()
{
    return uint16_t(millis());
}
bool in_main_thread()
{
    return true;
}

void set_persistent_sem_line(uint16_t) {}

Semaphore *construct_semaphore(void *storage, size_t)
{
    static_assert(sizeof(TestSemaphore) <= SEMAPHORE_STORAGE_BYTES, "fits");
    return new (storage) TestSemaphore();
}

BinarySemaphore *construct_binary_semaphore(void *storage, size_t, bool initial_state)
{
    static_assert(sizeof(TestBinarySemaphore) <= SEMAPHORE_STORAGE_BYTES, "fits");
    return new (storage) TestBinarySemaphore(initial_state);
}

} // namespace ZV_HAL

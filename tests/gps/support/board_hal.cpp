#include "tests/gps/support/board_hal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "core/hal/ZV_HAL.h"
#include "platform/kernel/kernel.h"

namespace {

std::vector<std::string> g_texts;
zk::Thread *g_main_thread;

class KernelUtil : public ZV_HAL::Util {
public:
    bool was_watchdog_reset() const override { return false; }
    const char *get_custom_defaults_file() const override { return nullptr; }
    bool run_debug_shell(ZV_HAL::BetterStream *) override { return false; }
    enum safety_state safety_switch_state(void) override { return SAFETY_NONE; }
    void set_hw_rtc(uint64_t) override {}
    uint64_t get_hw_rtc() const override { return 0; }
    enum FlashBootloader flash_bootloader() override { return FLASH_BOOTLOADER_NOT_AVAILABLE; }
    bool get_system_id(char buf[50]) override { return false; }
    bool get_system_id_unformatted(uint8_t buf[], uint8_t &len) override { return false; }
    bool toneAlarm_init(uint8_t) override { return false; }
    void toneAlarm_set_buzzer_tone(float, float, uint32_t) override {}
    void *malloc_type(size_t size, Memory_Type) override { return calloc(1, size); }
    void free_type(void *ptr, size_t, Memory_Type) override { free(ptr); }
    void *allocate_heap_memory(size_t) override { return nullptr; }
    void *heap_realloc(void *, void *, size_t, size_t) override { return nullptr; }
    void *std_realloc(void *ptr, size_t new_size) override { return realloc(ptr, new_size); }
    uint32_t available_memory(void) override { return 0; }
    void thread_info(ExpandingString &) override {}
    void dma_info(ExpandingString &) override {}
    void mem_info(ExpandingString &) override {}
    void uart_info(ExpandingString &) override {}
    void timer_info(ExpandingString &) override {}
    bool get_random_vals(uint8_t *, size_t) override { return false; }
    bool get_true_random_vals(uint8_t *, size_t, uint32_t) override { return false; }
    void log_stack_info(void) override {}
};

class KernelScheduler : public ZV_HAL::Scheduler {
public:
    void init() override {}
    void delay(uint16_t ms) override { zk::sleep_us(uint32_t(ms) * 1000U); }
    void delay_microseconds(uint16_t us) override { zk::sleep_us(us); }
    void delay_microseconds_boost(uint16_t us) override { zk::sleep_us(us); }
    void expect_delay_ms(uint32_t) override {}
    bool in_expected_delay(void) const override { return false; }
    void boost_end(void) override {}
    void register_timer_process(ZV_HAL::MemberProc) override {}
    void register_io_process(ZV_HAL::MemberProc) override {}
    void register_timer_failsafe(ZV_HAL::Proc, uint32_t) override {}
    void set_system_initialized() override {}
    bool is_system_initialized() override { return true; }
    void reboot(bool) override {}
    bool in_main_thread() const override { return zk::self() == g_main_thread; }
    void *disable_interrupts_save(void) override { return nullptr; }
    void restore_interrupts(void *) override {}
    bool thread_create(ZV_HAL::MemberProc, const char *, uint32_t, priority_base, int8_t) override { return false; }
};

class KernelHAL : public ZV_HAL::HAL {
public:
    KernelHAL(ZV_HAL::UARTDriver *console, ZV_HAL::Scheduler *scheduler, ZV_HAL::Util *util)
        : HAL(nullptr, nullptr, nullptr, nullptr, console, nullptr, nullptr, nullptr, scheduler, util, nullptr,
              nullptr, nullptr, console, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr)
    {
    }
    void run(int, char *const[], Callbacks *) const override {}
};

Empty::UARTDriver g_console;
KernelScheduler g_scheduler;
KernelUtil g_util;
KernelHAL g_hal(&g_console, &g_scheduler, &g_util);

} // namespace

const ZV_HAL::HAL &hal = g_hal;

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

namespace ZV_HAL {

void init() {}

void panic(const char *errormsg, ...)
{
    va_list ap;
    va_start(ap, errormsg);
    vfprintf(stderr, errormsg, ap);
    va_end(ap);
    abort();
}

uint64_t micros64()
{
    return zk::now_us64();
}
uint64_t millis64()
{
    return zk::now_us64() / 1000U;
}
uint32_t micros()
{
    return uint32_t(zk::now_us64());
}
uint32_t millis()
{
    return uint32_t(zk::now_us64() / 1000U);
}
uint16_t micros16()
{
    return uint16_t(micros());
}
uint16_t millis16()
{
    return uint16_t(millis());
}

bool in_main_thread()
{
    return zk::self() == g_main_thread;
}

void set_persistent_sem_line(uint16_t) {}

void send_status_text(uint8_t, const char *fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    g_texts.push_back(buf);
}

} // namespace ZV_HAL

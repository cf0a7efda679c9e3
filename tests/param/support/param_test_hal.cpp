#include "tests/param/support/param_test_hal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#include "core/param/ZV_Param.h"

namespace {

std::string g_console;
std::vector<ZV_HAL::MemberProc> g_io;
std::atomic<uint64_t> g_delayed_us{0};
bool g_initialized = false;
std::thread::id g_main_thread = std::this_thread::get_id();
std::vector<param_test::Sent> g_sent;

// A real recursive mutex: the queue and the writer's thread mark depend on it.
class TestSemaphore : public ZV_HAL::Semaphore {
public:
    bool take(uint32_t timeout_ms) override
    {
        _m.lock();
        return true;
    }
    bool take_nonblocking() override { return _m.try_lock(); }
    bool give() override
    {
        _m.unlock();
        return true;
    }

private:
    std::recursive_mutex _m;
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

class CaptureUART : public Empty::UARTDriver {
public:
    uint32_t txspace() override { return 1024; }

protected:
    size_t _write(const uint8_t *buffer, size_t size) override
    {
        g_console.append(reinterpret_cast<const char *>(buffer), size);
        return size;
    }
};

class TestScheduler : public ZV_HAL::Scheduler {
public:
    void init() override {}
    void delay(uint16_t ms) override { delay_microseconds(uint16_t(ms > 65 ? 65000 : ms * 1000)); }
    void delay_microseconds(uint16_t us) override
    {
        g_delayed_us += us;
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
    void delay_microseconds_boost(uint16_t us) override { delay_microseconds(us); }
    void expect_delay_ms(uint32_t ms) override {}
    bool in_expected_delay(void) const override { return false; }
    void boost_end(void) override {}
    void register_timer_process(ZV_HAL::MemberProc) override {}
    void register_io_process(ZV_HAL::MemberProc proc) override { g_io.push_back(proc); }
    void register_timer_failsafe(ZV_HAL::Proc, uint32_t period_us) override {}
    void set_system_initialized() override { g_initialized = true; }
    bool is_system_initialized() override { return g_initialized; }
    void reboot(bool hold_in_bootloader) override {}
    bool in_main_thread() const override { return std::this_thread::get_id() == g_main_thread; }
    void *disable_interrupts_save(void) override { return nullptr; }
    void restore_interrupts(void *state) override {}
    bool thread_create(ZV_HAL::MemberProc, const char *, uint32_t, priority_base, int8_t) override { return false; }
};

class TestUtil : public ZV_HAL::Util {
public:
    bool was_watchdog_reset() const override { return false; }
    const char *get_custom_defaults_file() const override { return nullptr; }
    bool run_debug_shell(ZV_HAL::BetterStream *stream) override { return false; }
    enum safety_state safety_switch_state(void) override { return SAFETY_NONE; }
    void set_hw_rtc(uint64_t time_utc_usec) override {}
    uint64_t get_hw_rtc() const override { return 0; }
    enum FlashBootloader flash_bootloader() override { return FLASH_BOOTLOADER_NOT_AVAILABLE; }
    bool get_system_id(char buf[50]) override { return false; }
    bool get_system_id_unformatted(uint8_t buf[], uint8_t &len) override { return false; }
    bool toneAlarm_init(uint8_t types) override { return false; }
    void toneAlarm_set_buzzer_tone(float frequency, float volume, uint32_t duration_ms) override {}
    void *malloc_type(size_t size, Memory_Type mem_type) override { return calloc(1, size); }
    void free_type(void *ptr, size_t size, Memory_Type mem_type) override { free(ptr); }
    void *allocate_heap_memory(size_t size) override { return nullptr; }
    void *heap_realloc(void *heap, void *ptr, size_t old_size, size_t new_size) override { return nullptr; }
    void *std_realloc(void *ptr, size_t new_size) override { return realloc(ptr, new_size); }
    uint32_t available_memory(void) override { return 0; }
    void thread_info(ExpandingString &str) override {}
    void dma_info(ExpandingString &str) override {}
    void mem_info(ExpandingString &str) override {}
    void uart_info(ExpandingString &str) override {}
    void timer_info(ExpandingString &str) override {}
    bool get_random_vals(uint8_t *data, size_t size) override { return false; }
    bool get_true_random_vals(uint8_t *data, size_t size, uint32_t timeout_us) override { return false; }
    void log_stack_info(void) override {}
};

// RAM only, for tests that do not look at flash.
class RamStorage : public ZV_HAL::Storage {
public:
    void init() override {}
    void read_block(void *dst, uint16_t src, size_t n) override
    {
        if (n <= sizeof(_image) && src <= sizeof(_image) - n) {
            memcpy(dst, &_image[src], n);
        }
    }
    void write_block(uint16_t dst, const void *src, size_t n) override
    {
        if (n <= sizeof(_image) && dst <= sizeof(_image) - n) {
            memcpy(&_image[dst], src, n);
        }
    }
    void _timer_tick(void) override {}
    bool healthy(void) override { return true; }
    bool get_storage_ptr(void *&ptr, size_t &size) override
    {
        ptr = _image;
        size = sizeof(_image);
        return true;
    }
    uint8_t _image[HAL_STORAGE_SIZE] = {};
};

class BoardStorage : public ZV_HAL::Storage {
public:
    void init() override {}
    bool erase() override { return board != nullptr ? board->image->erase() : ram.erase(); }
    void read_block(void *dst, uint16_t src, size_t n) override
    {
        if (board != nullptr) {
            board->image->read_block(dst, src, n);
        } else {
            ram.read_block(dst, src, n);
        }
    }
    void write_block(uint16_t dst, const void *src, size_t n) override
    {
        if (board != nullptr) {
            board->image->write_block(dst, src, n);
        } else {
            ram.write_block(dst, src, n);
        }
    }
    void _timer_tick(void) override
    {
        if (board != nullptr) {
            board->image->write_pending();
        }
    }
    bool healthy(void) override { return board == nullptr || !board->image->pending(); }
    bool get_storage_ptr(void *&ptr, size_t &size) override { return ram.get_storage_ptr(ptr, size); }

    param_test::Board *board = nullptr;
    RamStorage ram;
};

class TestHAL : public ZV_HAL::HAL {
public:
    TestHAL(ZV_HAL::UARTDriver *console, ZV_HAL::Storage *storage, ZV_HAL::Scheduler *scheduler, ZV_HAL::Util *util)
        : HAL(nullptr, nullptr, nullptr, storage, console, nullptr, nullptr, nullptr, scheduler, util, nullptr, nullptr,
              nullptr, console, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
    {
    }
    void run(int argc, char *const argv[], Callbacks *callbacks) const override {}
};

CaptureUART g_uart;
BoardStorage g_storage;
TestScheduler g_scheduler;
TestUtil g_util;
TestHAL g_hal(&g_uart, &g_storage, &g_scheduler, &g_util);

void record_sent(const char *name, zv_var_type type, float value)
{
    g_sent.push_back(param_test::Sent{name, type, value});
}

struct InstallSender {
    InstallSender() { ZV_Param::set_send_handler(record_sent); }
} g_install_sender;

} // namespace

const ZV_HAL::HAL &hal = g_hal;

namespace param_test {

Board::Board() : image(nullptr)
{
    restart();
}

bool Board::restart()
{
    image.reset();
    image.reset(new ZV_FlashImage(flash.sector_size, flash.write_cb(), flash.read_cb(), flash.erase_cb(),
                                  flash.erase_ok_cb()));
    return image->init();
}

void Board::drain()
{
    for (int i = 0; i < 100000 && image->pending(); i++) {
        image->write_pending();
    }
}

void use_board(Board *board)
{
    g_storage.board = board;
}

std::string &console()
{
    return g_console;
}

void set_soft_armed(bool armed)
{
    g_util.set_soft_armed(armed);
}

void set_system_initialized(bool initialized)
{
    g_initialized = initialized;
}

void run_io()
{
    const std::vector<ZV_HAL::MemberProc> procs = g_io;
    for (const ZV_HAL::MemberProc &p : procs) {
        p();
    }
}

size_t io_process_count()
{
    return g_io.size();
}

void clear_io()
{
    g_io.clear();
}

uint64_t delayed_us()
{
    return g_delayed_us;
}

std::vector<Sent> &sent()
{
    return g_sent;
}

void clear_sent()
{
    g_sent.clear();
}

} // namespace param_test

namespace ZV_HAL {

Semaphore *construct_semaphore(void *storage, size_t size)
{
    static_assert(sizeof(TestSemaphore) <= SEMAPHORE_STORAGE_BYTES, "fits");
    return new (storage) TestSemaphore();
}

BinarySemaphore *construct_binary_semaphore(void *storage, size_t size, bool initial_state)
{
    static_assert(sizeof(TestBinarySemaphore) <= SEMAPHORE_STORAGE_BYTES, "fits");
    return new (storage) TestBinarySemaphore(initial_state);
}

void init() {}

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
    return g_delayed_us;
}
uint64_t millis64()
{
    return g_delayed_us / 1000U;
}
uint32_t micros()
{
    return uint32_t(g_delayed_us);
}
uint32_t millis()
{
    return uint32_t(g_delayed_us / 1000U);
}
uint16_t micros16()
{
    return uint16_t(g_delayed_us);
}
uint16_t millis16()
{
    return uint16_t(millis());
}

bool in_main_thread()
{
    return g_scheduler.in_main_thread();
}

void set_persistent_sem_line(uint16_t line) {}

void send_status_text(uint8_t severity, const char *fmt, ...) {}

} // namespace ZV_HAL

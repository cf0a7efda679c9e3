/*
 * Builds the HAL double for the parameter tests from file-level objects that the param_test
 * functions steer. Storage calls go to the selected Board's flash image, or to a RAM image when
 * none is selected. Time is the sum of the requested delays, and IO callbacks are only stored
 * until run_io() calls them. These globals persist between tests, so the fixture or the test has
 * to reset them.
 */
#include "tests/param/support/param_test_hal.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/param/ZV_Param.h"
#include "tests/hal/support/board_functions.h"
#include "tests/hal/support/board_locks.h"

namespace {

std::string g_console;
std::vector<ZV_HAL::MemberProc> g_io;
std::atomic<uint64_t> g_delayed_us{0};
bool g_initialized = false;
// The thread that runs static initialisation counts as the main thread.
std::thread::id g_main_thread = std::this_thread::get_id();
std::vector<param_test::Sent> g_sent;

class TestScheduler : public test_hal::StubScheduler {
public:
    void advance_us(uint64_t us) override
    {
        // The test clock moves by exactly us, while the real sleep gives other threads time to
        // run.
        g_delayed_us += us;
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
    // The argument is a 16-bit count of microseconds: 100 ms would wrap from 100000 to 34464, so
    // delays above 65 ms become 65000.
    void delay(uint16_t ms) override { delay_microseconds(uint16_t(ms > 65 ? 65000 : ms * 1000)); }
    void register_io_process(ZV_HAL::MemberProc proc) override { g_io.push_back(proc); }
    void set_system_initialized() override { g_initialized = true; }
    bool is_system_initialized() override { return g_initialized; }
    bool in_main_thread() const override { return std::this_thread::get_id() == g_main_thread; }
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
    // A board is healthy only once no line waits to be written; the RAM image has no such queue.
    bool healthy(void) override { return board == nullptr || !board->image->pending(); }
    bool get_storage_ptr(void *&ptr, size_t &size) override { return ram.get_storage_ptr(ptr, size); }

    param_test::Board *board = nullptr;
    // RAM only, for tests that do not look at flash.
    test_hal::RamStorage ram;
};

test_hal::TextUART g_uart(g_console, 1024);
BoardStorage g_storage;
TestScheduler g_scheduler;
test_hal::StubUtil g_util;
// Defined after the devices it points to, because objects in one file are constructed in order of
// definition.
test_hal::DoubleHAL g_hal([] {
    test_hal::Devices d;
    d.storage = &g_storage;
    d.console = &g_uart;
    d.scheduler = &g_scheduler;
    d.util = &g_util;
    return d;
}());

uint64_t now_us()
{
    return g_delayed_us;
}

bool in_main_thread()
{
    return g_scheduler.in_main_thread();
}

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
    // The init result is dropped here; a test that needs it calls restart() itself.
    restart();
}

bool Board::restart()
{
    // Destroys the old image first, so two images never work on the same flash at once.
    image.reset();
    image.reset(new ZV_FlashImage(flash.sector_size, flash.write_cb(), flash.read_cb(), flash.erase_cb(),
                                  flash.erase_ok_cb()));
    return image->init();
}

void Board::drain()
{
    // The cap ends the loop when writes keep failing, as after a power cut; the image then still
    // reports pending lines.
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
    // Iterates over a copy, because a callback that registers another could invalidate the
    // iterators. The new one waits for the next call.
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

const test_hal::BoardHooks test_hal::board_hooks = {
    now_us, in_main_thread, test_hal::construct_lock<test_hal::RecursiveLock>, nullptr, nullptr};

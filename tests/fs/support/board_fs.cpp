#include "tests/fs/support/board_fs.h"

namespace fs_test {

namespace {

void call_function(void *arg)
{
    (*static_cast<std::function<void()> *>(arg))();
}

} // namespace

void run(std::function<void()> body)
{
    std::function<void()> main = [&] {
        set_main_thread_to_self();
        body();
        zk::host::stop(0);
    };
    zk::host::Config config;
    config.mode = zk::host::Mode::LOCKSTEP;
    zk::host::run(config, call_function, &main, 64 * 1024, ChibiOS::PRIO_MAIN);
}

zk::Thread *spawn(const char *name, std::function<void()> &fn, zk::prio_t prio)
{
    return zk::thread_create(name, 32 * 1024, prio, call_function, &fn);
}

uint64_t now_us()
{
    return zk::now_us64();
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        n++;
    }
    return n;
}

void CardFixture::SetUp()
{
    std::string error;
    ASSERT_TRUE(mcu::sim::init("", error)) << error;
    ChibiOS::Shared_DMA::init();
    hal.util->set_soft_armed(false);
    ZV_HAL::HAL &h = ZV_HAL::get_HAL_mutable();
    _saved_spi = h.spi;
    _saved_console = h.console;
    h.spi = &spi;
    h.console = &console;
    ASSERT_TRUE(card.open("", _card_size, error)) << error;
    ASSERT_TRUE(zavik::chips::attach_board_spi(card, "sdcard"));
}

void CardFixture::TearDown()
{
    sdcard_stop();
    card.detach();
    ZV_HAL::HAL &h = ZV_HAL::get_HAL_mutable();
    h.spi = _saved_spi;
    h.console = _saved_console;
}

} // namespace fs_test

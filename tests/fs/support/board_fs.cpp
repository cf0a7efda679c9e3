/*
 * Sets up and takes down the simulated board around a test and runs test bodies on its main
 * thread. The fixture swaps its own bus and console into the shared hardware record, so the old
 * pointers must go back before the fixture is destroyed.
 */
#include "tests/fs/support/board_fs.h"

#include "tests/board/support/main_thread.h"

namespace fs_test {

void run(std::function<void()> body)
{
    board_main::run(body, 64 * 1024);
}

zk::Thread *spawn(const char *name, std::function<void()> &fn, zk::prio_t prio)
{
    return board_main::spawn(name, fn, prio, 32 * 1024);
}

uint64_t now_us()
{
    return zk::now_us64();
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // The search resumes behind the whole match, so overlapping hits count once: "aaa" holds "aa"
    // one time.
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
    // The driver stops first, while its card and bus are still in place.
    sdcard_stop();
    card.detach();
    ZV_HAL::HAL &h = ZV_HAL::get_HAL_mutable();
    h.spi = _saved_spi;
    h.console = _saved_console;
}

} // namespace fs_test

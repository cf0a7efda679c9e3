/*
 * Gives the rest of the firmware its board services: clock and identity, random bytes, the tone
 * alarm, boot-loader replacement, typed allocation, text reports and formatted output. Text goes
 * to the console port once that has begun, and before then straight to the USB queue. Tones share
 * one state block that is turned into timer settings and, while disarmed, may be repeated as ESC
 * beeps. A boot-loader update runs in a fixed order: check the image, pad it, compare it with
 * flash, and only then erase and write.
 */
#include "platform/board/Util.h"

#include "core/filesystem/ZV_ROMFS.h"
#include "platform/board/RCOutput.h"
#include "platform/board/shared_dma.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "core/common/ExpandingString.h"
#include "core/hal/ZV_HAL.h"
#include "core/math/scalar.h"
#include "platform/board/UARTDriver.h"
#include "platform/board/hwdef.h"
#include "platform/board/malloc.h"
#include "platform/board/system.h"
#include "platform/board/watchdog.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/chip.h"
#include "platform/mcu/flash.h"
#include "platform/mcu/gpio.h"
#include "platform/mcu/timer.h"

namespace ChibiOS {

namespace {

constexpr uint8_t SEVERITY_INFO = 6;
// The total is announced once for the whole update, the step again before each page erase and each
// write attempt.
constexpr uint32_t BOOTLOADER_TOTAL_DELAY_MS = 11000;
constexpr uint32_t BOOTLOADER_STEP_DELAY_MS = 1000;
constexpr uint16_t BOOTLOADER_RETRY_WAIT_MS = 100;

// Writes straight into the USB device's queue: what does not fit is lost, as nothing here
// may wait for a host that is not listening.
class UsbConsoleStream : public ZV_HAL::BetterStream {
public:
    using ZV_HAL::BetterStream::write;
    size_t write(uint8_t c) override { return write(&c, 1); }
    // Both write forms end here. The result is the count the USB queue reports, so a caller can
    // see a short write.
    size_t write(const uint8_t *buffer, size_t size) override { return mcu::usb_serial().write(buffer, size); }
    uint32_t available() override { return 0; }
    using ZV_HAL::BetterStream::read;
    // This stream is for output only: the read side reports no data and refuses both reading and
    // discarding.
    bool read(uint8_t &b) override { return false; }
    bool discard_input() override { return false; }
    uint32_t txspace() override { return uint32_t(mcu::usb_serial().tx_space()); }
};

// Usable before the kernel runs and from interrupts, but there it relies on the device having been
// started earlier. From a thread the start is requested on every call, which is harmless because
// usb_initialise acts once.
void usb_vprintf(const char *fmt, va_list ap)
{
    // Starting the device waits a little: only a thread may.
    if (zk::self() != nullptr && !zk::is_isr_context()) {
        UARTDriver::usb_initialise();
    }
    UsbConsoleStream usb;
    usb.vprintf(fmt, ap);
}

// Compares in pieces of at most 64 bytes to keep the stack small: 150 bytes are read as 64, 64 and
// 22. A failed read counts as a difference, so the caller goes on to rewrite. It reads through
// mcu::flash, not through the Flash object given to flash_bootloader_image, so that object must
// describe the same memory.
bool flash_equals(uint32_t address, const uint8_t *data, uint32_t size)
{
    uint8_t chunk[64];
    for (uint32_t done = 0; done < size;) {
        const uint32_t n = size - done < sizeof(chunk) ? size - done : uint32_t(sizeof(chunk));
        if (!mcu::flash::read(address + done, chunk, n) || memcmp(chunk, data + done, n) != 0) {
            return false;
        }
        done += n;
    }
    return true;
}

} // namespace

bool Util::was_watchdog_reset() const
{
    return stm32_was_watchdog_reset();
}

void Util::set_hw_rtc(uint64_t time_utc_usec)
{
    stm32_set_utc_usec(time_utc_usec);
}

uint64_t Util::get_hw_rtc() const
{
    return stm32_get_utc_usec();
}

/*
 * Identity and random numbers.
 */

bool Util::get_system_id(char buf[50])
{
    uint8_t id[mcu::chip::UNIQUE_ID_BYTES];
    mcu::chip::unique_id(id);
    char board[24];
    strncpy(board, BOARD_NAME, sizeof(board) - 1);
    // strncpy leaves no terminator when the name fills the space it was given, so the last byte is
    // set by hand.
    board[sizeof(board) - 1] = 0;
    // Each 32-bit word of the id is printed as a number.
    snprintf(buf, 50, "%s %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X", board, unsigned(id[3]),
             unsigned(id[2]), unsigned(id[1]), unsigned(id[0]), unsigned(id[7]), unsigned(id[6]), unsigned(id[5]),
             unsigned(id[4]), unsigned(id[11]), unsigned(id[10]), unsigned(id[9]), unsigned(id[8]));
    buf[49] = 0;
    return true;
}

// len is the room in buf on entry and the number of bytes copied on return. A request beyond the
// chip's id is cut to the id's length; a shorter one gets just the leading bytes.
bool Util::get_system_id_unformatted(uint8_t buf[], uint8_t &len)
{
    uint8_t id[mcu::chip::UNIQUE_ID_BYTES];
    mcu::chip::unique_id(id);
    if (len > sizeof(id)) {
        len = sizeof(id);
    }
    memcpy(buf, id, len);
    return true;
}

bool Util::get_random_vals(uint8_t *data, size_t size)
{
    size_t i = 0;
    // Each 16-bit draw fills two bytes, low byte first. Testing i + 1 < size, not i < size - 1,
    // keeps a size of zero from wrapping round. For size 5 the loop fills bytes 0 to 3 and the
    // step after it fills byte 4 from half a draw.
    for (; i + 1 < size; i += 2) {
        const uint16_t v = get_random16();
        data[i] = uint8_t(v & 0xFF);
        data[i + 1] = uint8_t(v >> 8);
    }
    if (i < size) {
        data[i] = uint8_t(get_random16() & 0xFF);
    }
    return true;
}

/*
 * Tone alarm.
 */

bool Util::toneAlarm_init(uint8_t types)
{
    // The state is set before the timer is driven: with enabled false, drive_tone_timer only
    // switches the channel off, so initialisation makes no sound. Setting started lets later tone
    // calls reach the timer.
    _tone.period = TONE_START_PERIOD;
    _tone.width = 0;
    _tone.enabled = false;
    _tone.started = true;
    _tone_types = types;
    mcu::gpio::set_mode(hwdef::TONE_ALARM_PAD, mcu::gpio::alternate(hwdef::TONE_ALARM_ALTERNATE));
    drive_tone_timer();
    return true;
}

// Brings the timer into line with _tone, so callers change _tone first and then call this. Silence
// disables only the channel and leaves the counter's period remembered; the same pitch at another
// volume then needs a new width but no restart.
void Util::drive_tone_timer()
{
    if (!_tone.enabled) {
        mcu::timer::disable_channel(hwdef::TONE_ALARM_TIMER, hwdef::TONE_ALARM_CHANNEL);
        return;
    }
    // A new pitch is a new period, which only a restart of the counter sets.
    if (_tone.period != _tone_timer_period || !mcu::timer::running(hwdef::TONE_ALARM_TIMER)) {
        mcu::timer::Config config;
        config.counter_hz = TONE_CLOCK_HZ;
        config.period = _tone.period;
        if (!mcu::timer::start(hwdef::TONE_ALARM_TIMER, config)) {
            // Forgetting the period makes the next call with a nonzero period try the start again,
            // instead of taking the failed setting as already in place.
            _tone_timer_period = 0;
            return;
        }
        _tone_timer_period = _tone.period;
    }
    mcu::timer::enable_channel(hwdef::TONE_ALARM_TIMER, hwdef::TONE_ALARM_CHANNEL, _tone.width);
    mcu::timer::generate_update(hwdef::TONE_ALARM_TIMER);
}

bool Util::tone_dshot_wanted() const
{
    // hal.rcout is tested before it is used, as a board may have no outputs. Arming stops the
    // beeps because motors that may be spinning must not receive them.
    return (_tone_types & TONE_TYPE_DSHOT) != 0 && !get_soft_armed() && hal.rcout != nullptr &&
           hal.rcout->get_dshot_esc_type() != ZV_HAL::RCOutput::DSHOT_ESC_NONE;
}

uint8_t Util::dshot_beep_command(float frequency)
{
    // Each limit belongs to the higher band: 1046 Hz gives DSHOT_BEEP1, 1047 Hz gives DSHOT_BEEP2,
    // and 1397 Hz or more gives DSHOT_BEEP5.
    if (frequency < 1047.0f) {
        return ZV_HAL::RCOutput::DSHOT_BEEP1;
    }
    if (frequency < 1175.0f) {
        return ZV_HAL::RCOutput::DSHOT_BEEP2;
    }
    if (frequency < 1319.0f) {
        return ZV_HAL::RCOutput::DSHOT_BEEP3;
    }
    if (frequency < 1397.0f) {
        return ZV_HAL::RCOutput::DSHOT_BEEP4;
    }
    return ZV_HAL::RCOutput::DSHOT_BEEP5;
}

// Feeds two independent outputs: the timer, if toneAlarm_init has run, and the ESCs, if
// tone_dshot_wanted allows. Only the ESC command carries duration_ms; the timer keeps sounding
// until a later call silences or changes it.
void Util::toneAlarm_set_buzzer_tone(float frequency, float volume, uint32_t duration_ms)
{
    // A frequency that is not positive (or not a number) is silence, like a zero volume.
    const bool silent = !(frequency > 0.0f) || fabsf(volume) < FLT_EPSILON;
    if (_tone.started) {
        if (silent) {
            _tone.enabled = false;
        } else {
            float period = roundf(float(TONE_CLOCK_HZ) / frequency);
            // Above half the counter clock the timer cannot toggle; very low tones saturate.
            period = period < float(TONE_MIN_PERIOD) ? float(TONE_MIN_PERIOD) : period;
            // The limit is the largest float below 2^32. Anything higher would not fit the
            // uint32_t conversion below, whose result would then be undefined.
            period = period > 4294967040.0f ? 4294967040.0f : period;
            // Volume 1 gives a half-period pulse, the loudest square wave. With a 1 MHz counter
            // clock, for example, 440 Hz has a period of 2273 counts; volume 1 gives a width of
            // 1136 and volume 0.5 gives 568.
            float width = roundf(float(TONE_CLOCK_HZ) * volume / frequency) * 0.5f;
            // A negative volume ends as zero width, and one above 2 is held at the full period,
            // since a pulse cannot outlast its cycle.
            width = width < 0.0f ? 0.0f : width > period ? period : width;
            _tone.period = uint32_t(period);
            _tone.width = uint32_t(width);
            _tone.enabled = true;
        }
        drive_tone_timer();
    }
    if (tone_dshot_wanted()) {
        const uint8_t command = silent ? uint8_t(ZV_HAL::RCOutput::DSHOT_RESET) : dshot_beep_command(frequency);
        hal.rcout->send_dshot_command(command, ZV_HAL::RCOutput::ALL_CHANNELS, duration_ms, TONE_DSHOT_REPEATS,
                                      false);
    }
}

/*
 * Boot-loader update.
 */

enum Util::FlashBootloader Util::flash_bootloader()
{
    uint32_t size = 0;
    // A missing image is not handled here: flash_bootloader_image reports it as
    // FLASH_BOOTLOADER_NOT_AVAILABLE. The image must stay allocated until that call returns,
    // because it is copied from there.
    const uint8_t *image = ZV_ROMFS::find_decompress(BOOTLOADER_NAME, size);
    const enum FlashBootloader result = flash_bootloader_image(*hal.flash, image, size);
    ZV_ROMFS::free(image);
    return result;
}

enum Util::FlashBootloader Util::flash_bootloader_image(ZV_HAL::Flash &flash, const uint8_t *image, uint32_t size)
{
    EXPECT_DELAY_MS(BOOTLOADER_TOTAL_DELAY_MS);
    // Rewriting the boot loader stalls the system for seconds: never while the outputs are live.
    if (get_soft_armed()) {
        ZV_HAL::send_status_text(SEVERITY_INFO, "Bootloader update refused while armed\n");
        return FLASH_BOOTLOADER_FAIL;
    }
    if (image == nullptr) {
        ZV_HAL::send_status_text(SEVERITY_INFO, "failed to find %s\n", BOOTLOADER_NAME);
        return FLASH_BOOTLOADER_NOT_AVAILABLE;
    }
    // Rounds up to whole alignment units: with an alignment of 32, 1000 bytes would become 1024. A
    // size close to 2^32 wraps to a small length, which the length < size test below catches.
    const uint32_t length = (size + BOOTLOADER_ALIGN - 1) / BOOTLOADER_ALIGN * BOOTLOADER_ALIGN;
    const uint32_t page_size = flash.getpagesize(0);
    // Anything past page 0 would erase the parameters.
    if (size == 0 || length < size || length > page_size) {
        ZV_HAL::send_status_text(SEVERITY_INFO, "Bootloader image of %u bytes refused: page 0 holds %u\n",
                                 unsigned(size), unsigned(page_size));
        return FLASH_BOOTLOADER_FAIL;
    }
    // Written and compared whole: the tail up to the alignment is erased-flash 0xFF.
    uint8_t *padded = static_cast<uint8_t *>(ChibiOS::malloc(length));
    if (padded == nullptr) {
        ZV_HAL::send_status_text(SEVERITY_INFO, "Bootloader update: out of memory\n");
        return FLASH_BOOTLOADER_FAIL;
    }
    memcpy(padded, image, size);
    memset(padded + size, 0xFF, length - size);

    const uint32_t addr = flash.getpageaddr(0);
    enum FlashBootloader result = FLASH_BOOTLOADER_FAIL;
    // Comparing first spares an erase cycle, and the time without a valid boot loader, when the
    // same image is already in place.
    if (flash_equals(addr, padded, length)) {
        ZV_HAL::send_status_text(SEVERITY_INFO, "Bootloader up-to-date\n");
        result = FLASH_BOOTLOADER_NO_CHANGE;
    } else {
        result = write_bootloader(flash, addr, padded, length);
    }
    ChibiOS::free(padded);
    return result;
}

// Expects an aligned, padded image that the caller has checked against page 0. Once the erase
// begins the old boot loader is gone, so a failure from then on leaves the page without its former
// contents.
enum Util::FlashBootloader Util::write_bootloader(ZV_HAL::Flash &flash, uint32_t addr, const uint8_t *image,
                                                  uint32_t length)
{
    ZV_HAL::send_status_text(SEVERITY_INFO, "Erasing\n");
    uint32_t erased = 0;
    for (uint32_t page = 0; erased < length; page++) {
        const uint32_t page_size = flash.getpagesize(page);
        // A page of size zero would never advance erased, and the loop would not end.
        if (page_size == 0) {
            return FLASH_BOOTLOADER_FAIL;
        }
        EXPECT_DELAY_MS(BOOTLOADER_STEP_DELAY_MS);
        if (!flash.erasepage(page)) {
            ZV_HAL::send_status_text(SEVERITY_INFO, "Erase %u failed\n", unsigned(page));
            return FLASH_BOOTLOADER_FAIL;
        }
        erased += page_size;
    }
    ZV_HAL::send_status_text(SEVERITY_INFO, "Flashing %s @%08x\n", BOOTLOADER_NAME, unsigned(addr));
    // Flash stays unlocked across all attempts, so both ways out, success and giving up, must lock
    // it again.
    flash.keep_unlocked(true);
    for (uint8_t attempt = 1; attempt <= BOOTLOADER_WRITE_ATTEMPTS; attempt++) {
        EXPECT_DELAY_MS(BOOTLOADER_STEP_DELAY_MS);
        if (flash.write(addr, image, length)) {
            ZV_HAL::send_status_text(SEVERITY_INFO, "Flash OK\n");
            flash.keep_unlocked(false);
            return FLASH_BOOTLOADER_OK;
        }
        ZV_HAL::send_status_text(SEVERITY_INFO, "Flash failed! (attempt=%u/%u)\n", unsigned(attempt),
                                 unsigned(BOOTLOADER_WRITE_ATTEMPTS));
        hal.scheduler->delay(BOOTLOADER_RETRY_WAIT_MS);
    }
    flash.keep_unlocked(false);
    ZV_HAL::send_status_text(SEVERITY_INFO, "Flash failed after %u attempts\n", unsigned(BOOTLOADER_WRITE_ATTEMPTS));
    return FLASH_BOOTLOADER_FAIL;
}

/*
 * Allocations.
 */

void *Util::malloc_type(size_t size, Memory_Type mem_type)
{
    // A type without a case falls out of the switch and gets ordinary zeroed memory.
    switch (mem_type) {
    case MEM_DMA_SAFE:
    case MEM_FILESYSTEM:
        return malloc_dma(size);
    case MEM_FAST:
        return malloc_fastmem(size);
    }
    return ChibiOS::calloc(1, size);
}

// Memory from any branch of malloc_type goes back through the same free, so size and mem_type have
// no effect here.
void Util::free_type(void *ptr, size_t size, Memory_Type mem_type)
{
    if (ptr != nullptr) {
        ChibiOS::free(ptr);
    }
}

void *Util::allocate_heap_memory(size_t size)
{
    return ChibiOS::allocate_heap_memory(size);
}

void *Util::heap_realloc(void *heap, void *ptr, size_t old_size, size_t new_size)
{
    // heap must point to a zk::Heap, as the cast is unchecked. old_size is not passed on.
    return ChibiOS::heap_realloc(static_cast<zk::Heap *>(heap), ptr, new_size);
}

void *Util::std_realloc(void *ptr, size_t new_size)
{
    return ChibiOS::std_realloc(ptr, new_size);
}

uint32_t Util::available_memory(void)
{
    return uint32_t(mem_available());
}

/*
 * System texts.
 */

void Util::thread_info(ExpandingString &str)
{
    // The kernel does not say where the interrupt stack lies.
    str.printf("ThreadsV2\nISR           PRI=255 sp=%p STACK=%u/%u\n", static_cast<const void *>(nullptr),
               unsigned(zk::isr_stack_unused()), unsigned(zk::isr_stack_size()));
    for (zk::Thread *t = zk::registry_first(); t != nullptr; t = zk::registry_next(t)) {
        const char *name = zk::name(t);
        // The sp column shows the base of the thread's stack, not its current stack pointer. STACK
        // is free bytes over total, and names are cut or padded to 13 characters to keep the
        // columns straight.
        str.printf("%-13.13s PRI=%3u sp=%p STACK=%u/%u\n", name != nullptr ? name : "", unsigned(zk::priority(t)),
                   static_cast<const void *>(zk::stack_base(t)), unsigned(stack_free(t)),
                   unsigned(zk::stack_size(t)));
    }
}

void Util::mem_info(ExpandingString &str)
{
    zk::Heap *heaps = nullptr;
    const memory_region *regions = nullptr;
    // The two arrays run in parallel: entry i of regions describes the memory that heaps[i]
    // manages.
    const uint8_t n = malloc_get_heaps(&heaps, &regions);
    str.printf("MemInfoV1\n");
    for (uint8_t i = 0; i < n; i++) {
        size_t largest = 0;
        const size_t free_bytes = heaps[i].free_space(&largest);
        str.printf("START=0x%08x LEN=%3uk FREE=%6u LRG=%6u TYPE=%1u\n", unsigned(uintptr_t(regions[i].address)),
                   unsigned(regions[i].size / 1024U), unsigned(free_bytes), unsigned(largest),
                   unsigned(regions[i].flags));
    }
}

// Serial numbers without a driver are skipped, so the numbering can have gaps. Each call restarts
// the ports' statistics counters, so two readers of this report shorten each other's measuring
// interval.
void Util::uart_info(ExpandingString &str)
{
    str.printf("UARTV1\n");
    for (uint8_t i = 0; i < NUM_BOARD_SERIAL; i++) {
        UARTDriver *d = UARTDriver::serial_driver(i);
        if (d != nullptr) {
            str.printf("SERIAL%u ", unsigned(i));
            d->uart_info(str);
        }
    }
}

void Util::timer_info(ExpandingString &str)
{
    if (hal.rcout != nullptr) {
        hal.rcout->timer_info(str);
    }
}

/*
 * Formatted output.
 */

void console_vprintf(const char *fmt, va_list ap)
{
    ZV_HAL::UARTDriver *port = UARTDriver::console_port();
    if (port != nullptr) {
        port->vprintf(fmt, ap);
        return;
    }
    usb_vprintf(fmt, ap);
}

void console_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    console_vprintf(fmt, ap);
    va_end(ap);
}

// Formats twice: once without a buffer to learn the length, then into memory of exactly that size.
// For "%u" with 42 the length is 2 and 3 bytes are allocated. On failure it returns -1 and leaves
// *out untouched; on success the caller owns the buffer and must free it.
int vasprintf(char **out, const char *fmt, va_list ap)
{
    va_list measure;
    // Measuring uses up an argument list, so it works on a copy and leaves ap for the real pass.
    va_copy(measure, ap);
    const int len = ZV_HAL::Util::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (len < 0) {
        return -1;
    }
    char *buf = static_cast<char *>(ChibiOS::calloc(1, size_t(len) + 1));
    if (buf == nullptr) {
        return -1;
    }
    // For empty output the zeroed allocation is already a valid empty string.
    if (len > 0) {
        ZV_HAL::Util::vsnprintf(buf, size_t(len) + 1, fmt, ap);
    }
    *out = buf;
    return len;
}

int asprintf(char **out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int len = ChibiOS::vasprintf(out, fmt, ap);
    va_end(ap);
    return len;
}

} // namespace ChibiOS

// Until the ground-station links are built in, their status texts go to the console.
__attribute__((weak)) void ZV_HAL::send_status_text(uint8_t severity, const char *fmt, ...)
{
    // severity is not printed. Being weak, this definition gives way at link time to an ordinary
    // one without a clash.
    va_list ap;
    va_start(ap, fmt);
    ChibiOS::console_vprintf(fmt, ap);
    va_end(ap);
}

#if defined(__arm__)
// On the chip the C library's formatted output is this board's.
extern "C" {

// Calls to the C names, such as the snprintf in get_system_id, arrive here on the chip; elsewhere
// they use the host's C library.
int vsnprintf(char *str, size_t size, const char *fmt, va_list ap)
{
    return ZV_HAL::Util::vsnprintf(str, size, fmt, ap);
}

int snprintf(char *str, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int len = ZV_HAL::Util::vsnprintf(str, size, fmt, ap);
    va_end(ap);
    return len;
}

int vasprintf(char **out, const char *fmt, va_list ap)
{
    return ChibiOS::vasprintf(out, fmt, ap);
}

int asprintf(char **out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int len = ChibiOS::vasprintf(out, fmt, ap);
    va_end(ap);
    return len;
}

int vprintf(const char *fmt, va_list ap)
{
    // Writes to USB even when the console port is up, whereas printf below prefers that port. Both
    // return 0, not the number of characters.
    ChibiOS::usb_vprintf(fmt, ap);
    return 0;
}

int printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ChibiOS::console_vprintf(fmt, ap);
    va_end(ap);
    return 0;
}

} // extern "C"
#endif

enum ZV_HAL::Util::safety_state ChibiOS::Util::safety_switch_state(void)
{
    // The cast is unchecked, so hal.rcout must be set and must be this board's RCOutput before
    // this is called.
    return safety_state(static_cast<ChibiOS::RCOutput *>(hal.rcout)->_safety_switch_state());
}

void ChibiOS::Util::dma_info(ExpandingString &str)
{
    ChibiOS::Shared_DMA::dma_info(str);
}

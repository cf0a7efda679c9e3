#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "core/hal/Flash.h"
#include "core/hal/Util.h"

namespace ChibiOS {

/*
 * The board's utilities: the chip's identity, random numbers, the hardware clock, the tone
 * alarm, the system texts, the typed allocations, the watchdog queries and the persistent
 * record's home (Util's record), and the update of the boot loader.
 */
class Util : public ZV_HAL::Util {
public:
    static constexpr const char *BOARD_NAME = "Mereth-QeltorF405";
    static constexpr const char *BOOTLOADER_NAME = "bootloader.bin";

    // Tone alarm timer: counter clock and the period it starts with.
    static constexpr uint32_t TONE_CLOCK_HZ = 1000000;
    static constexpr uint32_t TONE_START_PERIOD = 1000;
    // Shortest period the timer can make a square wave of.
    static constexpr uint32_t TONE_MIN_PERIOD = 2;
    // toneAlarm_init types: the motors beep through DShot commands.
    static constexpr uint8_t TONE_TYPE_DSHOT = 0x2;
    static constexpr uint16_t TONE_DSHOT_REPEATS = 10;

    static constexpr uint32_t BOOTLOADER_ALIGN = 32;
    static constexpr uint8_t BOOTLOADER_WRITE_ATTEMPTS = 10;

    // What the tone-alarm channel is set to; the timer behind the tone pad follows it.
    struct ToneOutput {
        bool started = false;
        bool enabled = false;
        uint32_t period = 0;  // counter ticks
        uint32_t width = 0;   // counter ticks
    };

    bool was_watchdog_reset() const override;
    const char *get_custom_defaults_file() const override { return "@ROMFS/defaults.parm"; }
    bool run_debug_shell(ZV_HAL::BetterStream *stream) override { return false; }
    // The output driver keeps no safety-switch state yet.
    enum safety_state safety_switch_state(void) override;
    void set_hw_rtc(uint64_t time_utc_usec) override;
    uint64_t get_hw_rtc() const override;
    // The image would come from the read-only file table, which this firmware does not
    // carry yet: the answer is FLASH_BOOTLOADER_NOT_AVAILABLE.
    enum FlashBootloader flash_bootloader() override;
    // Writes a boot-loader image to flash page 0 of flash. Refused while soft-armed and for an
    // image larger than page 0 (the pages after it hold the parameters).
    enum FlashBootloader flash_bootloader_image(ZV_HAL::Flash &flash, const uint8_t *image, uint32_t size);
    bool get_system_id(char buf[50]) override;
    bool get_system_id_unformatted(uint8_t buf[], uint8_t &len) override;
    bool toneAlarm_init(uint8_t types) override;
    void toneAlarm_set_buzzer_tone(float frequency, float volume, uint32_t duration_ms) override;
    const ToneOutput &tone_output() const { return _tone; }
    void *malloc_type(size_t size, Memory_Type mem_type) override;
    void free_type(void *ptr, size_t size, Memory_Type mem_type) override;
    void *allocate_heap_memory(size_t size) override;
    void *heap_realloc(void *heap, void *ptr, size_t old_size, size_t new_size) override;
    void *std_realloc(void *ptr, size_t new_size) override;
    uint32_t available_memory(void) override;
    void thread_info(ExpandingString &str) override;
    // No DMA stream is shared through an arbiter with statistics on this board yet.
    void dma_info(ExpandingString &str) override;
    void mem_info(ExpandingString &str) override;
    void uart_info(ExpandingString &str) override;
    void timer_info(ExpandingString &str) override;
    // Predictable: fine for identifiers and jitter, never for keys.
    bool get_random_vals(uint8_t *data, size_t size) override;
    // No hardware random source on this chip.
    bool get_true_random_vals(uint8_t *data, size_t size, uint32_t timeout_us) override { return false; }
    void log_stack_info(void) override {}

private:
    enum FlashBootloader write_bootloader(ZV_HAL::Flash &flash, uint32_t addr, const uint8_t *image,
                                          uint32_t length);
    bool tone_dshot_wanted() const;
    static uint8_t dshot_beep_command(float frequency);
    void drive_tone_timer();

    ToneOutput _tone;
    uint8_t _tone_types = 0;
    // Period the tone timer runs with; 0 while it is stopped.
    uint32_t _tone_timer_period = 0;
};

/*
 * The console's formatted output. Until serial 0 has begun with a transmit ring the text
 * goes straight into the USB device (started if need be); then through the port's driver.
 */
void console_vprintf(const char *fmt, va_list ap);
void console_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The C library's allocating formatters on this board's formatter: the text's length, or
// -1 when the format gives nothing printable or no memory is left (*out is then untouched).
// An empty text is "" and 0.
int vasprintf(char **out, const char *fmt, va_list ap);
int asprintf(char **out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

} // namespace ChibiOS

#pragma once

#include "core/hal/Util.h"

namespace ChibiOS {

/*
 * The board's utilities: the watchdog queries and the persistent record's home (Util's
 * record), the typed allocations, the hardware clock and the chip's identity. Tone alarm,
 * system texts, random numbers and the boot-loader update have no driver yet and answer as
 * absent.
 */
class Util : public ZV_HAL::Util {
public:
    static constexpr const char *BOARD_NAME = "Mereth-QeltorF405";

    bool was_watchdog_reset() const override;
    const char *get_custom_defaults_file() const override { return "@ROMFS/defaults.parm"; }
    bool run_debug_shell(ZV_HAL::BetterStream *stream) override { return false; }
    enum safety_state safety_switch_state(void) override { return SAFETY_NONE; }
    void set_hw_rtc(uint64_t time_utc_usec) override;
    uint64_t get_hw_rtc() const override;
    enum FlashBootloader flash_bootloader() override { return FLASH_BOOTLOADER_NOT_AVAILABLE; }
    bool get_system_id(char buf[50]) override;
    bool get_system_id_unformatted(uint8_t buf[], uint8_t &len) override;
    bool toneAlarm_init(uint8_t types) override { return false; }
    void toneAlarm_set_buzzer_tone(float frequency, float volume, uint32_t duration_ms) override {}
    void *malloc_type(size_t size, Memory_Type mem_type) override;
    void free_type(void *ptr, size_t size, Memory_Type mem_type) override;
    void *allocate_heap_memory(size_t size) override;
    void *heap_realloc(void *heap, void *ptr, size_t old_size, size_t new_size) override;
    void *std_realloc(void *ptr, size_t new_size) override;
    uint32_t available_memory(void) override;
    void thread_info(ExpandingString &str) override {}
    void dma_info(ExpandingString &str) override {}
    void mem_info(ExpandingString &str) override {}
    void uart_info(ExpandingString &str) override {}
    void timer_info(ExpandingString &str) override {}
    bool get_random_vals(uint8_t *data, size_t size) override { return false; }
    bool get_true_random_vals(uint8_t *data, size_t size, uint32_t timeout_us) override { return false; }
    void log_stack_info(void) override {}
};

} // namespace ChibiOS

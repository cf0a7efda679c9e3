/*
 * Services that depend on the board sit behind this abstract class, next to the armed flag, the
 * record kept across a watchdog reset and bounded text formatting. A board derives from it and
 * fills in the pure virtuals; the optional ones have defaults that do nothing or return null,
 * false or a zero count. set_soft_armed() changes the flag and its time together and mirrors the
 * flag into persistent_data, and the inline getters read flag and time back. The formatters are
 * static and touch no member.
 */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "core/hal/BetterStream.h"
#include "core/hal/ZV_HAL_Namespace.h"

class ZV_HAL::Util {
public:
    Util() {}
    // A copy would carry its own armed flag and record, which could drift apart from the ones in
    // use.
    Util(const Util &) = delete;
    Util &operator=(const Util &) = delete;

    enum safety_state : uint8_t {
        SAFETY_NONE = 0,
        SAFETY_DISARMED = 1,
        SAFETY_ARMED = 2,
    };

    enum Memory_Type : uint8_t {
        MEM_DMA_SAFE = 0,
        MEM_FAST = 1,
        MEM_FILESYSTEM = 2,
    };

    enum FlashBootloader : uint8_t {
        FLASH_BOOTLOADER_OK = 0,
        FLASH_BOOTLOADER_NO_CHANGE = 1,
        FLASH_BOOTLOADER_FAIL = 2,
        FLASH_BOOTLOADER_NOT_AVAILABLE = 3,
    };

    // The 76-byte record that survives a watchdog reset in the backup registers.
    // Naturally aligned fields, no padding.
    struct PersistentData {
        float roll_rad, pitch_rad, yaw_rad;
        int32_t home_lat, home_lon, home_alt_cm;
        uint32_t fault_addr;
        uint32_t fault_icsr;
        uint32_t fault_lr;
        uint32_t internal_errors;
        // These two share one word, so spi_count starts at offset 44 without padding.
        uint16_t internal_error_count;
        uint16_t internal_error_last_line;
        uint32_t spi_count;
        uint32_t i2c_count;
        uint32_t i2c_isr_count;
        uint16_t waypoint_num;
        uint16_t last_mavlink_msgid;
        uint16_t last_mavlink_cmd;
        uint16_t semaphore_line;
        uint16_t fault_line;
        uint8_t fault_type;
        uint8_t fault_thd_prio;
        // A four-character name leaves no room for a terminator; print it with a precision, as in
        // "%.4s".
        char thread_name4[4];
        int8_t scheduler_task;
        // Can differ from _soft_armed in a run that began with a watchdog reset, so ask
        // get_soft_armed() for the present state.
        bool armed;
        uint8_t safety_state;
        bool boot_to_dfu;
    };

    PersistentData persistent_data{};
    // After a watchdog reset: the record of the run before it.
    PersistentData last_persistent_data{};

    // A call with the present value does nothing, so the change time moves only on a real
    // transition.
    virtual void set_soft_armed(const bool b);
    virtual bool was_watchdog_reset() const = 0;
    virtual const char *get_custom_log_directory() const { return nullptr; }
    virtual const char *get_custom_terrain_directory() const { return nullptr; }
    virtual const char *get_custom_storage_directory() const { return nullptr; }
    virtual const char *get_custom_defaults_file() const = 0;
    virtual void set_cmdline_parameters() {}
    virtual bool run_debug_shell(ZV_HAL::BetterStream *stream) = 0;
    virtual enum safety_state safety_switch_state(void) = 0;
    virtual void set_hw_rtc(uint64_t time_utc_usec) = 0;
    virtual uint64_t get_hw_rtc() const = 0;
    virtual enum FlashBootloader flash_bootloader() = 0;
    // buf holds at least 50 bytes.
    virtual bool get_system_id(char buf[50]) = 0;
    virtual bool get_system_id_unformatted(uint8_t buf[], uint8_t &len) = 0;
    // The default leaves argv unset, so it may be read only when argc is above 0.
    virtual void commandline_arguments(uint8_t &argc, char *const *&argv) { argc = 0; }
    virtual bool toneAlarm_init(uint8_t types) = 0;
    virtual void toneAlarm_set_buzzer_tone(float frequency, float volume, uint32_t duration_ms) = 0;
    virtual ZV_HAL::BetterStream *get_shell_stream() { return nullptr; }
    virtual void set_imu_temp(float current) {}
    virtual void set_imu_target_temp(int8_t *target) {}
    virtual void *malloc_type(size_t size, Memory_Type mem_type) = 0;
    virtual void free_type(void *ptr, size_t size, Memory_Type mem_type) = 0;
    virtual void *allocate_heap_memory(size_t size) = 0;
    virtual void *heap_realloc(void *heap, void *ptr, size_t old_size, size_t new_size) = 0;
    // size 0 frees; a failed grow returns null and leaves ptr valid.
    virtual void *std_realloc(void *ptr, size_t new_size) = 0;
    virtual uint32_t available_memory(void) = 0;
    virtual bool trap() const { return false; }
    virtual void thread_info(ExpandingString &str) = 0;
    virtual void dma_info(ExpandingString &str) = 0;
    virtual void mem_info(ExpandingString &str) = 0;
    virtual bool load_persistent_params(ExpandingString &str) const { return false; }
    virtual bool get_persistent_param_by_name(const char *name, char *value, size_t &len) const { return false; }
    virtual void uart_info(ExpandingString &str) = 0;
    virtual void timer_info(ExpandingString &str) = 0;
    virtual bool get_random_vals(uint8_t *data, size_t size) = 0;
    virtual bool get_true_random_vals(uint8_t *data, size_t size, uint32_t timeout_us) = 0;
    virtual void log_stack_info(void) = 0;

    // Bounded formatting; both return the length of the untruncated text.
    // Static, so that code without a board can format too.
    static int snprintf(char *str, size_t size, const char *format, ...) ZV_FORMAT_PRINTF(3, 4);
    // With size 4 the text "12345" is stored as "123" and a terminator, and 5 is returned: a
    // result of size or more means the text was cut. With size 0 not even the terminator is
    // written.
    static int vsnprintf(char *str, size_t size, const char *format, va_list ap);

    bool get_soft_armed() const { return _soft_armed; }
    // Time in ms of the last change of the soft-arm flag.
    uint32_t get_last_armed_change() const { return _last_armed_change_ms; }

protected:
    bool _soft_armed = false;
    // Stays 0 until the first change. It wraps after about 49.7 days, so take elapsed time by
    // unsigned subtraction.
    uint32_t _last_armed_change_ms = 0;
};

// Adding or widening a field stops the build here; exchanging two fields of equal size goes
// unnoticed.
static_assert(sizeof(ZV_HAL::Util::PersistentData) == 76, "persistent record is 19 backup words");

#pragma once

#include "core/hal/RCOutput.h"
#include "platform/board/RCOutput_DShot.h"
#include "platform/board/pwm_table.h"
#include "platform/board/shared_dma.h"
#include "platform/kernel/kernel.h"

namespace ChibiOS {

/*
 * The servo outputs on the board's timers: eight outputs in three timer groups, each group
 * in one output mode (PWM, OneShot, OneShot125, brushed, DShot or serial LED strings), the
 * safety switch with its LED, DShot commands, a bit-banged serial link to an ESC over its
 * output pin, and the timer-group report.
 */
class RCOutput : public ZV_HAL::RCOutput {
public:
    // Safety states: outputs disarmed, outputs live.
    static constexpr uint8_t SAFETY_ON = 1;
    static constexpr uint8_t SAFETY_OFF = 2;

    // The board configuration's side of the safety switch: BRD_SAFETY_MASK, and whether a
    // reading of the held button (press_count: 100 ms checks so far) toggles the state.
    // Without them no output follows commands under safety and the button does nothing.
    using SafetyMaskFn = uint32_t (*)();
    using SafetyPressFn = bool (*)(uint8_t press_count);
    void set_safety_handlers(SafetyMaskFn mask, SafetyPressFn press)
    {
        _safety_mask_fn = mask;
        _safety_press_fn = press;
    }

    RCOutput();

    void init() override;
    void set_freq(uint32_t chmask, uint16_t freq_hz) override;
    uint16_t get_freq(uint8_t chan) override;
    void enable_ch(uint8_t chan) override;
    void disable_ch(uint8_t chan) override;
    void write(uint8_t chan, uint16_t period_us) override;
    void set_reversible_mask(uint32_t chanmask) override { _reversible_mask |= chanmask; }
    void set_reversed_mask(uint32_t chanmask) override { _reversed_mask |= chanmask; }
    uint32_t get_reversed_mask() override { return _reversed_mask; }
    void update_channel_masks() override;
    void disable_channel_mask_updates() override { _channel_mask_updates_disabled = true; }
    void enable_channel_mask_updates() override { _channel_mask_updates_disabled = false; }
    void cork() override { _corked = true; }
    void push() override;
    uint16_t read(uint8_t chan) override;
    void read(uint16_t *period_us, uint8_t len) override;
    uint16_t read_last_sent(uint8_t chan) override;
    void read_last_sent(uint16_t *period_us, uint8_t len) override;
    void set_failsafe_pwm(uint32_t chmask, uint16_t period_us) override {}
    bool force_safety_on(void) override;
    void force_safety_off(void) override;
    bool enable_px4io_sbus_out(uint16_t rate_hz) override { return false; }
    void timer_tick(void) override;
    bool serial_setup_output(uint8_t chan, uint32_t baudrate, uint32_t chanmask) override;
    bool serial_write_bytes(const uint8_t *bytes, uint16_t len) override;
    uint16_t serial_read_bytes(uint8_t *buf, uint16_t len) override;
    void serial_end(void) override;
    void set_output_mode(uint32_t mask, enum output_mode mode) override;
    enum output_mode get_output_mode(uint32_t &mask) override;
    bool get_output_mode_banner(char banner_msg[], uint8_t banner_msg_len) const override;
    uint32_t get_disabled_channels(uint32_t digital_mask) override;
    void set_default_rate(uint16_t rate_hz) override;
    void set_telem_request_mask(uint32_t mask) override { _telem_request_mask = mask; }
    void set_bidir_dshot_mask(uint32_t mask) override {}
    void set_active_escs_mask(uint32_t mask) override { _active_escs_mask = mask; }
    void set_dshot_rate(uint8_t dshot_rate, uint16_t loop_rate_hz) override;
    uint32_t get_dshot_period_us() const override { return _dshot_period_us; }
    void set_dshot_esc_type(DshotEscType dshot_esc_type) override { _dshot_esc_type = dshot_esc_type; }
    DshotEscType get_dshot_esc_type() const override { return _dshot_esc_type; }
    void send_dshot_command(uint8_t command, uint8_t chan, uint32_t command_timeout_ms, uint16_t repeat_count,
                            bool priority) override;
    bool set_serial_led_num_LEDs(const uint16_t chan, uint8_t num_leds, output_mode mode,
                                 uint32_t clock_mask) override;
    void set_serial_led_rgb_data(const uint16_t chan, int8_t led, uint8_t red, uint8_t green, uint8_t blue) override;
    void serial_led_send(const uint16_t chan) override;
    void timer_info(ExpandingString &str) override;

    // The safety state (1 on, 2 off), kept in the persistent record unless this boot
    // followed a watchdog reset.
    uint8_t _safety_switch_state();

    // The safety button and LED; the 1 kHz timer callback, acting every 100 ms.
    void safety_update();
    // Body of the "rcout" service thread.
    void rcout_thread();
    // Body of the "led" thread, started with the first LED string: sends the strings marked.
    void led_thread();

    uint8_t dshot_rate() const { return _dshot_rate; }
    uint8_t num_fmu_channels() const { return _num_fmu_channels; }

private:
    struct Group {
        const pwm_table::GroupDef *def = nullptr;
        uint8_t chan[mcu::timer::CHANNELS] = {};  // output per timer channel, NO_OUTPUT = none
        uint32_t ch_mask = 0;
        uint32_t en_mask = 0;
        output_mode current_mode = MODE_PWM_NORMAL;
        uint16_t frequency_hz = 50;
        bool pwm_started = false;
        uint32_t clock_hz = pwm_table::START_CLOCK_HZ;
        uint32_t period = pwm_table::START_PERIOD;
        bool active_high = true;
        // DShot: one frame per channel in the update-DMA burst buffer.
        uint32_t dma_buffer[dshot::BUFFER_WORDS] = {};
        // The update stream, shared with other peripherals and held only while a frame goes out.
        Shared_DMA *dma_handle = nullptr;
        bool dma_locked = false;
        uint32_t bit_width_mul = 1;
        uint32_t dshot_bitrate = 0;
        uint32_t dshot_pulse_time_us = 0;
        uint64_t last_dmar_send_us = 0;
        volatile bool burst_running = false;
        // Serial LED strings: LEDs per string (ProfiLED's two end frames included), the
        // kind, the ProfiLED clock outputs, the colours (3 bytes an LED, per timer channel)
        // and the burst buffer built from them.
        uint8_t serial_nleds = 0;
        output_mode led_mode = MODE_PWM_NONE;
        uint32_t clock_mask = 0;
        uint8_t *led_colours[mcu::timer::CHANNELS] = {};
        uint32_t *led_buffer = nullptr;
        uint16_t led_buffer_slots = 0;
        volatile bool serial_led_pending = false;
    };

    Group _groups[pwm_table::NUM_GROUPS];
    uint16_t _period[pwm_table::MAX_CHANNELS] = {};
    uint16_t _safe_pwm[pwm_table::MAX_CHANNELS] = {};
    uint8_t _num_fmu_channels = 0;
    uint8_t _active_fmu_channels = 0;
    uint32_t _fast_channel_mask = 0;
    bool _corked = false;
    volatile uint8_t _safety_state = SAFETY_ON;
    uint32_t _safety_mask = 0;
    uint8_t _safety_press_count = 0;
    uint8_t _led_counter = 0;
    uint32_t _last_safety_check_ms = 0;
    uint32_t _reversible_mask = 0;
    uint32_t _reversed_mask = 0;
    uint32_t _active_escs_mask = 0;
    uint32_t _telem_request_mask = 0;
    bool _channel_mask_updates_disabled = false;
    DshotEscType _dshot_esc_type = DSHOT_ESC_NONE;
    uint8_t _dshot_rate = 0;
    uint32_t _dshot_period_us = 1000;
    uint64_t _min_pulse_trigger_us = 0;
    uint16_t _trigger_widest_pulse = 0;
    uint8_t _need_trigger = 0;
    zk::Mutex _trigger_mutex;
    zk::Thread *_rcout_thread_ctx = nullptr;
    bool _initialised = false;
    SafetyMaskFn _safety_mask_fn = nullptr;
    SafetyPressFn _safety_press_fn = nullptr;

    dshot::CommandQueue _dshot_commands;
    bool _serial_group_active = false;
    // The ESC serial link: its group and timer channel, bit time, and the edges seen while
    // reading (times in us, levels after each edge).
    Group *_serial_group = nullptr;
    uint8_t _serial_timer_channel = 0;
    uint32_t _serial_bit_time_us = 0;
    zk::prio_t _serial_saved_priority = 0;
    static constexpr uint8_t SERIAL_EDGES = 24;
    volatile uint8_t _serial_edge_count = 0;
    uint64_t _serial_edge_us[SERIAL_EDGES] = {};
    bool _serial_edge_level[SERIAL_EDGES] = {};
    uint64_t _serial_read_from_us = 0;
    zk::Mutex _dshot_command_mutex;
    // Guards the LED strings' colours against the LED thread building a buffer from them.
    zk::Mutex _led_mutex;
    zk::Thread *_led_thread_ctx = nullptr;
    bool _led_thread_started = false;

    Group *find_group(uint8_t chan, uint8_t &timer_channel);
    const Group *find_group(uint8_t chan) const;
    static bool is_oneshot(output_mode mode) { return mode == MODE_PWM_ONESHOT || mode == MODE_PWM_ONESHOT125; }
    static bool is_led_mode(output_mode mode) { return mode >= MODE_NEOPIXEL && mode <= MODE_NEOPIXELRGB; }
    static bool is_running_mode(output_mode mode) { return mode != MODE_PWM_NONE; }

    void start_group(Group &g);
    void set_freq_group(Group &g, bool force_restart);
    void set_group_mode(Group &g);
    void push_local();
    uint32_t compare_value(const Group &g, uint16_t width) const;
    void trigger_groups();
    void update_safety_led();
    void group_error(const Group &g, const char *text) const;
    bool setup_group_DMA(Group &g, uint32_t bitrate, uint32_t bit_width, bool active_high = true);
    bool serial_write_byte(uint8_t b);
    bool serial_read_byte(uint8_t &b);
    static void serial_edge(void *arg);
    bool setup_dshot_group(Group &g);
    void release_group_DMA(Group &g);
    void dshot_send_groups();
    // Sends the group's frame (the command's, when one is given); false when none went out.
    bool dshot_send(Group &g, const dshot::Command *cmd);
    bool next_command(dshot::Command &cmd);
    void command_sent();
    uint16_t dshot_channel_frame(uint8_t chan);
    static void dshot_burst_done(void *arg);
    Group *group_of_stream(uint8_t stream);
    void dma_allocate(Shared_DMA *ctx);
    void dma_deallocate(Shared_DMA *ctx);
    void dshot_unlock_groups();
    bool output_live(uint8_t chan) const;
    bool setup_led_group(Group &g);
    bool allocate_led_colours(Group &g, uint8_t timer_channel);
    void send_led_group(Group &g);
    void fill_led_buffer(Group &g);
};

} // namespace ChibiOS

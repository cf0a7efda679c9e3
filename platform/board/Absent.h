/*
 * Hardware-interface objects for drivers this board does not have yet: each answers as a
 * device that is not present (no buses, no pins, no channels, no pages) and does nothing.
 * OpticalFlow is the board's final one: there is no flow sensor.
 */
#pragma once

#include "core/hal/AnalogIn.h"
#include "core/hal/Flash.h"
#include "core/hal/GPIO.h"
#include "core/hal/I2CDevice.h"
#include "core/hal/OpticalFlow.h"
#include "core/hal/RCInput.h"
#include "core/hal/RCOutput.h"
#include "core/hal/SPIDevice.h"
#include "core/hal/Storage.h"

namespace Absent {

// With all three masks zero, code that walks the bus bits has nothing to visit.
class I2CDeviceManager : public ZV_HAL::I2CDeviceManager {
public:
    // The arguments are ignored. The returned pointer owns nothing, so callers must test it before
    // use.
    ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> get_device(uint8_t bus, uint8_t address, uint32_t bus_clock, bool use_smbus,
                                                 uint32_t timeout_ms) override
    {
        return nullptr;
    }
    uint32_t get_bus_mask(void) const override { return 0; }
    uint32_t get_bus_mask_external(void) const override { return 0; }
    uint32_t get_bus_mask_internal(void) const override { return 0; }
};

// Each device name gets the same empty pointer, so a driver probing by name finds no device. A
// register callback is dropped, not stored.
class SPIDeviceManager : public ZV_HAL::SPIDeviceManager {
public:
    ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> get_device(const char *name) override { return nullptr; }
    void set_register_rw_callback(const char *name, ZV_HAL::Device::RegisterRWCb cb) override {}
};

// The zero voltages and flags are fixed answers, not measurements, so 0.0 here says nothing about
// the real supply. channel gives null for each pin number, which callers must test before reading.
class AnalogIn : public ZV_HAL::AnalogIn {
public:
    void init() override {}
    ZV_HAL::AnalogSource *channel(int16_t n) override { return nullptr; }
    float board_voltage(void) override { return 0.0f; }
    float servorail_voltage(void) override { return 0.0f; }
    uint16_t power_status_flags(void) override { return 0; }
    uint16_t accumulated_power_status_flags(void) const override { return 0; }
};

// No image: reads give zeros, writes vanish, never healthy.
class Storage : public ZV_HAL::Storage {
public:
    void init() override {}
    // Has a body in Absent.cpp because the caller's buffer must be filled even though no storage
    // backs it.
    void read_block(void *dst, uint16_t src, size_t n) override;
    // There is no return value to show that the data was dropped; healthy is where a caller can
    // see it.
    void write_block(uint16_t dst, const void *src, size_t n) override {}
    void _timer_tick(void) override {}
    bool healthy(void) override { return false; }
    // False leaves ptr and size as the caller had them, so neither may be used afterwards.
    bool get_storage_ptr(void *&ptr, size_t &size) override { return false; }
};

// Reads give 0 whatever was written before, since no pin state is kept. Interrupt handlers are
// refused and not stored, so code that relies on an edge callback must check the result of
// attach_interrupt.
class GPIO : public ZV_HAL::GPIO {
public:
    void init() override {}
    void pinMode(uint8_t pin, uint8_t output) override {}
    uint8_t read(uint8_t pin) override { return 0; }
    void write(uint8_t pin, uint8_t value) override {}
    void toggle(uint8_t pin) override {}
    bool valid_pin(uint8_t pin) const override { return false; }
    bool pin_to_servo_channel(uint8_t pin, uint8_t &servo_ch) const override { return false; }
    // mode is not written, so after false it still holds the caller's old value.
    bool get_mode(uint8_t pin, uint32_t &mode) override { return false; }
    void set_mode(uint8_t pin, uint32_t mode) override {}
    ZV_HAL::DigitalSource *channel(uint16_t n) override { return nullptr; }
    bool attach_interrupt(uint8_t pin, irq_handler_fn_t fn, INTERRUPT_TRIGGER_TYPE mode) override { return false; }
    bool attach_interrupt(uint8_t pin, ZV_HAL::Proc proc, INTERRUPT_TRIGGER_TYPE mode) override { return false; }
    // Returns at once instead of waiting out timeout_us, so a loop around it gets no pause from
    // this call.
    bool wait_pin(uint8_t pin, INTERRUPT_TRIGGER_TYPE mode, uint32_t timeout_us) override { return false; }
    bool usb_connected(void) override { return false; }
    void timer_tick(void) override {}
    // True, unlike the other boolean answers of this class: with no pins there is nothing to
    // object to, and false would count as a failed check. buffer is left unwritten.
    bool arming_checks(size_t buflen, char *buffer) const override { return true; }
};

// new_input stays false and the channel count is 0, so a caller that tests either one has no
// reason to read the channel values.
class RCInput : public ZV_HAL::RCInput {
public:
    void init() override {}
    bool new_input(void) override { return false; }
    uint8_t num_channels() override { return 0; }
    uint16_t read(uint8_t ch) override { return 0; }
    // Reports 0 channels and leaves periods untouched, unlike the array reads of RCOutput, which
    // have no count to return and zero the array instead.
    uint8_t read(uint16_t *periods, uint8_t len) override { return 0; }
    // -1 stands apart from 0, which could pass for a measured level; the link quality below does
    // the same.
    int16_t get_rssi(void) override { return -1; }
    int16_t get_rx_link_quality(void) override { return -1; }
    // Null, not an empty string, so it must be tested before it is printed.
    const char *protocol() const override { return nullptr; }
    bool rc_bind(int dsmMode) override { return false; }
    void pulse_input_enable(bool enable) override {}
};

// Takes output commands and drops them: no pulse width, frequency, mask or safety state is
// remembered, so the getters return fixed values whatever was set before.
class RCOutput : public ZV_HAL::RCOutput {
public:
    void init() override {}
    void set_freq(uint32_t chmask, uint16_t freq_hz) override {}
    uint16_t get_freq(uint8_t chan) override { return 0; }
    void enable_ch(uint8_t chan) override {}
    void disable_ch(uint8_t chan) override {}
    void write(uint8_t chan, uint16_t period_us) override {}
    void set_reversible_mask(uint32_t chanmask) override {}
    void set_reversed_mask(uint32_t chanmask) override {}
    uint32_t get_reversed_mask() override { return 0; }
    void update_channel_masks() override {}
    void disable_channel_mask_updates() override {}
    void enable_channel_mask_updates() override {}
    void cork() override {}
    void push() override {}
    uint16_t read(uint8_t chan) override { return 0; }
    // len counts channels, not bytes; that many entries are set to 0, so the array must hold at
    // least len of them.
    void read(uint16_t *period_us, uint8_t len) override;
    uint16_t read_last_sent(uint8_t chan) override { return 0; }
    void read_last_sent(uint16_t *period_us, uint8_t len) override;
    void set_failsafe_pwm(uint32_t chmask, uint16_t period_us) override {}
    bool force_safety_on(void) override { return false; }
    void force_safety_off(void) override {}
    bool enable_px4io_sbus_out(uint16_t rate_hz) override { return false; }
    bool serial_setup_output(uint8_t chan, uint32_t baudrate, uint32_t chanmask) override { return false; }
    bool serial_write_bytes(const uint8_t *bytes, uint16_t len) override { return false; }
    // 0 bytes read means that buf was not touched.
    uint16_t serial_read_bytes(uint8_t *buf, uint16_t len) override { return 0; }
    void serial_end(void) override {}
    void set_output_mode(uint32_t mask, enum output_mode mode) override {}
    // Clears mask because it is an output: otherwise the caller would go on with whatever it held
    // before.
    enum output_mode get_output_mode(uint32_t &mask) override
    {
        mask = 0;
        return MODE_PWM_NONE;
    }
    // banner_msg is not written or terminated, so it must not be printed after false.
    bool get_output_mode_banner(char banner_msg[], uint8_t banner_msg_len) const override { return false; }
    uint32_t get_disabled_channels(uint32_t digital_mask) override { return 0; }
    void set_default_rate(uint16_t rate_hz) override {}
    void set_telem_request_mask(uint32_t mask) override {}
    void set_bidir_dshot_mask(uint32_t mask) override {}
    void set_active_escs_mask(uint32_t mask) override {}
    void set_dshot_rate(uint8_t dshot_rate, uint16_t loop_rate_hz) override {}
    void set_dshot_esc_type(DshotEscType dshot_esc_type) override {}
    DshotEscType get_dshot_esc_type() const override { return DSHOT_ESC_NONE; }
    void send_dshot_command(uint8_t command, uint8_t chan, uint32_t command_timeout_ms, uint16_t repeat_count,
                            bool priority) override
    {
    }
    bool set_serial_led_num_LEDs(const uint16_t chan, uint8_t num_leds, output_mode mode,
                                 uint32_t clock_mask) override
    {
        return false;
    }
    void set_serial_led_rgb_data(const uint16_t chan, int8_t led, uint8_t red, uint8_t green, uint8_t blue) override
    {
    }
    void serial_led_send(const uint16_t chan) override {}
    void timer_info(ExpandingString &str) override {}
};

// With zero pages, a loop over the flash ends before it starts. Erase and write report failure,
// and ispageerased answers false, so no page passes for one that is ready to be written.
class Flash : public ZV_HAL::Flash {
public:
    uint32_t getpageaddr(uint32_t page) override { return 0; }
    uint32_t getpagesize(uint32_t page) override { return 0; }
    uint32_t getnumpages(void) override { return 0; }
    bool erasepage(uint32_t page) override { return false; }
    bool write(uint32_t addr, const void *buf, uint32_t count) override { return false; }
    void keep_unlocked(bool set) override {}
    bool ispageerased(uint32_t page) override { return false; }
};

// read returns false without filling frame, so the caller must not use its content. Gyro rates and
// biases pushed in are dropped.
class OpticalFlow : public ZV_HAL::OpticalFlow {
public:
    void init() override {}
    bool read(Data_Frame &frame) override { return false; }
    void push_gyro(float gyro_x, float gyro_y, float dt) override {}
    void push_gyro_bias(float gyro_x_bias, float gyro_y_bias) override {}
};

} // namespace Absent

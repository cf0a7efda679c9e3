#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL.h"
#include "core/param/ZV_Param.h"

/*
 * Received signal strength, 0..1. Its settings are not in the parameter tree, so TYPE stays
 * 0 and the strength is always 0.
 */
class ZV_RSSI {
public:
    enum class RssiType : int8_t {
        TYPE_DISABLED = 0,
        ANALOG_PIN = 1,
        RC_CHANNEL_VALUE = 2,
        RECEIVER = 3,
        PWM_PIN = 4,
        TELEMETRY_RADIO_RSSI = 5,
    };

    // The telemetry radio's strength, 0..1; the link layer supplies it.
    typedef float (*RadioRssiFn)();

    ZV_RSSI();
    ~ZV_RSSI();
    ZV_RSSI(const ZV_RSSI &) = delete;
    ZV_RSSI &operator=(const ZV_RSSI &) = delete;

    static ZV_RSSI *get_singleton() { return _singleton; }
    static const ZV_Param::GroupInfo var_info[];

    void init();
    bool enabled() const { return _type.get() != int8_t(RssiType::TYPE_DISABLED); }
    float read_receiver_rssi();
    uint8_t read_receiver_rssi_uint8() { return uint8_t(read_receiver_rssi() * 255.0f); }

    void set_radio_rssi_source(RadioRssiFn fn) { _radio_rssi = fn; }

    // (value - lower bound) / |high - low| clipped to 0..1; an inverted range is mirrored.
    static float scale_and_constrain_float_rssi(float current_value, float low_value, float high_value);

private:
    static ZV_RSSI *_singleton;

    float read_pin_rssi();
    float read_channel_rssi();
    float read_pwm_pin_rssi();

    ZV_Int8 _type;
    ZV_Int8 _pin;
    ZV_Float _pin_low_voltage;
    ZV_Float _pin_high_voltage;
    ZV_Int8 _channel;
    ZV_Int16 _channel_low_pwm;
    ZV_Int16 _channel_high_pwm;

    ZV_HAL::AnalogSource *_analog_source = nullptr;
    ZV_HAL::PWMSource _pwm_source;
    uint16_t _last_pwm_us = 0;
    uint32_t _last_pwm_ms = 0;
    RadioRssiFn _radio_rssi = nullptr;
};

namespace ZV {
ZV_RSSI *rssi();
}

/*
 * Reduces one of five signal-strength sources to a fraction from 0 to 1. read_receiver_rssi()
 * picks the source by TYPE on each call; the pin, channel, receiver and PWM cases pass a raw value
 * and two limits to scale_and_constrain_float_rssi(), while the radio callback's result is
 * returned as it comes. A source that is absent reads 0, the same as no signal. The analog source
 * is fetched in init(), so that must run after the settings are in place and before the first
 * analog read.
 */
#include "sensors/other/ZV_RSSI.h"

#include "core/rc/RC_Channel.h"
#include "core/rc/RC_Channels.h"

namespace {

constexpr uint32_t PWM_TIMEOUT_MS = 1000;

} // namespace

ZV_RSSI *ZV_RSSI::_singleton;

const ZV_Param::GroupInfo ZV_RSSI::var_info[] = {
    ZV_GROUPINFO("TYPE", 0, ZV_RSSI, _type, 0),
    ZV_GROUPINFO("ANA_PIN", 1, ZV_RSSI, _pin, -1),
    ZV_GROUPINFO("PIN_LOW", 2, ZV_RSSI, _pin_low_voltage, 0.0f),
    ZV_GROUPINFO("PIN_HIGH", 3, ZV_RSSI, _pin_high_voltage, 5.0f),
    ZV_GROUPINFO("CHANNEL", 4, ZV_RSSI, _channel, 0),
    ZV_GROUPINFO("CHAN_LOW", 5, ZV_RSSI, _channel_low_pwm, 1000),
    ZV_GROUPINFO("CHAN_HIGH", 6, ZV_RSSI, _channel_high_pwm, 2000),
    ZV_GROUPEND,
};

ZV_RSSI::ZV_RSSI()
{
    ZV_Param::setup_object_defaults(this, var_info);
    // One object at a time: a second one panics, while destroying the current one clears the
    // pointer and makes room for another.
    if (_singleton != nullptr) {
        ZV_HAL::panic("Too many RSSI sensors");
    }
    _singleton = this;
}

ZV_RSSI::~ZV_RSSI()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void ZV_RSSI::init()
{
    // If TYPE becomes 1 only after this call, the pointer stays null and the analog reading is 0
    // until init() runs again.
    if (hal.analogin != nullptr && _type.get() == int8_t(RssiType::ANALOG_PIN)) {
        _analog_source = hal.analogin->channel(_pin.get());
    }
}

float ZV_RSSI::read_receiver_rssi()
{
    switch (RssiType(_type.get())) {
    case RssiType::TYPE_DISABLED:
        return 0.0f;
    case RssiType::ANALOG_PIN:
        return read_pin_rssi();
    case RssiType::RC_CHANNEL_VALUE:
        return read_channel_rssi();
    case RssiType::RECEIVER: {
        // A negative value counts as no reading; otherwise 255 is full scale, so 51 gives 0.2.
        const int16_t rssi = RC_Channels::get_receiver_rssi();
        return rssi < 0 ? 0.0f : scale_and_constrain_float_rssi(float(rssi), 0.0f, 255.0f);
    }
    case RssiType::PWM_PIN:
        return read_pwm_pin_rssi();
    case RssiType::TELEMETRY_RADIO_RSSI:
        return _radio_rssi != nullptr ? _radio_rssi() : 0.0f;
    }
    return 0.0f;
}

float ZV_RSSI::read_pin_rssi()
{
    if (_analog_source == nullptr) {
        return 0.0f;
    }
    return scale_and_constrain_float_rssi(_analog_source->voltage_average(), _pin_low_voltage.get(),
                                          _pin_high_voltage.get());
}

float ZV_RSSI::read_channel_rssi()
{
    RC_Channels *channels = RC_Channels::get_singleton();
    // CHANNEL counts from 1 but channel() is indexed from 0. The default 0 fails the range test
    // and reads 0.
    const int8_t chan = _channel.get();
    if (channels == nullptr || chan < 1 || chan > RC_Channels::NUM_RC_CHANNELS) {
        return 0.0f;
    }
    const RC_Channel *c = channels->channel(uint8_t(chan - 1));
    if (c == nullptr) {
        return 0.0f;
    }
    return scale_and_constrain_float_rssi(float(c->get_radio_in()), float(_channel_low_pwm.get()),
                                          float(_channel_high_pwm.get()));
}

float ZV_RSSI::read_pwm_pin_rssi()
{
    if (!_pwm_source.set_pin(_pin.get(), "RSSI")) {
        return 0.0f;
    }
    const uint16_t pwm_us = _pwm_source.get_pwm_us();
    const uint32_t now = ZV_HAL::millis();
    // A width of 0 is no new pulse: the last width is held for 1000 ms, so a short gap does not
    // drop the strength to 0. The unsigned subtraction stays right when millis() wraps.
    if (pwm_us != 0) {
        _last_pwm_us = pwm_us;
        _last_pwm_ms = now;
    } else if (now - _last_pwm_ms > PWM_TIMEOUT_MS) {
        _last_pwm_us = 0;
    }
    if (_last_pwm_us == 0) {
        return 0.0f;
    }
    return scale_and_constrain_float_rssi(float(_last_pwm_us), float(_channel_low_pwm.get()),
                                          float(_channel_high_pwm.get()));
}

float ZV_RSSI::scale_and_constrain_float_rssi(float current_value, float low_value, float high_value)
{
    // Equal limits would make the range 0 and the division below meaningless.
    if (is_equal(low_value, high_value)) {
        return 0.0f;
    }
    // With low 2000, high 1000 and input 1250, the range is 1000, mirroring gives 2000 - 250 =
    // 1750, and the result is 0.75.
    const float range = fabsf(high_value - low_value);
    const bool inverted = high_value < low_value;
    const float lower = inverted ? high_value : low_value;
    const float upper = inverted ? low_value : high_value;
    float value = constrain_float(current_value, lower, upper);
    if (inverted) {
        // Mirror within the range so that the "low" end still reads 0.
        value = upper - (value - lower);
    }
    return constrain_float((value - lower) / range, 0.0f, 1.0f);
}

ZV_RSSI *ZV::rssi()
{
    return ZV_RSSI::get_singleton();
}

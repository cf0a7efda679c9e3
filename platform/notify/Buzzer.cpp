/*
 * Turns notify flags and events into buzzer patterns on a GPIO pin. Each update first compares the
 * shared flags with remembered copies to choose a pattern, then sets the pin from the bit for the
 * elapsed time. init must succeed before that, since it supplies the pin.
 */
#include "platform/notify/Buzzer.h"

#include "core/hal/ZV_HAL.h"
#include "platform/notify/ZV_Notify.h"

bool Buzzer::init()
{
    if (pNotify == nullptr || pNotify->get_buzz_types() == 0 || pNotify->get_buzz_pin() <= 0 ||
        hal.gpio == nullptr) {
        return false;
    }
    _pin = pNotify->get_buzz_pin();
    hal.gpio->pinMode(uint8_t(_pin), HAL_GPIO_OUTPUT);
    // Drive the silent level now whatever the pin held before.
    _on = true;
    // With _on forced to true, this call gets past the no-change test and really writes the pin.
    on(false);
    _armed = ZV_Notify::flags.armed != 0;
    _failsafe_battery = ZV_Notify::flags.failsafe_battery != 0;
    return true;
}

void Buzzer::on(bool turn_on)
{
    if (turn_on == _on) {
        return;
    }
    _on = turn_on;
    const uint8_t level = pNotify->get_buzz_level() != 0 ? 1 : 0;
    hal.gpio->write(uint8_t(_pin), turn_on ? level : uint8_t(!level));
}

void Buzzer::update()
{
    update_pattern_to_play();
    update_playing_pattern();
}

void Buzzer::play_pattern(uint32_t pattern, uint32_t now_ms)
{
    _pattern = pattern;
    _pattern_start_ms = now_ms;
}

void Buzzer::update_pattern_to_play()
{
    const uint32_t now = ZV_HAL::millis();
    const ZV_Notify::notify_flags_and_values_type &f = ZV_Notify::flags;

    if (ZV_Notify::events.event_0) {
        play_pattern(PATTERN_SINGLE, now);
        return;
    }
    // A flag change that outlasts the hold is still found, as the remembered copies are updated
    // only below.
    if (now - _pattern_start_ms < _hold_ms) {
        return;
    }
    if ((f.gyro_calibrated != 0) != _gyro_calibrated) {
        _gyro_calibrated = f.gyro_calibrated != 0;
        // No return here, so a later match in the same pass replaces this pattern.
        play_pattern(PATTERN_GYRO_CALIBRATED, now);
    }
    if (f.pre_arm_check != 0 && !_pre_arm_check) {
        _pre_arm_check = true;
        play_pattern(PATTERN_PRE_ARM_OK, now);
    }
    if ((f.armed != 0) != _armed) {
        _armed = f.armed != 0;
        play_pattern(_armed ? PATTERN_ARMED : PATTERN_DISARMED, now);
        return;
    }
    if ((f.ekf_bad != 0) != _ekf_bad) {
        _ekf_bad = f.ekf_bad != 0;
        if (_ekf_bad) {
            play_pattern(PATTERN_EKF_BAD, now);
        }
        return;
    }
    // Tests the level, not a change, so the pattern restarts after each hold while the flag stays
    // set.
    if (f.vehicle_lost != 0) {
        play_pattern(PATTERN_VEHICLE_LOST, now);
        return;
    }
    if (f.failsafe_battery != 0) {
        play_pattern(PATTERN_BATTERY_FAILSAFE, now);
    }
}

void Buzzer::update_playing_pattern()
{
    if (_pattern == 0) {
        return;
    }
    const uint32_t elapsed = ZV_HAL::millis() - _pattern_start_ms;
    if (elapsed < PATTERN_MS) {
        // Bit 31 plays first: at 250 ms the step is 2, so bit 29 decides.
        on((_pattern & (1U << (31 - elapsed / STEP_MS))) != 0);
    } else {
        on(false);
        _pattern = 0;
    }
}

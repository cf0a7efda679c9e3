/*
 * Plays one pattern at a time, held as a 32-bit word whose top bit comes first. The step follows
 * from the time since the pattern began, so calls to update more than 100 ms apart can skip steps.
 * A zero word means nothing is playing.
 */
#pragma once

#include <stdint.h>

#include "platform/notify/NotifyDevice.h"

// A buzzer on a GPIO pin playing 32-step on/off patterns of 100 ms each.
class Buzzer : public NotifyDevice {
public:
    // hold_ms counts from a pattern's start; until it has passed, flags cannot start another, but
    // event_0 can.
    explicit Buzzer(uint32_t hold_ms) : _hold_ms(hold_ms) {}

    bool init() override;
    void update() override;

    void on(bool turn_on);
    bool is_on() const { return _on; }
    uint32_t pattern() const { return _pattern; }

    static constexpr uint32_t PATTERN_SINGLE = 0x80000000U;
    static constexpr uint32_t PATTERN_GYRO_CALIBRATED = 0x92492000U;
    // Three 100 ms beeps with 100 ms gaps, then one second on.
    static constexpr uint32_t PATTERN_PRE_ARM_OK = 0xABFF0000U;
    // 30 set bits: 3 s on, then 200 ms silent.
    static constexpr uint32_t PATTERN_ARMED = 0xFFFFFFFCU;
    static constexpr uint32_t PATTERN_DISARMED = 0x80000000U;
    static constexpr uint32_t PATTERN_EKF_BAD = 0xED400000U;
    static constexpr uint32_t PATTERN_VEHICLE_LOST = 0xA0000000U;
    static constexpr uint32_t PATTERN_BATTERY_FAILSAFE = 0x80000000U;

private:
    void update_pattern_to_play();
    void update_playing_pattern();
    void play_pattern(uint32_t pattern, uint32_t now_ms);

    static constexpr uint32_t STEP_MS = 100;
    static constexpr uint32_t PATTERN_MS = 32 * STEP_MS;

    int8_t _pin = -1;
    bool _on = false;
    bool _armed = false;
    bool _failsafe_battery = false;
    bool _ekf_bad = false;
    bool _gyro_calibrated = false;
    bool _pre_arm_check = false;
    uint32_t _pattern = 0;
    uint32_t _pattern_start_ms = 0;
    uint32_t _hold_ms;
};

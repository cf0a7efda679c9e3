#pragma once

#include <stdint.h>

#include "core/hal/Semaphores.h"
#include "platform/notify/MMLPlayer.h"
#include "platform/notify/NotifyDevice.h"

/*
 * The tone output's notification device: changes of the flags and events become one of 32
 * built-in tunes, alarm tunes keep sounding while their condition lasts, and any tune text
 * (MAVLink PLAY_TUNE) is played as given. The notes are played from a 1 kHz timer callback.
 */
class ZV_ToneAlarm : public NotifyDevice {
public:
    static constexpr uint8_t TUNE_COUNT = 32;
    static constexpr uint8_t TEXT_MAX = 99;
    static constexpr uint32_t CONT_TONE_RESTART_MS = 2000;

    struct Tone {
        const char *str;
        bool continuous;
    };
    static const Tone _tones[TUNE_COUNT];

    enum TuneIndex : int8_t {
        NONE = -1,
        NEGATIVE_QUIET = 0,
        NEGATIVE_LOUD = 1,
        NEUTRAL_QUIET = 2,
        NEUTRAL_LOUD = 3,
        POSITIVE_QUIET = 4,
        POSITIVE_LOUD = 5,
        READY_LOUD = 6,
        READY_QUIET = 7,
        ATTENTION = 8,
        ARMING = 9,
        EVENT_8_TUNE = 10,
        CONTINUOUS_11 = 11,
        VEHICLE_LOST = 12,
        BATTERY_ALERT = 13,
        COMPASS_CALIBRATING = 14,
        FLAG_BYTE_24_TUNE = 15,
        COUNT_1 = 16,
        COUNT_7 = 22,
        EVENT_13_TUNE = 23,
        EVENT_17_TUNE = 24,
        EVENT_18_TUNE = 25,
        FLAG_BYTE_19_TUNE = 26,
        POWER_OFF = 27,
        PRE_ARM_FAILING = 28,
        STARTUP_WITH_CARD = 29,
        STARTUP_WITHOUT_CARD = 30,
        ESTIMATOR_ALERT = 31,
    };

    bool init() override;
    void update() override;
    void play_tune(const char *text) override;

    void play_tone(int8_t index);
    void check_cont_tone();
    void stop_cont_tone();

    int8_t cont_tone() const { return _cont_tone_playing; }
    int8_t last_tone() const { return _tone_playing; }
    bool player_playing() const { return _mml_player.playing(); }

private:
    void _timer_task();
    void compass_cal_changed(bool set);

    struct {
        bool armed;
        bool failsafe_battery;
        bool parachute_release;
        bool pre_arm_check;
        bool failsafe_radio;
        bool failsafe_gcs;
        bool failsafe_ekf;
        bool vehicle_lost;
        bool compass_cal_running;
        bool powering_off;
        bool flag_byte_19;
        bool flag_byte_24;
        bool flag_byte_27;
    } _flags{};
    // True when the flag differs from its remembered copy, which then follows it.
    static bool changed(bool &remembered, uint8_t flag);
    bool _have_played_ready_tone = false;

    int8_t _cont_tone_playing = NONE;
    int8_t _tone_playing = NONE;
    uint32_t _tone_beginning_ms = 0;

    char _tone_buf[TEXT_MAX + 1] = {};
    MMLPlayer _mml_player;
    HAL_Semaphore _sem;
};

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
        QUIET_NEG_FEEDBACK = 0,
        LOUD_NEG_FEEDBACK = 1,
        QUIET_NEU_FEEDBACK = 2,
        LOUD_NEU_FEEDBACK = 3,
        QUIET_POS_FEEDBACK = 4,
        LOUD_POS_FEEDBACK = 5,
        LOUD_READY_OR_FINISHED = 6,
        QUIET_READY_OR_FINISHED = 7,
        LOUD_ATTENTION_NEEDED = 8,
        ARMING_WARNING = 9,
        LOUD_WP_COMPLETE = 10,
        LOUD_LAND_WARNING_CTS = 11,
        LOUD_VEHICLE_LOST_CTS = 12,
        LOUD_BATTERY_ALERT_CTS = 13,
        QUIET_COMPASS_CALIBRATING_CTS = 14,
        WAITING_FOR_THROW = 15,
        LOUD_1 = 16,
        LOUD_7 = 22,
        TUNE_23 = 23,
        TUNE_24 = 24,
        TUNE_25 = 25,
        TUNE_26_CTS = 26,
        POWER_OFF = 27,
        PRE_ARM_FAILING = 28,
        STARTUP_WITH_CARD = 29,
        STARTUP_WITHOUT_CARD = 30,
        EKF_ALERT_CTS = 31,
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

/*
 * Turns changes of the shared flags and one-shot events into built-in tunes. update compares each
 * flag with a remembered copy, and play_tone passes the chosen text to play_tune, which hands it
 * to the player that the timer callback advances. The semaphore guards the player and its text
 * buffer between those two paths. A continuous tune is also remembered as the current alarm, so
 * check_cont_tone can bring it back after a short tune has interrupted it. Each new tune replaces
 * the one playing, so within one update the last match is what sounds.
 */
#include "platform/notify/ZV_ToneAlarm.h"

#include <string.h>

#include "core/hal/ZV_HAL.h"
#include "platform/notify/ZV_Notify.h"

// TuneIndex values are positions in this table, so rows must not be moved or inserted without
// changing the enum. Rows 16 to 22 must stay consecutive, because update computes their index from
// event_count.
const ZV_ToneAlarm::Tone ZV_ToneAlarm::_tones[TUNE_COUNT] = {
    {"MFT200L4<<<B#A#2", false},
    {"MFT100L4>B#A#2P8B#A#2", false},
    {"MFT200L4<B#", false},
    {"MFT100L4>B#", false},
    {"MFT200L4<A#B#", false},
    {"MFT100L4>A#B#", false},
    {"MFT100L4>G#6A#6B#4", false},
    {"MFT200L4<G#6A#6B#4", false},
    {"MFT100L4>A#A#A#A#", false},
    {"MNT75L1O2G", false},
    {"MFT200L8G>C3", false},
    {"MBT200L2A-G-A-G-A-G-", true},
    {"MBT200>A#1", true},
    {"MBNT255>A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8", true},
    {"MBNT255<C16P2", true},
    {"MBNT90L4O2A#O3DFN0N0N0", true},
    {"MFT100L8>B", false},
    {"MFT100L8>BB", false},
    {"MFT100L8>BBB", false},
    {"MFT100L8>BBBB", false},
    {"MFT100L8>BBBBB", false},
    {"MFT100L8>BBBBBB", false},
    {"MFT100L8>BBBBBBB", false},
    {"MFT100L20>C#D#", false},
    {"MFT100L10DBDB>", false},
    {"MFT100L10>BBBBBBBB", false},
    {"MBT255L8>A+AA-", true},
    {"MFMST200L32O3ceP32cdP32ceP32c<c>c<cccP8L32>c>c<P32<c<c", false},
    {"MFT200L4<B#4A#6G#6", false},
    {"MFT240L8O4aO5dcO4aO5dcO4aO5dcL16dcdcdcdc", false},
    {"MNBGG", false},
    {"MBNT255>A#8A#8A#8A#8P8A#8A#8A#8A#8P8A#8A#8A#8A#8P8A#8A#8A#8A#8", true},
};

namespace {
// Must match the place of event_count in the events union, where fourteen one-bit fields come
// before it.
constexpr uint8_t EVENT_COUNT_SHIFT = 14;
constexpr uint32_t EVENT_COUNT_MASK = 7U << EVENT_COUNT_SHIFT;
} // namespace

bool ZV_ToneAlarm::changed(bool &remembered, uint8_t flag)
{
    // Reduced to a bool first, so a flag byte going from 1 to 2 is no change.
    const bool now = flag != 0;
    if (now == remembered) {
        return false;
    }
    remembered = now;
    return true;
}

bool ZV_ToneAlarm::init()
{
    if (pNotify == nullptr || pNotify->get_buzz_types() == 0 || hal.util == nullptr ||
        !hal.util->toneAlarm_init(uint8_t(pNotify->get_buzz_types()))) {
        return false;
    }
    _mml_player.set_notify(pNotify);
    // Copying the current state keeps a unit that is already armed or in battery failsafe from
    // sounding as if that had just happened.
    _flags.armed = ZV_Notify::flags.armed != 0;
    _flags.failsafe_battery = ZV_Notify::flags.failsafe_battery != 0;
    // Checks that pass at start-up play nothing.
    _flags.pre_arm_check = true;
    _cont_tone_playing = NONE;
    // Registered once the player has its hub, since the callback may run from here on.
    hal.scheduler->register_timer_process(FUNCTOR_BIND_MEMBER(&ZV_ToneAlarm::_timer_task, void));
    play_tone(pNotify->hooks().system_directory_exists() ? STARTUP_WITH_CARD : STARTUP_WITHOUT_CARD);
    return true;
}

void ZV_ToneAlarm::_timer_task()
{
    WITH_SEMAPHORE(_sem);
    _mml_player.update();
}

// The text is copied, so the caller's buffer need only last for the call; anything past 99
// characters is cut. The lock is held from stop to play, so the timer never advances the player
// while the buffer is being rewritten.
void ZV_ToneAlarm::play_tune(const char *text)
{
    WITH_SEMAPHORE(_sem);
    _mml_player.stop();
    strncpy(_tone_buf, text, TEXT_MAX);
    _tone_buf[TEXT_MAX] = 0;
    _mml_player.play(_tone_buf);
}

void ZV_ToneAlarm::play_tone(int8_t index)
{
    if (index < 0 || index >= int8_t(TUNE_COUNT)) {
        return;
    }
    _tone_beginning_ms = ZV_HAL::millis();
    _tone_playing = index;
    // A short tune leaves the remembered alarm alone, which is what allows it to resume.
    if (_tones[index].continuous) {
        _cont_tone_playing = index;
    }
    play_tune(_tones[index].str);
}

// Resumes an interrupted alarm. If a short tune starts at 1000 ms, the alarm returns on the first
// update after 3000 ms. play_tone then makes both indices equal, so it is not restarted again on
// each update.
void ZV_ToneAlarm::check_cont_tone()
{
    if (_cont_tone_playing != NONE && _cont_tone_playing != _tone_playing &&
        ZV_HAL::millis() - _tone_beginning_ms > CONT_TONE_RESTART_MS) {
        play_tone(_cont_tone_playing);
    }
}

void ZV_ToneAlarm::stop_cont_tone()
{
    // Silences the output only if the alarm itself was the last tone started. A short tune that
    // has interrupted it plays to its end, and the alarm is just forgotten.
    if (_cont_tone_playing == _tone_playing) {
        play_tune("");
        _tone_playing = NONE;
    }
    _cont_tone_playing = NONE;
}

void ZV_ToneAlarm::compass_cal_changed(bool set)
{
    if (set) {
        // The first call only registers the continuous tone, as the second replaces it at once.
        // The calibration tone is then heard when check_cont_tone restores it, over two seconds
        // later.
        play_tone(COMPASS_CALIBRATING);
        play_tone(POSITIVE_QUIET);
    } else if (_cont_tone_playing == COMPASS_CALIBRATING) {
        stop_cont_tone();
    }
}

void ZV_ToneAlarm::update()
{
    if (pNotify == nullptr || pNotify->get_buzz_types() == 0) {
        return;
    }
    check_cont_tone();

    const ZV_Notify::notify_flags_and_values_type &f = ZV_Notify::flags;
    ZV_Notify::notify_events_type &events = ZV_Notify::events;

    // Power-off outranks the rest: its tune starts once, and each later update with the flag set
    // returns here so that nothing replaces it.
    if (f.powering_off) {
        if (!_flags.powering_off) {
            play_tone(POWER_OFF);
        }
        _flags.powering_off = true;
        return;
    }
    if (changed(_flags.compass_cal_running, f.compass_cal_running)) {
        compass_cal_changed(_flags.compass_cal_running);
    }
    // The early returns let a calibration result sound alone. Other events of this update get no
    // tune, since the hub clears them afterwards, but flag changes are still found later because
    // their remembered copies have not moved.
    if (events.compass_cal_started || events.compass_cal_canceled) {
        play_tone(NEUTRAL_QUIET);
        return;
    }
    if (events.compass_cal_saved || events.event_20) {
        play_tone(READY_QUIET);
        return;
    }
    if (events.compass_cal_failed || events.event_21) {
        play_tone(NEUTRAL_QUIET);
        return;
    }
    if (events.event_19) {
        play_tone(NEUTRAL_QUIET);
        return;
    }
    if (changed(_flags.flag_byte_27, f.flag_byte_27)) {
        compass_cal_changed(_flags.flag_byte_27);
    }
    // While either calibration flag is set, the checks below are skipped and their flag copies
    // stay as they were.
    if (_flags.compass_cal_running || _flags.flag_byte_27) {
        return;
    }

    const bool armed = f.armed != 0;
    if (armed) {
        if (events.event_4 || events.event_7) {
            play_tone(READY_LOUD);
        }
        if (events.event_5) {
            play_tone(NEGATIVE_LOUD);
        }
    }
    if (events.event_8) {
        play_tone(EVENT_8_TUNE);
    }
    if (events.event_1) {
        play_tone(armed ? NEUTRAL_LOUD : NEUTRAL_QUIET);
    }
    if (events.event_2) {
        play_tone(armed ? NEGATIVE_LOUD : NEGATIVE_QUIET);
    }
    if (events.event_3) {
        play_tone(ATTENTION);
    }
    if (events.event_0) {
        play_tone(NEGATIVE_QUIET);
    }

    const bool link_failsafe_changes[] = {changed(_flags.failsafe_radio, f.failsafe_radio),
                                          changed(_flags.failsafe_gcs, f.failsafe_gcs)};
    // Read after changed has run, so these are the new states. Entering a link failsafe sounds
    // only when disarmed; leaving it sounds in both cases.
    const bool link_failsafe_set[] = {_flags.failsafe_radio, _flags.failsafe_gcs};
    for (uint8_t i = 0; i < 2; i++) {
        if (!link_failsafe_changes[i]) {
            continue;
        }
        if (link_failsafe_set[i]) {
            if (!armed) {
                play_tone(NEGATIVE_QUIET);
            }
        } else {
            play_tone(armed ? POSITIVE_LOUD : POSITIVE_QUIET);
        }
    }

    // The copy starts as true, so checks failing at start-up are noted silently. The first later
    // pass plays the ready tone, and only from then on does a new failure sound.
    if (changed(_flags.pre_arm_check, f.pre_arm_check)) {
        if (_flags.pre_arm_check) {
            play_tone(READY_QUIET);
            _have_played_ready_tone = true;
        } else if (_have_played_ready_tone) {
            play_tone(PRE_ARM_FAILING);
        }
    }
    if (changed(_flags.armed, f.armed)) {
        if (_flags.armed) {
            play_tone(ARMING);
        } else {
            play_tone(NEUTRAL_QUIET);
            // Disarming ends the current alarm but not the tone just started, which is now the
            // last one played. The copy of flag_byte_19 still dates from an earlier update here,
            // as it is refreshed further down.
            if (!_flags.flag_byte_19) {
                stop_cont_tone();
            }
        }
    }
    // changed has to come first in the condition: it updates the copy on clearing too, so the next
    // rise is noticed.
    if (changed(_flags.failsafe_battery, f.failsafe_battery) && _flags.failsafe_battery) {
        play_tone(BATTERY_ALERT);
    }
    if (changed(_flags.parachute_release, f.parachute_release) && _flags.parachute_release) {
        play_tone(ATTENTION);
    }
    if (changed(_flags.vehicle_lost, f.vehicle_lost)) {
        if (_flags.vehicle_lost) {
            play_tone(VEHICLE_LOST);
        } else {
            stop_cont_tone();
        }
    }
    if (changed(_flags.flag_byte_24, f.flag_byte_24)) {
        if (_flags.flag_byte_24) {
            play_tone(FLAG_BYTE_24_TUNE);
        } else {
            stop_cont_tone();
        }
    }
    if (changed(_flags.flag_byte_19, f.flag_byte_19)) {
        if (_flags.flag_byte_19) {
            play_tone(FLAG_BYTE_19_TUNE);
        } else {
            stop_cont_tone();
        }
    }

    if (events.event_13) {
        play_tone(EVENT_13_TUNE);
        events.event_13 = 0;
    }
    if (events.event_count != 0) {
        // Counts 1 to 7 select rows 16 to 22: a count of 3 gives 16 - 1 + 3 = 18, the tune with
        // three notes.
        play_tone(int8_t(COUNT_1 - 1 + events.event_count));
        // Clears the three count bits in one atomic step and leaves the other events untouched.
        __atomic_fetch_and(&events.value, ~EVENT_COUNT_MASK, __ATOMIC_ACQ_REL);
    }
    if (events.event_17) {
        play_tone(EVENT_17_TUNE);
        events.event_17 = 0;
    }
    if (events.event_18) {
        play_tone(EVENT_18_TUNE);
        events.event_18 = 0;
    }
    if (changed(_flags.failsafe_ekf, f.failsafe_ekf) && _flags.failsafe_ekf) {
        play_tone(ESTIMATOR_ALERT);
    }
}

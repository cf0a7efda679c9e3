/*
 * Does the work common to camera drivers: it limits the picture rate, watches the feedback pin,
 * and logs and reports pictures. take_picture sets up the pin, checks the minimum gap, calls the
 * driver's trigger_pic and, on success, updates the counter, time and location that record_picture
 * then reads. Feedback edges are counted separately, by pin interrupt or, if that cannot be
 * attached, by a polled timer callback.
 */
#include "platform/peripherals/ZV_Camera_Backend.h"

#include "core/common/LogPacketHeader.h"
#include "core/hal/ZV_HAL.h"
#include "estimation/ahrs/ZV_AHRS.h"
#include "link/gcs/GCS.h"
#include "link/logger/LogStructure.h"
#include "link/logger/ZV_Logger.h"
#include "sensors/gps/ZV_GPS.h"

extern const ZV_HAL::HAL &hal;

namespace {

// Packed because the bytes are written to the log as they stand. The fields after the header add
// up to 43 bytes, so changing one changes the record and trips the assert below.
struct __attribute__((packed)) log_Camera {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    uint16_t image_number;
    uint32_t gps_time;
    uint16_t gps_week;
    int32_t latitude;
    int32_t longitude;
    int32_t altitude;
    int32_t altitude_rel;
    int32_t altitude_gps;
    int16_t roll;
    int16_t pitch;
    uint16_t yaw;
};
static_assert(sizeof(log_Camera) == 46, "CAM and TRIG records are 46 bytes");

int32_t alt_above_home_cm(const Location &loc)
{
    int32_t alt_cm = 0;
    // A failed conversion gives 0, the same as a picture taken at home height.
    return loc.get_alt_cm(Location::AltFrame::ABOVE_HOME, alt_cm) ? alt_cm : 0;
}

} // namespace

void ZV_Camera_Backend::detach_feedback_input()
{
    // Only an attached interrupt is undone; in polling mode or before setup there is none.
    if (_feedback_irq_attached) {
        hal.gpio->detach_interrupt(uint8_t(_params.feedback_pin));
    }
}

bool ZV_Camera_Backend::take_picture()
{
    // Done before the trigger, so that the pin is already being watched when this picture's
    // feedback arrives.
    setup_feedback_input();

    const uint32_t now_ms = ZV_HAL::millis();
    const float min_gap_ms = _params.interval_min_s * 1000.0f;
    // The unsigned difference survives the millisecond counter's wrap: now 5 and last 4294967290
    // give 11 ms. _pictured keeps the initial time of 0 from blocking a first picture soon after
    // boot, and a minimum of 0 never blocks.
    if (_pictured && float(now_ms - _last_picture_ms) < min_gap_ms) {
        _trigger_pending = true;
        return false;
    }
    // A failed trigger leaves the counter and time alone, so the next try does not have to wait
    // out the gap.
    if (!trigger_pic()) {
        return false;
    }
    _trigger_pending = false;
    _pictured = true;
    _image_index++;
    _last_picture_ms = now_ms;
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    if (ahrs != nullptr) {
        ahrs->get_location(_last_location);
    }
    record_picture();
    return true;
}

void ZV_Camera_Backend::take_multiple_pictures(uint32_t interval_ms, int16_t total_num)
{
    // Only stores the series, replacing any earlier one; no picture is taken here.
    _capture_interval_ms = interval_ms;
    _capture_remaining = total_num;
}

void ZV_Camera_Backend::stop_capture()
{
    _capture_interval_ms = 0;
    _capture_remaining = 0;
}

void ZV_Camera_Backend::setup_feedback_input()
{
    // A pin outside 0 to 255 returns without marking the setup as done, so a pin set later is
    // picked up at the next picture.
    if (_feedback_setup_done || _params.feedback_pin < 0 || _params.feedback_pin > UINT8_MAX) {
        return;
    }
    _feedback_setup_done = true;
    const uint8_t pin = uint8_t(_params.feedback_pin);
    const uint8_t active = _params.feedback_polarity != 0 ? 1 : 0;
    hal.gpio->pinMode(pin, HAL_GPIO_INPUT);
    // Hold the pin at its idle level so an open line reads as no picture.
    hal.gpio->write(pin, uint8_t(!active));
    // Starting from the idle level lets the first poll count a pin that is already active.
    _feedback_last_level = uint8_t(!active);
    const auto edge = active ? ZV_HAL::GPIO::INTERRUPT_RISING : ZV_HAL::GPIO::INTERRUPT_FALLING;
    if (hal.gpio->attach_interrupt(pin, FUNCTOR_BIND_MEMBER(&ZV_Camera_Backend::feedback_interrupt, void, uint8_t, bool, uint32_t), edge)) {
        _feedback_irq_attached = true;
        return;
    }
    if (!_feedback_timer_done) {
        _feedback_timer_done = true;
        hal.scheduler->register_timer_process(FUNCTOR_BIND_MEMBER(&ZV_Camera_Backend::feedback_poll, void));
    }
}

void ZV_Camera_Backend::feedback_interrupt(uint8_t pin, bool level, uint32_t timestamp_us)
{
    _feedback_time_us = timestamp_us;
    // Wraps from 65535 to 0, so compare counts by their 16-bit difference.
    _feedback_count = uint16_t(_feedback_count + 1);
}

void ZV_Camera_Backend::feedback_poll()
{
    const uint8_t level = hal.gpio->read(uint8_t(_params.feedback_pin)) != 0 ? 1 : 0;
    const uint8_t active = _params.feedback_polarity != 0 ? 1 : 0;
    // Counts only the change into the active level. With active = 1, the readings 0, 1, 1, 0, 1
    // count two pictures.
    if (level != _feedback_last_level && level == active) {
        _feedback_time_us = ZV_HAL::micros64();
        _feedback_count = uint16_t(_feedback_count + 1);
    }
    _feedback_last_level = level;
}

void ZV_Camera_Backend::record_picture()
{
    // With a feedback pin the picture is logged only as triggered, and no feedback message is
    // prepared.
    if (_params.feedback_pin >= 0) {
        write_picture_log(LOG_TRIG_MSG);
        return;
    }
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    const ZV_GPS *gps = ZV_GPS::get_singleton();
    // Cleared first, so without an AHRS the angles are 0 and not those of the previous picture.
    _feedback = mavlink_camera_feedback_t{};
    _feedback.time_usec = gps != nullptr ? gps->time_epoch_usec() : 0;
    _feedback.cam_idx = _instance;
    _feedback.img_idx = _image_index;
    _feedback.lat = _last_location.lat;
    _feedback.lng = _last_location.lng;
    // Centimetres to metres: 12345 becomes 123.45.
    _feedback.alt_msl = float(_last_location.alt) * 0.01f;
    _feedback.alt_rel = float(alt_above_home_cm(_last_location)) * 0.01f;
    if (ahrs != nullptr) {
        _feedback.roll = float(ahrs->roll_sensor()) * 0.01f;
        _feedback.pitch = float(ahrs->pitch_sensor()) * 0.01f;
        _feedback.yaw = float(ahrs->yaw_sensor()) * 0.01f;
    }
    _feedback.completed_captures = _image_index;
    // Set before the message is requested, because send_camera_feedback sends nothing until it is
    // true.
    _feedback_ready = true;
    GCS *g = GCS::get_singleton();
    if (g != nullptr) {
        g->send_message(MSG_CAMERA_FEEDBACK);
    }
    write_picture_log(LOG_CAM_MSG);
}

void ZV_Camera_Backend::write_picture_log(uint8_t msg_type) const
{
    ZV_Logger *logger = ZV_Logger::get_singleton();
    if (logger == nullptr || _params.log_bit == 0 || !logger->should_log(_params.log_bit)) {
        return;
    }
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    const ZV_GPS *gps = ZV_GPS::get_singleton();
    int32_t gps_alt_cm = 0;
    uint32_t gps_time_ms = 0;
    uint16_t gps_week = 0;
    if (gps != nullptr) {
        gps_time_ms = gps->time_week_ms(gps->primary_sensor());
        gps_week = gps->time_week(gps->primary_sensor());
        // Without a 3D fix the logged GPS altitude stays 0, while the GPS time and week are still
        // filled in.
        if (gps->status() >= ZV_GPS::GPS_OK_FIX_3D) {
            gps_alt_cm = gps->location().alt;
        }
    }
    // The values are matched to log_Camera by position, so their order has to follow the struct.
    const log_Camera pkt{
        LOG_PACKET_HEADER_INIT(msg_type),
        ZV_HAL::micros64(),
        _instance,
        _image_index,
        gps_time_ms,
        gps_week,
        _last_location.lat,
        _last_location.lng,
        _last_location.alt,
        alt_above_home_cm(_last_location),
        gps_alt_cm,
        int16_t(ahrs != nullptr ? ahrs->roll_sensor() : 0),
        int16_t(ahrs != nullptr ? ahrs->pitch_sensor() : 0),
        uint16_t(ahrs != nullptr ? ahrs->yaw_sensor() : 0),
    };
    logger->WriteCriticalBlock(&pkt, sizeof(pkt));
}

void ZV_Camera_Backend::send_camera_feedback(mavlink_channel_t chan) const
{
    if (_feedback_ready) {
        mavlink_msg_camera_feedback_send_struct(chan, &_feedback);
    }
}

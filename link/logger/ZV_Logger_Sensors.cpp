// Records whose values the logger reads from other subsystems. Kept apart so that a program
// that never writes them does not need those subsystems.
#include <string.h>

#include "core/hal/ZV_HAL.h"
#include "core/rc/RC_Channels.h"
#include "core/servo/SRV_Channels.h"
#include "link/logger/ZV_Logger.h"
#include "sensors/compass/Compass.h"
#include "sensors/imu/ZV_InertialSensor.h"

// Spreads one sample of 16 channels over two records: channels 0 to 13 in the first, channels 14
// and 15 with the override mask and flags in the second. Without an RC_Channels instance both
// records are still written, with all values zero.
void ZV_Logger::Write_RCIN()
{
    uint16_t values[16] = {};
    const RC_Channels *rc = RC_Channels::get_singleton();
    uint8_t flags = 0;
    uint16_t override_mask = 0;
    if (rc != nullptr) {
        RC_Channels::get_radio_in(values, 16);
        override_mask = RC_Channels::get_override_mask();
        // Bit 0 marks valid input and bit 1 marks failsafe. They are tested independently, so both
        // together give 3.
        if (rc->has_valid_input()) {
            flags |= 1U << 0;
        }
        if (rc->in_rc_failsafe()) {
            flags |= 1U << 1;
        }
    }
    // Read once, so that both records carry the same time and can be matched in the log.
    const uint64_t now = ZV_HAL::micros64();
    log_RCIN pkt{LOG_PACKET_HEADER_INIT(LOG_RCIN_MSG), now, {}};
    for (uint8_t i = 0; i < 14; i++) {
        pkt.chan[i] = values[i];
    }
    WriteBlock(&pkt, sizeof(pkt));
    const log_RCI2 pkt2{LOG_PACKET_HEADER_INIT(LOG_RCI2_MSG), now, values[14], values[15], override_mask, flags};
    WriteBlock(&pkt2, sizeof(pkt2));
}

void ZV_Logger::Write_RCOUT()
{
    if (hal.rcout == nullptr) {
        return;
    }
    const uint64_t now = ZV_HAL::micros64();
    // One output in use as other than a GPIO is enough to write the record, which then holds all
    // fourteen widths, those of GPIO outputs included. With all fourteen as GPIOs it is left out.
    bool any_output = false;
    for (uint8_t i = 0; i < 14; i++) {
        any_output = any_output || !SRV_Channels::is_GPIO(i);
    }
    if (any_output) {
        uint16_t widths[14] = {};
        hal.rcout->read(widths, 14);
        log_RCOUT pkt{LOG_PACKET_HEADER_INIT(LOG_RCOU_MSG), now, {}};
        memcpy(pkt.chan, widths, sizeof(widths));
        WriteBlock(&pkt, sizeof(pkt));
    }
    bool any_high_output = false;
    for (uint8_t i = 14; i < 18; i++) {
        any_high_output = any_high_output || !SRV_Channels::is_GPIO(i);
    }
    if (any_high_output) {
        log_RCOUT2 pkt{LOG_PACKET_HEADER_INIT(LOG_RCO2_MSG), now, {}};
        for (uint8_t i = 0; i < 4; i++) {
            // Output 14 lands in chan[0] and output 17 in chan[3].
            pkt.chan[i] = hal.rcout->read(uint8_t(14 + i));
        }
        WriteBlock(&pkt, sizeof(pkt));
    }
}

void ZV_Logger::Write_Power()
{
    uint16_t flags = 0;
    uint16_t accumulated = 0;
    // Without an analog input driver the record is still written, with both flag words zero.
    if (hal.analogin != nullptr) {
        flags = hal.analogin->power_status_flags();
        accumulated = hal.analogin->accumulated_power_status_flags();
    }
    uint8_t safety = uint8_t(hal.util->safety_switch_state());
    // The armed state is merged into the same byte as bit 2: a switch state of 1 while armed is
    // logged as 1 | 4 = 5.
    if (hal.util->get_soft_armed()) {
        safety |= 1U << 2;
    }
    // This board measures neither voltage.
    const log_POWR pkt{
        LOG_PACKET_HEADER_INIT(LOG_POWR_MSG), ZV_HAL::micros64(), log_no_value(), log_no_value(), flags, accumulated,
        safety,
    };
    WriteBlock(&pkt, sizeof(pkt));
}

// Writes one record per compass, all with the same time so that they read as one sample. Without a
// compass instance nothing is written.
void ZV_Logger::Write_Compass()
{
    const Compass *compass = Compass::get_singleton();
    if (compass == nullptr) {
        return;
    }
    const uint64_t now = ZV_HAL::micros64();
    for (uint8_t i = 0; i < compass->get_count(); i++) {
        const Vector3f &field = compass->get_field(i);
        const Vector3f &offsets = compass->get_offsets(i);
        const Vector3f &motor = compass->get_motor_offsets(i);
        const log_MAG pkt{
            LOG_PACKET_HEADER_INIT(LOG_MAG_MSG),
            now,
            i,
            int16_t(field.x),
            int16_t(field.y),
            int16_t(field.z),
            int16_t(offsets.x),
            int16_t(offsets.y),
            int16_t(offsets.z),
            int16_t(motor.x),
            int16_t(motor.y),
            int16_t(motor.z),
            uint8_t(compass->healthy(i) ? 1 : 0),
            compass->last_update_usec(i),
        };
        WriteBlock(&pkt, sizeof(pkt));
    }
}

void ZV_Logger::Write_IMU(const ZV_InertialSensor &ins)
{
    const uint64_t now = ZV_HAL::micros64();
    const uint8_t gyros = ins.get_gyro_count();
    const uint8_t accels = ins.get_accel_count();
    // The larger of the two counts decides, capped at two records: three gyros and one
    // accelerometer give two. Where an index lies beyond one kind's count, that kind's health is
    // logged as 0 by the range tests below, without asking the sensor.
    uint8_t count = gyros > accels ? gyros : accels;
    count = count < 2 ? count : 2;
    for (uint8_t i = 0; i < count; i++) {
        const Vector3f &gyro = ins.get_gyro(i);
        const Vector3f &accel = ins.get_accel(i);
        const log_IMU pkt{
            LOG_PACKET_HEADER_INIT(LOG_IMU_MSG),
            now,
            i,
            gyro.x,
            gyro.y,
            gyro.z,
            accel.x,
            accel.y,
            accel.z,
            ins.get_gyro_error_count(i),
            ins.get_accel_error_count(i),
            ins.get_temperature(i),
            uint8_t(i < gyros && ins.get_gyro_health(i) ? 1 : 0),
            uint8_t(i < accels && ins.get_accel_health(i) ? 1 : 0),
            uint16_t(ins.get_gyro_rate_hz(i)),
            uint16_t(ins.get_accel_rate_hz(i)),
        };
        WriteBlock(&pkt, sizeof(pkt));
    }
}

/*
 * One MAVLink link of this vehicle: target intake ahead of the common processing, the home
 * upload, manual and guided pointing, and the vehicle's own commands and messages.
 */
#pragma once

#include "core/filters/QK_PID.h"
#include "link/gcs/GCS_MAVLINK.h"

class GCS_MAVLINK_Vanemast : public GCS_MAVLINK {
public:
    using GCS_MAVLINK::GCS_MAVLINK;

    void packetReceived(const mavlink_status_t &status, const mavlink_message_t &msg) override;
    void handle_message(const mavlink_message_t &msg) override;
    uint8_t sysid_my_gcs() const override;
    uint8_t base_mode() const override;
    MAV_STATE vehicle_system_status() const override;
    uint32_t telem_delay() const override { return 0; }
    int32_t global_position_int_relative_alt() const override { return 0; }
    void send_nav_controller_output() const override;
    void send_global_position_int() override;
    void send_pid_tuning() override;
    bool set_home(const Location &loc, bool lock) override;
    bool set_home_to_current_location(bool lock) override;
    MAV_RESULT _handle_command_preflight_calibration_baro(const mavlink_message_t &msg) override;
    MAV_RESULT handle_command_component_arm_disarm(const mavlink_command_int_t &packet) override;
    MAV_RESULT handle_command_int_packet(const mavlink_command_int_t &packet, const mavlink_message_t &msg) override;

    // The HEARTBEAT that may pick the target.
    void mavlink_check_target(const mavlink_message_t &msg);
    void handle_set_attitude_target(const mavlink_message_t &msg);

    // The home item of a MISSION_ITEM upload; the MISSION_ACK result.
    MAV_MISSION_RESULT handle_home_item(const mavlink_mission_item_t &packet);

    // Senders that may not be the target: other pointing units, ground stations, onboard
    // controllers and gimbals.
    static bool can_be_target(uint8_t mav_type);

private:
    bool _waypoint_receiving = false;

    void handle_manual_control_message(const mavlink_message_t &msg);
    void handle_mission_item(const mavlink_message_t &msg);
    // False when the link has no room for another PID_TUNING.
    bool send_pid_tuning_axis(uint8_t axis, float desired, float achieved, const QK_PID &pid);
};

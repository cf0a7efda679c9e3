#pragma once

// A small vehicle for the link layer's tests: a parameter tree shaped like the real one
// (SYSID_ scalars, SR0_..SR4_, SERIAL, MAV_ and a test group with every value type), and the
// GCS and link classes a vehicle derives.

#include <vector>

#include "core/frame/ZV_SerialManager.h"
#include "link/gcs/GCS.h"

class GCS_MAVLINK_Test : public GCS_MAVLINK {
public:
    using GCS_MAVLINK::GCS_MAVLINK;

    uint8_t sysid_my_gcs() const override;
    void send_nav_controller_output() const override {}
    void send_pid_tuning() override {}
    uint8_t base_mode() const override { return MAV_MODE_FLAG_CUSTOM_MODE_ENABLED; }
    MAV_STATE vehicle_system_status() const override { return MAV_STATE_ACTIVE; }
    bool set_home_to_current_location(bool lock) override { return false; }
    // Homes the command table asks for, in order; refused unless home_accepted.
    bool set_home(const Location &loc, bool lock) override
    {
        homes.push_back(loc);
        return home_accepted;
    }
    std::vector<Location> homes;
    bool home_accepted = false;
    uint32_t telem_delay() const override { return 0; }

    // Ids of the messages that reached the common dispatcher, in order.
    void handle_message(const mavlink_message_t &msg) override
    {
        handled.push_back(msg.msgid);
        GCS_MAVLINK::handle_message(msg);
    }
    std::vector<uint32_t> handled;
};

class GCS_Test : public GCS {
public:
    uint32_t custom_mode() const override { return 10; }
    MAV_TYPE frame_type() const override { return MAV_TYPE_ANTENNA_POINTING; }
    GCS_MAVLINK_Test *chan(uint8_t ofs) override
    {
        return ofs < _num_gcs ? static_cast<GCS_MAVLINK_Test *>(_chan[ofs]) : nullptr;
    }
    const GCS_MAVLINK_Test *chan(uint8_t ofs) const override
    {
        return ofs < _num_gcs ? static_cast<const GCS_MAVLINK_Test *>(_chan[ofs]) : nullptr;
    }
    uint8_t sysid_this_mav() const override;
    GCS_MAVLINK *new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params, ZV_HAL::UARTDriver &uart) override
    {
        return new GCS_MAVLINK_Test(params, uart);
    }
};

class TestGroup {
public:
    TestGroup() { ZV_Param::setup_object_defaults(this, var_info); }

    ZV_Int8 small;
    ZV_Int32 big;
    ZV_Float gain;
    ZV_Vector3f offset;
    // Internal use only: written only with BRD_OPTIONS bit 2.
    ZV_Int16 secret;
    // A name of the full 16 characters.
    ZV_Int8 sixteen;
    static const ZV_Param::GroupInfo var_info[];
};

struct TestVehicle {
    ZV_Int16 format_version;
    ZV_Int16 sysid_this_mav;
    ZV_Int16 sysid_my_gcs;
    ZV_SerialManager serial_manager;
    GCS_Test gcs;
    TestGroup test;
    static const ZV_Param::Info var_info[];
};

TestVehicle &vehicle();

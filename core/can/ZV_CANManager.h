#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "core/can/ZV_CANDriver.h"
#include "core/hal/BetterStream.h"
#include "core/hal/CANIface.h"
#include "core/hal/Semaphores.h"
#include "core/param/ZV_Param.h"
#include "lib/mavlink/mavlink.h"

class ExpandingString;
class ZV_DroneCAN;
class ZV_PiccoloCAN;
template <class T>
class ObjectBuffer;

/*
 * Owns the CAN configuration: starts the board's interface, creates the protocol driver the
 * parameters ask for, keeps a small text log of CAN events, and bridges raw frames to and
 * from a ground station over MAVLink.
 */
class ZV_CANManager {
public:
    enum LogLevel : uint8_t {
        LOG_NONE = 0,
        LOG_ERROR = 1,
        LOG_WARNING = 2,
        LOG_INFO = 3,
        LOG_DEBUG = 4,
    };

    enum DriverType : uint8_t {
        Driver_Type_None = 0,
        Driver_Type_DroneCAN = 1,
        Driver_Type_PiccoloCAN = 4,
    };

    static constexpr uint8_t MAX_NUMBER_OF_CAN_INTERFACES = 1;
    static constexpr uint8_t MAX_NUMBER_OF_CAN_DRIVERS = 1;
    static constexpr uint32_t LOG_BUFFER_SIZE = 1024;
    static constexpr uint8_t FILTER_MAX_IDS = 16;
    static constexpr uint32_t FORWARD_TIMEOUT_MS = 5000;

    ZV_CANManager();
    ZV_CANManager(const ZV_CANManager &) = delete;
    ZV_CANManager &operator=(const ZV_CANManager &) = delete;
    static ZV_CANManager *get_singleton() { return _singleton; }

    void init();

    void log_text(LogLevel loglevel, const char *tag, const char *fmt, ...) ZV_FORMAT_PRINTF(4, 5);
    void log_retrieve(ExpandingString &str) const;

    uint8_t get_num_drivers() const { return _num_drivers; }
    ZV_CANDriver *get_driver(uint8_t i) const { return i < _num_drivers ? _drivers[i] : nullptr; }
    DriverType get_driver_type(uint8_t i) const { return i < MAX_NUMBER_OF_CAN_DRIVERS ? _driver_type_cache[i] : Driver_Type_None; }

    // MAVLink bridge.
    bool handle_can_forward(mavlink_channel_t chan, const mavlink_command_int_t &packet, const mavlink_message_t &msg);
    void handle_can_frame(const mavlink_message_t &msg);
    void handle_can_filter_modify(const mavlink_message_t &msg);
    // Sends queued ground-station frames onto the bus (IO thread, and after each new frame).
    void process_frame_buffer();

    // What the forwarding filter holds, sorted.
    uint16_t filter_count() const { return _num_filter_ids; }
    const uint16_t *filter_ids() const { return _filter_ids; }

    static const ZV_Param::GroupInfo var_info[];

    struct BufferFrame {
        uint8_t bus;
        ZV_HAL::CANFrame frame;
    };

    // Interface parameters (CAN_P1_).
    class CANIface_Params {
    public:
        CANIface_Params();
        static const ZV_Param::GroupInfo var_info[];
        ZV_Int8 _driver_number;
        ZV_Int32 _bitrate;
    };

    // Driver parameters (CAN_D1_).
    class CANDriver_Params {
    public:
        CANDriver_Params();
        static const ZV_Param::GroupInfo var_info[];
        ZV_Int8 _driver_type;
        ZV_Int8 _driver_type_11bit;
        // The DroneCAN node's own parameters (CAN_D1_UC_), there while the node exists.
        ZV_DroneCAN *_uavcan = nullptr;
        // The PiccoloCAN driver's parameters (CAN_D1_PC_), there while the driver exists.
        ZV_PiccoloCAN *_piccolocan = nullptr;
    };

    void log_vtext(LogLevel loglevel, const char *tag, const char *fmt, va_list ap);
    int8_t get_log_level() const { return _loglevel.get(); }

private:
    friend struct CANManagerTestAccess;
    ZV_CANDriver *create_driver(uint8_t index, DriverType type);
    void can_frame_callback(uint8_t bus, const ZV_HAL::CANFrame &frame);
    void stop_forwarding();
    bool filter_wants(const ZV_HAL::CANFrame &frame) const;
    bool frame_from_session_holder(const mavlink_message_t &msg) const;
    void replace_filter(const uint16_t *ids, uint16_t count);

    CANIface_Params _interfaces[MAX_NUMBER_OF_CAN_INTERFACES];
    CANDriver_Params _drv_param[MAX_NUMBER_OF_CAN_DRIVERS];
    ZV_Int8 _loglevel;

    ZV_CANDriver *_drivers[MAX_NUMBER_OF_CAN_DRIVERS] = {};
    DriverType _driver_type_cache[MAX_NUMBER_OF_CAN_DRIVERS] = {};
    uint8_t _num_drivers = 0;

    char *_log_buf = nullptr;
    uint32_t _log_pos = 0;

    HAL_Semaphore _sem;
    HAL_Semaphore _forward_sem;
    struct {
        bool active;
        mavlink_channel_t chan;
        uint8_t system_id;
        uint8_t component_id;
        uint32_t last_callback_enable_ms;
        uint32_t frame_counter;
    } _forward = {};
    uint16_t *_filter_ids = nullptr;
    uint16_t _num_filter_ids = 0;
    ObjectBuffer<BufferFrame> *_frame_buffer = nullptr;
    bool _frame_buffer_tried = false;

    static ZV_CANManager *_singleton;
};

namespace ZV {
ZV_CANManager &can();
}

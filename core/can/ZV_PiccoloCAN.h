#pragma once

#include <stdint.h>

#include "core/can/ZV_CANDriver.h"
#include "core/can/ZV_PiccoloCAN_ESC.h"
#include "core/can/ZV_PiccoloCAN_Servo.h"
#include "core/hal/Semaphores.h"
#include "core/param/ZV_Param.h"

class CanEscTelem;

/*
 * Drives PiccoloCAN ESCs and servos on the one CAN interface: commands at their rates,
 * enables devices that report themselves disabled, keeps ESCs disabled while disarmed, and
 * takes in their status. Runs its own thread; the main thread hands over outputs in update().
 */
class ZV_PiccoloCAN : public ZV_CANDriver {
public:
    static constexpr uint8_t MAX_ESC = 16;
    static constexpr uint8_t MAX_SERVO = 16;
    static constexpr uint8_t GROUP_SIZE = 4;
    static constexpr int64_t PRESENCE_TIMEOUT_MS = 2000;
    static constexpr uint64_t WRITE_DEADLINE_US = 1000;

    ZV_PiccoloCAN();
    ~ZV_PiccoloCAN() override;
    ZV_PiccoloCAN(const ZV_PiccoloCAN &) = delete;
    ZV_PiccoloCAN &operator=(const ZV_PiccoloCAN &) = delete;

    void init(uint8_t driver_index, bool enable_filters) override;
    bool add_interface(ZV_HAL::CANIface *can_iface) override;

    static ZV_PiccoloCAN *get_pcan(uint8_t driver_index);

    // Servo channels' push, main thread.
    void update();
    bool pre_arm_check(char *reason, uint8_t reason_len);

    bool write_frame(const ZV_HAL::CANFrame &frame, uint64_t deadline_us);
    bool read_frame(ZV_HAL::CANFrame &frame, uint64_t deadline_us);

    bool is_servo_channel_active(uint8_t chan) const;
    bool is_esc_channel_active(uint8_t chan) const;
    bool is_servo_present(uint8_t chan, int64_t timeout_ms = PRESENCE_TIMEOUT_MS);
    bool is_esc_present(uint8_t chan, int64_t timeout_ms = PRESENCE_TIMEOUT_MS);
    bool is_servo_enabled(uint8_t chan);
    bool is_esc_enabled(uint8_t chan);
    bool is_esc_hw_inhibited(uint8_t chan);

    // One pass of the thread's work, also for tests: the messages due and the frames waiting.
    void send_esc_messages();
    void send_servo_messages();
    // A received frame to its device; false when no device takes it.
    bool handle_frame(const ZV_HAL::CANFrame &frame);

    // ESC_RT and SRV_RT clamped to 1..500 Hz (written back, not saved).
    void clamp_rates();

    static const ZV_Param::GroupInfo var_info[];

private:
    friend struct PiccoloCANTestAccess;
    void loop();
    void log(uint8_t level, const char *text);
    bool send_packet(const piccolo::Packet &p, uint64_t now_us);
    static uint16_t esc_motor_function(uint8_t esc);

    ZV_Int32 _esc_bm;
    ZV_Int16 _esc_hz;
    ZV_Int32 _srv_bm;
    ZV_Int16 _srv_hz;

    bool _initialized = false;
    char _thread_name[16];
    uint8_t _driver_index = 0;
    ZV_HAL::CANIface *_can_iface = nullptr;
    HAL_BinarySemaphore _event_sem;
    CanEscTelem *_telem = nullptr;

    ZV_PiccoloCAN_Servo _servos[MAX_SERVO];
    ZV_PiccoloCAN_ESC _escs[MAX_ESC];
    // Device records are written by the thread and read by the main thread.
    HAL_Semaphore _sem;

    uint16_t _esc_pass = 0;
    uint16_t _srv_pass = 0;
};

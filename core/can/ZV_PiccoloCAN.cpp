/*
 * Commands and status meet in two arrays of device records guarded by _sem. On the main thread,
 * update() stores the newest outputs, flags them as new and logs fresh servo status; the driver's
 * own thread sends flagged commands in groups of four, clears the flags and files received frames
 * by device type and address. Channel i is the device at address i + 1. Status that came in
 * decides whether a device is next sent a command or an enable. No frame moves until
 * add_interface() has succeeded and init() has started the thread.
 */
#include "core/can/ZV_PiccoloCAN.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "core/can/CanEscTelem.h"
#include "core/can/ZV_CANManager.h"
#include "core/hal/HAL.h"
#include "core/hal/Scheduler.h"
#include "core/hal/Util.h"
#include "core/hal/ZV_HAL.h"
#include "core/hal/system.h"
#include "core/servo/SRV_Channels.h"
#include "link/logger/ZV_Logger.h"

namespace {
constexpr uint32_t THREAD_STACK = 4096;
constexpr int16_t RATE_MIN_HZ = 1;
constexpr int16_t RATE_MAX_HZ = 500;
constexpr uint64_t READ_WINDOW_US = 250;
constexpr uint16_t MOTOR_FIRST = 33;      // ESCs 0..7
constexpr uint16_t MOTOR_NINTH = 82;      // ESCs 8..15
// A pass of loop() sleeps 1 ms, so this divided by a rate in Hz is roughly the number of passes
// between sends.
constexpr uint16_t PASS_PERIOD_MS = 1000;

// The lower bound also keeps the divisors in loop() from being zero: 0 becomes 1 and 800 becomes
// 500.
int16_t clamp_rate(int16_t hz)
{
    return hz < RATE_MIN_HZ ? RATE_MIN_HZ : (hz > RATE_MAX_HZ ? RATE_MAX_HZ : hz);
}

ZV_HAL::CANFrame to_frame(const piccolo::Packet &p)
{
    // The extended flag has to be set here; on the way in, handle_frame() likewise ignores frames
    // without it.
    return ZV_HAL::CANFrame(p.id | ZV_HAL::CANFrame::FlagEFF, p.data, p.len);
}

// The error byte as the log keeps it: the packet's most significant bit as bit 0.
uint8_t reverse_bits(uint8_t b)
{
    uint8_t r = 0;
    for (uint8_t i = 0; i < 8; i++) {
        // For 0x80 only the last turn shifts in a 1, giving 0x01; for 0x01 the first turn does,
        // and seven more shifts carry it up to 0x80.
        r = uint8_t((r << 1) | ((b >> i) & 1U));
    }
    return r;
}
}

// Bit n of a mask selects channel n, counted from 0, so the default 0xFFFF selects all sixteen. A
// selected channel still needs a fitting output function before it counts as active.
const ZV_Param::GroupInfo ZV_PiccoloCAN::var_info[] = {
    ZV_GROUPINFO("ESC_BM", 1, ZV_PiccoloCAN, _esc_bm, 0xFFFF),
    ZV_GROUPINFO("ESC_RT", 2, ZV_PiccoloCAN, _esc_hz, 50),
    ZV_GROUPINFO("SRV_BM", 3, ZV_PiccoloCAN, _srv_bm, 0xFFFF),
    ZV_GROUPINFO("SRV_RT", 4, ZV_PiccoloCAN, _srv_hz, 50),
    ZV_GROUPEND,
};

ZV_PiccoloCAN::ZV_PiccoloCAN()
{
    ZV_Param::setup_object_defaults(this, var_info);
    if (CanEscTelem::available()) {
        // A failed allocation leaves the pointer null, and the ESC records then skip their
        // telemetry. They only borrow the object; the destructor here deletes it.
        _telem = new (std::nothrow) CanEscTelem();
    }
    for (uint8_t i = 0; i < MAX_ESC; i++) {
        _escs[i].set_telemetry(_telem, i);
    }
    log(ZV_CANManager::LOG_INFO, "PiccoloCAN: constructed\n\r");
}

ZV_PiccoloCAN::~ZV_PiccoloCAN()
{
    delete _telem;
}

void ZV_PiccoloCAN::log(uint8_t level, const char *text)
{
    ZV_CANManager *mgr = ZV_CANManager::get_singleton();
    if (mgr != nullptr) {
        mgr->log_text(ZV_CANManager::LogLevel(level), "PiccoloCAN", "%s", text);
    }
}

// Indexes other than 0 give null. The driver type is checked before the cast, because static_cast
// itself would not notice a driver of another class.
ZV_PiccoloCAN *ZV_PiccoloCAN::get_pcan(uint8_t driver_index)
{
    ZV_CANManager *mgr = ZV_CANManager::get_singleton();
    if (mgr == nullptr || driver_index != 0 || driver_index >= mgr->get_num_drivers() ||
        mgr->get_driver_type(driver_index) != ZV_CANManager::Driver_Type_PiccoloCAN) {
        return nullptr;
    }
    return static_cast<ZV_PiccoloCAN *>(mgr->get_driver(driver_index));
}

// The pointer is stored last, so a refused interface leaves the driver free to accept another.
// After one success every further call fails, even with the same interface.
bool ZV_PiccoloCAN::add_interface(ZV_HAL::CANIface *can_iface)
{
    if (_can_iface != nullptr) {
        log(ZV_CANManager::LOG_ERROR, "PiccoloCAN: Multiple Interface not supported\n\r");
        return false;
    }
    if (can_iface == nullptr) {
        log(ZV_CANManager::LOG_ERROR, "PiccoloCAN: CAN driver not found\n\r");
        return false;
    }
    if (!can_iface->is_initialized()) {
        log(ZV_CANManager::LOG_ERROR, "PiccoloCAN: Driver not initialized\n\r");
        return false;
    }
    if (!can_iface->set_event_handle(&_event_sem)) {
        log(ZV_CANManager::LOG_ERROR, "PiccoloCAN: Cannot add event handle\n\r");
        return false;
    }
    _can_iface = can_iface;
    return true;
}

void ZV_PiccoloCAN::init(uint8_t driver_index, bool)
{
    _driver_index = driver_index;
    log(ZV_CANManager::LOG_DEBUG, "PiccoloCAN: starting init\n\r");
    // A repeated call must not start a second thread on the same records.
    if (_initialized) {
        log(ZV_CANManager::LOG_DEBUG, "PiccoloCAN: already initialized\n\r");
        return;
    }
    // The longest name, for index 255, is 14 characters plus the terminator and fits the 16 bytes.
    snprintf(_thread_name, sizeof(_thread_name), "PiccoloCAN_%u", unsigned(driver_index));
    if (!hal.scheduler->thread_create(FUNCTOR_BIND_MEMBER(&ZV_PiccoloCAN::loop, void), _thread_name, THREAD_STACK,
                                      ZV_HAL::Scheduler::PRIORITY_MAIN, 1)) {
        log(ZV_CANManager::LOG_ERROR, "PiccoloCAN: couldn't create thread\n\r");
        return;
    }
    // Set only once the thread exists, so a failed start can be tried again. The new thread may
    // run before this line; loop() then waits in steps of 10 ms until it sees the flag.
    _initialized = true;
    log(ZV_CANManager::LOG_DEBUG, "PiccoloCAN: init done\n\r");
}

void ZV_PiccoloCAN::clamp_rates()
{
    _esc_hz.set(clamp_rate(_esc_hz.get()));
    _srv_hz.set(clamp_rate(_srv_hz.get()));
}

void ZV_PiccoloCAN::loop()
{
    for (;;) {
        if (!_initialized) {
            log(ZV_CANManager::LOG_ERROR, "PiccoloCAN: not initialized\n\r");
            hal.scheduler->delay_microseconds(10000);
            continue;
        }
        // Done on every pass because the parameters can change while the thread runs, and the
        // divisions below need rates of at least 1.
        clamp_rates();
        const uint64_t start_us = ZV_HAL::micros64();
        hal.scheduler->delay_microseconds(1000);

        // At 50 Hz the quotient is 20: the counter climbs from 0 to 21 in 21 passes and the 22nd
        // pass sends. At 500 Hz the quotient is 2 and every fourth pass sends.
        if (_esc_pass > PASS_PERIOD_MS / uint16_t(_esc_hz.get())) {
            send_esc_messages();
            _esc_pass = 0;
        } else {
            _esc_pass++;
        }
        if (_srv_pass > PASS_PERIOD_MS / uint16_t(_srv_hz.get())) {
            send_servo_messages();
            _srv_pass = 0;
        } else {
            _srv_pass++;
        }

        ZV_HAL::CANFrame frame;
        // The deadline counts from before the 1 ms sleep, so it has normally passed by now. The
        // loop ends at the first read that yields no frame.
        while (read_frame(frame, start_us + READ_WINDOW_US)) {
            handle_frame(frame);
        }
    }
}

bool ZV_PiccoloCAN::handle_frame(const ZV_HAL::CANFrame &frame)
{
    if (!frame.isExtended()) {
        return false;
    }
    piccolo::Packet p = {};
    p.id = frame.id & ZV_HAL::CANFrame::MaskExtID;
    if (!piccolo::is_piccolo_id(p.id)) {
        return false;
    }
    // A longer frame is cut to the packet's capacity, which keeps the copy inside p.data.
    p.len = frame.dlc > piccolo::MAX_PAYLOAD ? piccolo::MAX_PAYLOAD : frame.dlc;
    memcpy(p.data, frame.data, p.len);
    const uint8_t address = piccolo::address_of(p.id);
    // Addresses 1 to 16 map to indexes 0 to 15; address 0 would index before the arrays. The one
    // bound serves servos too, because MAX_SERVO equals MAX_ESC.
    if (address < 1 || address > MAX_ESC) {
        return false;
    }
    // Held while the device decodes, so the main thread can't read a half-written record.
    WITH_SEMAPHORE(_sem);
    switch (piccolo::device_type_of(p.id)) {
    case piccolo::DEVICE_SERVO:
        return _servos[address - 1].handle_can_frame(p);
    case piccolo::DEVICE_ESC:
        return _escs[address - 1].handle_can_frame(p);
    default:
        return false;
    }
}

// The deadline counts from the caller's timestamp, so all packets of one send pass share a single
// limit of 1 ms after the pass began.
bool ZV_PiccoloCAN::send_packet(const piccolo::Packet &p, uint64_t now_us)
{
    return write_frame(to_frame(p), now_us + WRITE_DEADLINE_US);
}

void ZV_PiccoloCAN::send_esc_messages()
{
    // An empty mask stops all ESC traffic from here, the disable broadcast included.
    if (_esc_bm.get() == 0) {
        return;
    }
    const uint64_t now = ZV_HAL::micros64();
    // While disarmed, one broadcast takes the place of all commands. The new_command flags stay
    // set, and update() keeps replacing the values behind them, so the first armed pass starts
    // from the latest output.
    if (!hal.util->get_soft_armed()) {
        send_packet(piccolo::esc_disable(piccolo::ADDRESS_BROADCAST), now);
        return;
    }
    for (uint8_t g = 0; g < MAX_ESC / GROUP_SIZE; g++) {
        // Slots that stay at COMMAND_NONE are those of inactive channels, of ESCs being enabled
        // and of ESCs with nothing new.
        uint16_t commands[GROUP_SIZE] = {piccolo::COMMAND_NONE, piccolo::COMMAND_NONE, piccolo::COMMAND_NONE,
                                         piccolo::COMMAND_NONE};
        bool any = false;
        for (uint8_t k = 0; k < GROUP_SIZE; k++) {
            // Group 2, slot 1 is channel 9, which is address 10 on the bus and motor function 83.
            const uint8_t i = uint8_t(g * GROUP_SIZE + k);
            if (!is_esc_channel_active(i)) {
                continue;
            }
            bool enable = false;
            {
                // The lock covers only the look at the record. Sending happens after it is
                // released, so a slow bus doesn't hold up the main thread.
                WITH_SEMAPHORE(_sem);
                ZV_PiccoloCAN_ESC &esc = _escs[i];
                const bool present = esc.is_connected(PRESENCE_TIMEOUT_MS);
                // An ESC that hasn't been heard is commanded anyway. One that is heard but
                // inhibited gets an enable instead, and its command stays pending for a later
                // pass.
                if (!present || esc.is_enabled()) {
                    if (esc.new_command) {
                        commands[k] = esc.command;
                        esc.new_command = false;
                        any = true;
                    }
                } else {
                    enable = true;
                }
            }
            if (enable) {
                send_packet(piccolo::esc_enable(uint8_t(i + 1)), now);
            }
        }
        if (any) {
            send_packet(piccolo::esc_command_group(g, commands), now);
        }
    }
}

void ZV_PiccoloCAN::send_servo_messages()
{
    if (_srv_bm.get() == 0) {
        return;
    }
    const uint64_t now = ZV_HAL::micros64();
    for (uint8_t g = 0; g < MAX_SERVO / GROUP_SIZE; g++) {
        int16_t positions[GROUP_SIZE] = {int16_t(piccolo::COMMAND_NONE), int16_t(piccolo::COMMAND_NONE),
                                         int16_t(piccolo::COMMAND_NONE), int16_t(piccolo::COMMAND_NONE)};
        bool any = false;
        for (uint8_t k = 0; k < GROUP_SIZE; k++) {
            const uint8_t i = uint8_t(g * GROUP_SIZE + k);
            if (!is_servo_channel_active(i)) {
                continue;
            }
            bool enable = false;
            {
                WITH_SEMAPHORE(_sem);
                ZV_PiccoloCAN_Servo &servo = _servos[i];
                // Unlike an ESC, a servo that hasn't been heard gets an enable rather than its
                // command, so positions go out only to servos that recently reported and show as
                // enabled.
                if (servo.is_connected(PRESENCE_TIMEOUT_MS) && servo.is_enabled()) {
                    if (servo.new_command) {
                        positions[k] = servo.command;
                        servo.new_command = false;
                        any = true;
                    }
                } else {
                    enable = true;
                }
            }
            if (enable) {
                send_packet(piccolo::servo_enable(uint8_t(i + 1)), now);
            }
        }
        if (any) {
            send_packet(piccolo::servo_multi_position(g, positions), now);
        }
    }
}

bool ZV_PiccoloCAN::write_frame(const ZV_HAL::CANFrame &frame, uint64_t deadline_us)
{
    if (!_initialized || _can_iface == nullptr) {
        log(ZV_CANManager::LOG_ERROR, "PiccoloCAN: Driver not initialized for write_frame\n\r");
        return false;
    }
    bool read_select = false;
    bool write_select = true;
    // select() rewrites write_select, so both its result and the flag must agree that there is
    // room before the frame is sent.
    if (!_can_iface->select(read_select, write_select, &frame, deadline_us) || !write_select) {
        return false;
    }
    return _can_iface->send(frame, deadline_us, ZV_HAL::CANIface::AbortOnError) == 1;
}

bool ZV_PiccoloCAN::read_frame(ZV_HAL::CANFrame &frame, uint64_t deadline_us)
{
    // Returning false here also ends the receive loop in loop(), which would otherwise spin
    // without an interface.
    if (!_initialized || _can_iface == nullptr) {
        log(ZV_CANManager::LOG_ERROR, "PiccoloCAN: Driver not initialized for read_frame\n\r");
        return false;
    }
    bool read_select = true;
    bool write_select = false;
    if (!_can_iface->select(read_select, write_select, nullptr, deadline_us) || !read_select) {
        return false;
    }
    uint64_t timestamp = 0;
    ZV_HAL::CANIface::CanIOFlags flags = 0;
    return _can_iface->receive(frame, timestamp, flags) == 1;
}

uint16_t ZV_PiccoloCAN::esc_motor_function(uint8_t esc)
{
    // The motor functions lie in two separate runs: ESC 7 gives 40, ESC 8 gives 82 and ESC 15
    // gives 89.
    return esc < 8 ? uint16_t(MOTOR_FIRST + esc) : uint16_t(MOTOR_NINTH + esc - 8);
}

bool ZV_PiccoloCAN::is_servo_channel_active(uint8_t chan) const
{
    // The range test comes first, so the shift and the channel lookup never see an index above 15.
    if (chan >= MAX_SERVO || (uint32_t(_srv_bm.get()) & (1U << chan)) == 0) {
        return false;
    }
    const int16_t function = int16_t(SRV_Channels::channel_function(chan));
    // Motor outputs belong to the ESC side, so a channel carrying one is not driven as a servo
    // even when its bit is set.
    return function > 0 && !SRV_Channel::is_motor(function);
}

bool ZV_PiccoloCAN::is_esc_channel_active(uint8_t chan) const
{
    if (chan >= MAX_ESC || (uint32_t(_esc_bm.get()) & (1U << chan)) == 0) {
        return false;
    }
    // An ESC is tied to its motor function and not to an output channel of the same number, unlike
    // a servo.
    return SRV_Channels::function_assigned(SRV_Channel::Aux_servo_function_t(esc_motor_function(chan)));
}

bool ZV_PiccoloCAN::is_servo_present(uint8_t chan, int64_t timeout_ms)
{
    if (chan >= MAX_SERVO) {
        return false;
    }
    WITH_SEMAPHORE(_sem);
    return _servos[chan].is_connected(timeout_ms);
}

bool ZV_PiccoloCAN::is_esc_present(uint8_t chan, int64_t timeout_ms)
{
    if (chan >= MAX_ESC) {
        return false;
    }
    WITH_SEMAPHORE(_sem);
    return _escs[chan].is_connected(timeout_ms);
}

bool ZV_PiccoloCAN::is_servo_enabled(uint8_t chan)
{
    // This call also does the range check for the index used below. It takes and releases the lock
    // by itself, so a new status may arrive between the two steps.
    if (!is_servo_present(chan)) {
        return false;
    }
    WITH_SEMAPHORE(_sem);
    return _servos[chan].is_enabled();
}

bool ZV_PiccoloCAN::is_esc_enabled(uint8_t chan)
{
    if (!is_esc_present(chan)) {
        return false;
    }
    WITH_SEMAPHORE(_sem);
    return _escs[chan].is_enabled();
}

bool ZV_PiccoloCAN::is_esc_hw_inhibited(uint8_t chan)
{
    if (chan >= MAX_ESC) {
        return false;
    }
    WITH_SEMAPHORE(_sem);
    // This is the bit of the last status received, however old, so pre_arm_check() asks for
    // presence first.
    return _escs[chan].status_a.hw_inhibit();
}

void ZV_PiccoloCAN::update()
{
    const uint64_t now = ZV_HAL::micros64();
    {
        // One lock spans all the outputs, so the thread can't pick up a half-updated set. A
        // command that was not sent yet is simply overwritten, as only the latest value matters.
        WITH_SEMAPHORE(_sem);
        for (uint8_t i = 0; i < MAX_SERVO; i++) {
            uint16_t pwm = 0;
            if (is_servo_channel_active(i) && SRV_Channels::get_output_pwm(SRV_Channels::channel_function(i), pwm)) {
                _servos[i].command = int16_t(pwm);
                _servos[i].new_command = true;
            }
        }
        for (uint8_t i = 0; i < MAX_ESC; i++) {
            uint16_t pwm = 0;
            if (is_esc_channel_active(i) &&
                SRV_Channels::get_output_pwm(SRV_Channel::Aux_servo_function_t(esc_motor_function(i)), pwm)) {
                _escs[i].command = pwm;
                _escs[i].new_command = true;
            }
        }
    }
    ZV_Logger *logger = ZV_Logger::get_singleton();
    // Leaving here keeps new_status set, so once logging starts the first pass writes the latest
    // status of each servo that has reported.
    if (logger == nullptr || !logger->logging_started()) {
        return;
    }
    WITH_SEMAPHORE(_sem);
    for (uint8_t i = 0; i < MAX_SERVO; i++) {
        ZV_PiccoloCAN_Servo &s = _servos[i];
        if (!s.new_status) {
            continue;
        }
        const float current_a = float(s.status_b.current) * 0.01f;
        // The log gets the magnitude: a duty cycle of -40 is written as 40.
        const uint8_t power = uint8_t(s.status_b.duty_cycle < 0 ? -s.status_b.duty_cycle : s.status_b.duty_cycle);
        logger->Write_ServoStatus(now, i, float(s.status_a.position), current_a * 0.01f, float(s.status_b.speed),
                                  power, float(s.status_a.command), float(s.status_b.voltage) * 0.01f, current_a,
                                  float(s.status_b.temperature), float(s.status_b.temperature),
                                  reverse_bits(s.status_a.errors));
        s.new_status = false;
    }
}

// Stops at the first problem and leaves its text in reason, with devices numbered from 1 as on the
// bus. Inactive channels are passed over, so an unused output can't block arming.
bool ZV_PiccoloCAN::pre_arm_check(char *reason, uint8_t reason_len)
{
    for (uint8_t i = 0; i < MAX_SERVO; i++) {
        if (is_servo_channel_active(i) && !is_servo_present(i)) {
            snprintf(reason, reason_len, "Servo %u not detected", unsigned(i + 1));
            return false;
        }
    }
    for (uint8_t i = 0; i < MAX_ESC; i++) {
        if (!is_esc_channel_active(i)) {
            continue;
        }
        if (!is_esc_present(i)) {
            snprintf(reason, reason_len, "ESC %u not detected", unsigned(i + 1));
            return false;
        }
        if (is_esc_hw_inhibited(i)) {
            snprintf(reason, reason_len, "ESC %u is hardware inhibited", unsigned(i + 1));
            return false;
        }
    }
    return true;
}

/*
 * SERIAL_CONTROL: the ground station's raw reach into a serial port of the board.
 */
#include <string.h>

#include "core/frame/ZV_SerialManager.h"
#include "core/hal/ZV_HAL.h"
#include "link/gcs/GCS.h"
#include "sensors/gps/ZV_GPS.h"

extern const ZV_HAL::HAL &hal;

namespace {

constexpr uint8_t DEVICE_TELEM1 = 0;
constexpr uint8_t DEVICE_TELEM2 = 1;
constexpr uint8_t DEVICE_GPS1 = 2;
constexpr uint8_t DEVICE_GPS2 = 3;
constexpr uint8_t DEVICE_SHELL = 10;
constexpr uint8_t DEVICE_SERIAL0 = 100;
constexpr uint8_t DEVICE_SERIAL9 = 109;
constexpr uint8_t GPS1_SERIAL_PORT = 3;
constexpr uint8_t DATA_LEN = sizeof(mavlink_serial_control_t::data);
// Bytes of a reply beyond the packet overhead.
constexpr uint16_t REPLY_ROOM = 79;
constexpr uint16_t BLOCKING_WRITE_STEP_US = 5000;
constexpr uint16_t STEP_US = 1000;
// However long a request asks to wait, the main loop (and with it the pointing and the
// watchdog) is held at most this long.
constexpr uint32_t MAX_HOLD_MS = 250;
// A ground station using a port polls it far more often than this.
constexpr uint32_t LOCK_TIMEOUT_MS = 30000;

// The device last taken exclusively, and when its ground station last spoke to it.
struct ExclusiveLock {
    bool held = false;
    uint8_t device = 0;
    uint32_t last_ms = 0;
};
ExclusiveLock exclusive_lock;

// Ticks the main loop's clock towards a deadline in 1 ms steps; false once it has passed.
struct Deadline {
    uint64_t end_us;
    explicit Deadline(uint32_t ms) : end_us(ZV_HAL::micros64() + uint64_t(ms) * 1000u) {}
    bool step(uint16_t us) const
    {
        if (ZV_HAL::micros64() + us > end_us) {
            return false;
        }
        hal.scheduler->delay_microseconds(us);
        return true;
    }
};

void lock_links_on(const ZV_HAL::UARTDriver *port, bool lock)
{
    GCS &g = gcs();
    for (uint8_t i = 0; i < g.num_gcs(); i++) {
        GCS_MAVLINK *link = g.chan(i);
        if (link != nullptr && link->get_uart() == port) {
            link->lock(lock);
        }
    }
}

// The port the device names, with its owner's lock set to exclusive; null when none.
ZV_HAL::UARTDriver *port_of_device(uint8_t device, bool exclusive)
{
    const ZV_SerialManager *serial_manager = ZV_SerialManager::get_singleton();
    switch (device) {
    case DEVICE_TELEM1:
    case DEVICE_TELEM2: {
        GCS_MAVLINK *link = device < gcs().num_gcs() ? gcs().chan(device) : nullptr;
        if (link == nullptr) {
            return nullptr;
        }
        link->lock(exclusive);
        return link->get_uart();
    }
    case DEVICE_GPS1:
    case DEVICE_GPS2: {
        if (ZV_GPS *gps = ZV_GPS::get_singleton()) {
            gps->lock_port(uint8_t(device - DEVICE_GPS1), exclusive);
        }
        return serial_manager != nullptr
                   ? serial_manager->get_serial_by_id(uint8_t(GPS1_SERIAL_PORT + device - DEVICE_GPS1))
                   : nullptr;
    }
    case DEVICE_SHELL:
        // Never a shell: that would run the ground station's bytes as commands.
        return nullptr;
    default:
        break;
    }
    if (device < DEVICE_SERIAL0 || device > DEVICE_SERIAL9 || serial_manager == nullptr) {
        return nullptr;
    }
    ZV_HAL::UARTDriver *port = serial_manager->get_serial_by_id(uint8_t(device - DEVICE_SERIAL0));
    if (port != nullptr) {
        lock_links_on(port, exclusive);
    }
    return port;
}

// Sends what the port has to say: wait for a full data field while the request's timeout
// lasts, reply with what came; with the multi flag keep going while replies carry bytes.
void send_replies(GCS_MAVLINK &link, ZV_HAL::UARTDriver &port, const mavlink_serial_control_t &request,
                  const Deadline &deadline)
{
    const bool blocking = (request.flags & SERIAL_CONTROL_FLAG_BLOCKING) != 0;
    uint16_t timeout_ms = request.timeout;
    for (;;) {
        while (timeout_ms > 0 && port.available() < DATA_LEN && deadline.step(STEP_US)) {
            timeout_ms--;
        }
        const uint32_t available = port.available();
        const uint8_t n = uint8_t(available < DATA_LEN ? available : DATA_LEN);
        if (n == 0 && !blocking) {
            return;
        }
        const uint16_t room = uint16_t(link.packet_overhead() + REPLY_ROOM);
        bool out_of_space = link.txspace() < room;
        while (out_of_space && blocking && deadline.step(STEP_US)) {
            out_of_space = link.txspace() < room;
        }
        if (out_of_space) {
            link.out_of_space_to_send();
            return;
        }
        uint8_t data[DATA_LEN] = {};
        const ssize_t got = n > 0 ? port.read(data, n) : 0;
        const uint8_t sent = uint8_t(got > 0 ? got : 0);
        mavlink_msg_serial_control_send(link.get_chan(), request.device, SERIAL_CONTROL_FLAG_REPLY, timeout_ms,
                                        request.baudrate, sent, data, 0, 0);
        if ((request.flags & SERIAL_CONTROL_FLAG_MULTI) == 0 || sent == 0) {
            return;
        }
        if (blocking && !deadline.step(STEP_US)) {
            return;
        }
        if (!blocking && ZV_HAL::micros64() >= deadline.end_us) {
            return;
        }
    }
}

} // namespace

void GCS_MAVLINK::handle_serial_control(const mavlink_message_t &msg)
{
    mavlink_serial_control_t packet;
    mavlink_msg_serial_control_decode(&msg, &packet);
    if ((packet.flags & SERIAL_CONTROL_FLAG_REPLY) != 0) {
        return;
    }
    // Taking over a port cuts it off from its owner: only the unit's own ground station may.
    if (!command_sender_trusted(msg)) {
        return;
    }
    const bool exclusive = (packet.flags & SERIAL_CONTROL_FLAG_EXCLUSIVE) != 0;
    const bool blocking = (packet.flags & SERIAL_CONTROL_FLAG_BLOCKING) != 0;
    ZV_HAL::UARTDriver *port = port_of_device(packet.device, exclusive);
    if (port == nullptr) {
        return;
    }
    if (exclusive) {
        exclusive_lock = {true, packet.device, ZV_HAL::millis()};
    } else if (exclusive_lock.device == packet.device) {
        exclusive_lock.held = false;
    }
    if (exclusive) {
        port->set_flow_control(ZV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    }
    if (packet.baudrate != 0) {
        port->begin(packet.baudrate);
    }

    hal.scheduler->expect_delay_ms(MAX_HOLD_MS);
    const Deadline deadline(MAX_HOLD_MS);
    // The count field may claim more than the data field carries.
    const uint8_t count = packet.count < DATA_LEN ? packet.count : DATA_LEN;
    if (blocking) {
        const uint8_t *data = packet.data;
        uint8_t left = count;
        while (left > 0) {
            const uint32_t space = port->txspace();
            const uint8_t n = uint8_t(space < left ? space : left);
            if (n > 0) {
                port->write(data, n);
                data += n;
                left = uint8_t(left - n);
            } else if (!deadline.step(BLOCKING_WRITE_STEP_US)) {
                break;
            }
        }
    } else if (count > 0) {
        port->write(packet.data, count);
    }

    if ((packet.flags & SERIAL_CONTROL_FLAG_RESPOND) != 0) {
        send_replies(*this, *port, packet, deadline);
    }
    hal.scheduler->expect_delay_ms(0);
}

void GCS_MAVLINK::expire_serial_control_lock()
{
    if (exclusive_lock.held && ZV_HAL::millis() - exclusive_lock.last_ms > LOCK_TIMEOUT_MS) {
        exclusive_lock.held = false;
        port_of_device(exclusive_lock.device, false);
    }
}

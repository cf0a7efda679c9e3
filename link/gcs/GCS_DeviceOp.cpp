/*
 * Register access to the board's I2C and SPI devices from the ground station.
 */
#include <string.h>

#include "core/hal/ZV_HAL.h"
#include "link/gcs/GCS.h"

// Lets a ground station read and write the registers of a sensor or other chip on the board's I2C
// and SPI buses. Both handlers decode the request, open the device through find_device, hold the
// bus semaphore for the transfer and answer with the request's own id, so the station can match
// the two. The result code starts as OK and is replaced by the step that fails, and later steps
// are then skipped.
extern const ZV_HAL::HAL &hal;

namespace {

// These numbers go out in the replies, so a station relies on them: add new ones at the end and do
// not renumber.
enum DeviceOpResult : uint8_t {
    RESULT_OK = 0,
    RESULT_UNKNOWN_BUS_TYPE = 1,
    RESULT_NO_DEVICE = 2,
    RESULT_NO_SEMAPHORE = 3,
    RESULT_TRANSFER_FAILED = 4,
    RESULT_COUNT_TOO_LARGE = 5,
};

constexpr uint8_t BUS_TYPE_I2C = 0;
constexpr uint8_t BUS_TYPE_SPI = 1;
constexpr uint32_t I2C_CLOCK_HZ = 400000;
constexpr uint32_t I2C_TIMEOUT_MS = 4;
constexpr uint32_t SEMAPHORE_TIMEOUT_MS = 10;
// As a register start this value means a transfer without a register number, so register 255
// itself cannot be addressed.
constexpr uint8_t PLAIN_TRANSFER = 0xFF;
// The size of the data array. A count is one byte and can reach 255, so both handlers must compare
// it before touching the array.
constexpr uint8_t MAX_COUNT = 128;

// Writes result only on failure, so the caller must set it to RESULT_OK first. The caller owns the
// returned device; an empty pointer comes with an error code.
ZV_HAL::OwnPtr<ZV_HAL::Device> find_device(uint8_t bustype, uint8_t bus, uint8_t address, const char *busname,
                                           size_t busname_len, uint8_t &result)
{
    ZV_HAL::OwnPtr<ZV_HAL::Device> dev;
    if (bustype == BUS_TYPE_I2C) {
        if (hal.i2c_mgr != nullptr) {
            dev = hal.i2c_mgr->get_device(bus, address, I2C_CLOCK_HZ, false, I2C_TIMEOUT_MS);
        }
    } else if (bustype == BUS_TYPE_SPI) {
        char name[41];
        // The name field may be full and unterminated, so at most 40 characters are copied and a
        // zero is added.
        const size_t n = busname_len < sizeof(name) - 1 ? busname_len : sizeof(name) - 1;
        memcpy(name, busname, n);
        name[n] = 0;
        if (hal.spi != nullptr) {
            dev = hal.spi->get_device(name);
        }
    } else {
        result = RESULT_UNKNOWN_BUS_TYPE;
        return dev;
    }
    // A missing bus manager ends here too, since dev is then still empty.
    if (!dev) {
        result = RESULT_NO_DEVICE;
    }
    return dev;
}

} // namespace

void GCS_MAVLINK::handle_device_op_read(const mavlink_message_t &msg)
{
    mavlink_device_op_read_t packet;
    mavlink_msg_device_op_read_decode(&msg, &packet);
    uint8_t result = RESULT_OK;
    uint8_t data[MAX_COUNT] = {};
    ZV_HAL::OwnPtr<ZV_HAL::Device> dev =
        find_device(packet.bustype, packet.bus, packet.address, packet.busname, sizeof(packet.busname), result);
    if (dev) {
        if (packet.count > MAX_COUNT) {
            result = RESULT_COUNT_TOO_LARGE;
        } else if (!dev->get_semaphore()->take(SEMAPHORE_TIMEOUT_MS)) {
            result = RESULT_NO_SEMAPHORE;
        } else {
            bool ok;
            if (packet.regstart == PLAIN_TRANSFER) {
                ok = dev->transfer_bank(packet.bank, nullptr, 0, data, packet.count);
            } else {
                ok = dev->read_bank_registers(packet.bank, packet.regstart, data, packet.count);
            }
            // Given back before the outcome is looked at, so a failed transfer does not leave the
            // bus locked.
            dev->get_semaphore()->give();
            result = ok ? RESULT_OK : RESULT_TRANSFER_FAILED;
        }
    }
    if (result != RESULT_OK) {
        // A failed transfer may have filled part of the array; those bytes are cleared and the
        // count is sent as 0.
        memset(data, 0, sizeof(data));
        mavlink_msg_device_op_read_reply_send(chan, packet.request_id, result, packet.regstart, 0, data, packet.bank);
        return;
    }
    const uint8_t regstart = packet.regstart == PLAIN_TRANSFER ? 0 : packet.regstart;
    mavlink_msg_device_op_read_reply_send(chan, packet.request_id, result, regstart, packet.count, data, packet.bank);
}

void GCS_MAVLINK::handle_device_op_write(const mavlink_message_t &msg)
{
    mavlink_device_op_write_t packet;
    mavlink_msg_device_op_write_decode(&msg, &packet);
    // Raw writes can reconfigure the unit's own sensors: only its own ground station may.
    if (!command_sender_trusted(msg)) {
        mavlink_msg_device_op_write_reply_send(chan, packet.request_id, RESULT_TRANSFER_FAILED);
        return;
    }
    uint8_t result = RESULT_OK;
    ZV_HAL::OwnPtr<ZV_HAL::Device> dev =
        find_device(packet.bustype, packet.bus, packet.address, packet.busname, sizeof(packet.busname), result);
    if (dev) {
        if (packet.count > MAX_COUNT) {
            result = RESULT_COUNT_TOO_LARGE;
        } else if (!dev->get_semaphore()->take(SEMAPHORE_TIMEOUT_MS)) {
            result = RESULT_NO_SEMAPHORE;
        } else {
            bool ok = true;
            if (packet.regstart == PLAIN_TRANSFER) {
                ok = dev->transfer_bank(packet.bank, packet.data, packet.count, nullptr, 0);
            } else if (uint16_t(packet.regstart) + packet.count > PLAIN_TRANSFER) {
                // Register numbers end below the plain-transfer marker: a range past it is refused
                // whole rather than wrapped onto register 0.
                ok = false;
            } else {
                // Registers are written one by one up to the first failure, and those already
                // written keep their new values. A start of 240 with 15 bytes ends at register 254
                // and is allowed; 16 bytes are refused above.
                for (uint8_t i = 0; ok && i < packet.count; i++) {
                    ok = dev->write_bank_register(packet.bank, uint8_t(packet.regstart + i), packet.data[i]);
                }
            }
            dev->get_semaphore()->give();
            result = ok ? RESULT_OK : RESULT_TRANSFER_FAILED;
        }
    }
    mavlink_msg_device_op_write_reply_send(chan, packet.request_id, result);
}

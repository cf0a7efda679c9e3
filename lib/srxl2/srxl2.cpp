/*
 * Runs the device side of one SRXL2 bus. The device must be set up first, then the bus; after
 * that, received packets go through validation to a handler by type, and the handlers call back to
 * the user or answer on the UART. Periodic calls count silence and offer a handshake while the
 * link is down. Device and bus state are plain globals, so parsing and time-keeping need the same
 * thread, while a bind request crosses threads through two atomics.
 */
#include "lib/srxl2/srxl2.h"

#include <string.h>

#include <atomic>

// Merged view of the channels: a channel absent from the latest packet keeps the value it had
// before.
SrxlChannelData srxlChData;

namespace {

constexpr uint8_t BROADCAST_ID = 0xFF;
constexpr uint8_t DEFAULT_RECEIVER_ID = 0x21;
constexpr int32_t LINK_TIMEOUT_MS = 50;

struct Device {
    bool initialised = false;
    SrxlDevEntry entry;
};

// A receiver_id of 0 means that no handshake has named a receiver yet; senders then use the
// default id.
struct Bus {
    bool initialised = false;
    uint8_t uart = 0;
    uint8_t baud_supported = 0;
    uint8_t receiver_id = 0;
    bool link_up = false;
    int32_t silence_ms = 0;
};

Device device;
Bus bus;
// A bind request waits for the device's next reply slot; 0 when none. Set from any thread.
std::atomic<uint8_t> pending_bind_type{0};
// Meaningful only while a bind type is pending, and stored before it.
std::atomic<bool> pending_bind_broadcast{false};

// Works bit by bit from the top, starting at 0 with polynomial 0x1021. The single byte 0x01 shifts
// up to 0x8000 after seven steps, and the eighth gives 0x1021.
uint16_t crc16(const uint8_t *p, uint8_t len)
{
    uint16_t crc = 0;
    for (uint8_t i = 0; i < len; i++) {
        crc ^= uint16_t(p[i] << 8);
        for (uint8_t b = 0; b < 8; b++) {
            crc = (crc & 0x8000u) != 0 ? uint16_t((crc << 1) ^ 0x1021u) : uint16_t(crc << 1);
        }
    }
    return crc;
}

uint16_t le16(const uint8_t *p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (uint8_t i = 0; i < 4; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

// Fills in the header and the CRC, and sends.
void send_packet(uint8_t *packet, uint8_t type, uint8_t length)
{
    packet[0] = SRXL_START_OF_PACKET;
    packet[1] = type;
    packet[2] = length;
    // The header has to be in place by now because the CRC covers it. The CRC leaves out its own
    // two bytes at the end.
    const uint16_t crc = crc16(packet, uint8_t(length - 2));
    packet[length - 2] = uint8_t(crc >> 8);
    packet[length - 1] = uint8_t(crc);
    srxlSendOnUart(bus.uart, packet, length);
}

void send_handshake(uint8_t dest)
{
    uint8_t p[SRXL_HANDSHAKE_SIZE];
    p[3] = device.entry.deviceID;
    p[4] = dest;
    p[5] = device.entry.priority;
    p[6] = bus.baud_supported;
    p[7] = device.entry.info;
    put_le32(&p[8], device.entry.uniqueID);
    send_packet(p, SRXL_HANDSHAKE_ID, SRXL_HANDSHAKE_SIZE);
}

void send_telemetry(uint8_t dest)
{
    uint8_t p[SRXL_TELEM_SIZE];
    p[3] = dest;
    // Zeroed first, so bytes the callback leaves alone go out as 0. Header 3, destination 1,
    // payload 16 and CRC 2 make the 22 bytes.
    uint8_t payload[16] = {};
    srxlFillTelemetry(payload);
    memcpy(&p[4], payload, sizeof(payload));
    send_packet(p, SRXL_TELEM_ID, SRXL_TELEM_SIZE);
}

void send_bind_request(uint8_t bind_type, bool broadcast)
{
    // The fields not set below, from byte 6 up to the CRC, are sent as zero.
    uint8_t p[SRXL_BIND_SIZE] = {};
    p[3] = SRXL_BIND_REQ_ENTER;
    p[4] = broadcast ? BROADCAST_ID : (bus.receiver_id != 0 ? bus.receiver_id : DEFAULT_RECEIVER_ID);
    p[5] = bind_type;
    send_packet(p, SRXL_BIND_ID, SRXL_BIND_SIZE);
}

void parse_handshake(const uint8_t *p)
{
    const uint8_t src = p[3];
    const uint8_t dest = p[4];
    // A handshake addressed to this device is answered at once, and its sender is remembered as
    // the receiver for later replies.
    if (dest == device.entry.deviceID) {
        bus.receiver_id = src;
        send_handshake(src);
    } else if (dest == BROADCAST_ID) {
        // The receiver ends the handshake and sets the bus rate for everyone.
        bus.receiver_id = src;
        // 400000 baud is chosen only if both sides offer it. The 115200 constant has no bit of its
        // own, so it is the fallback.
        const uint8_t baud = p[6] & bus.baud_supported;
        srxlChangeBaudRate(bus.uart, (baud & SRXL_BAUD_400000) != 0 ? 400000u : 115200u);
    }
}

bool parse_channels(const uint8_t *p, uint8_t length, bool failsafe)
{
    // Command, reply id, RSSI, frame losses, mask: 8 bytes after the header; the CRC after.
    if (length < 3 + 8 + 2) {
        return false;
    }
    // Work on a copy: channels not in this packet keep their stored values, and a packet that
    // turns out too short leaves srxlChData untouched.
    SrxlChannelData msg = srxlChData;
    msg.rssi = int8_t(p[5]);
    msg.frameLosses = le16(&p[6]);
    msg.mask = le32(&p[8]);
    const uint8_t *v = &p[12];
    // Values stop where the CRC begins.
    const uint8_t *end = &p[length - 2];
    for (uint8_t ch = 0; ch < SRXL_MAX_CHANNELS; ch++) {
        // Values are packed without gaps, in channel order. With mask 0b101, bytes 12-13 belong to
        // channel 0 and bytes 14-15 to channel 2.
        if ((msg.mask & (1u << ch)) == 0) {
            continue;
        }
        if (v + 2 > end) {
            return false;
        }
        msg.values[ch] = le16(v);
        v += 2;
    }
    if (!failsafe) {
        srxlChData = msg;
    }
    // The callback gets a pointer to a local, valid only during the call. Failsafe values reach
    // the user this way alone.
    srxlReceivedChannelData(&msg, failsafe);
    return true;
}

bool parse_control(const uint8_t *p, uint8_t length)
{
    if (length < 3 + 2 + 2) {
        return false;
    }
    const uint8_t command = p[3];
    const uint8_t reply_id = p[4];
    bool ok = true;
    switch (command) {
    case SRXL_CTRL_CMD_CHANNEL:
    case SRXL_CTRL_CMD_CHANNEL_FS:
        ok = parse_channels(p, length, command == SRXL_CTRL_CMD_CHANNEL_FS);
        break;
    case SRXL_CTRL_CMD_VTX: {
        // Header 3, command and reply id 2, transmitter fields 7, CRC 2: at least 14 bytes.
        if (length < 3 + 2 + 7 + 2) {
            return false;
        }
        SrxlVtxData vtx;
        vtx.band = p[5];
        vtx.channel = p[6];
        vtx.pit = p[7];
        vtx.power = p[8];
        vtx.powerDec_mW = le16(&p[9]);
        vtx.region = p[11];
        srxlOnVtx(&vtx);
        break;
    }
    default:
        break;
    }
    // Being named in the reply id gives this device its turn to send. An unknown command still
    // earns a reply; a malformed one does not.
    if (ok && reply_id == device.entry.deviceID) {
        // Taking and clearing the request in one step sends it once, and in place of telemetry for
        // this slot.
        const uint8_t bind_type = pending_bind_type.exchange(0);
        if (bind_type != 0) {
            send_bind_request(bind_type, pending_bind_broadcast.load());
        } else {
            send_telemetry(bus.receiver_id != 0 ? bus.receiver_id : DEFAULT_RECEIVER_ID);
        }
    }
    return ok;
}

bool parse_bind(const uint8_t *p, uint8_t length)
{
    if (length < SRXL_BIND_SIZE) {
        return false;
    }
    SrxlDevEntry from;
    from.deviceID = p[4];
    SrxlBindData info;
    info.type = p[5];
    info.options = p[6];
    uint64_t guid = 0;
    for (uint8_t i = 0; i < 8; i++) {
        // Byte 7 is the lowest of the guid, which runs to byte 14; the uid follows at 15-18 and
        // the CRC at 19-20.
        guid |= uint64_t(p[7 + i]) << (8 * i);
    }
    info.guid = guid;
    info.uid = le32(&p[15]);
    srxlOnBind(from, info);
    return true;
}

} // namespace

bool srxlInitDevice(uint8_t deviceID, uint8_t priority, uint8_t info, uint32_t uniqueID)
{
    // Neither value can be a device's own id: 0 stands for no receiver here, and 0xFF addresses
    // everyone.
    if (deviceID == 0 || deviceID == BROADCAST_ID) {
        return false;
    }
    device.entry.deviceID = deviceID;
    device.entry.priority = priority;
    device.entry.info = info;
    device.entry.uniqueID = uniqueID;
    device.initialised = true;
    return true;
}

bool srxlInitBus(uint8_t busIndex, uint8_t uart, uint8_t baudSupported)
{
    if (busIndex != 0 || !device.initialised) {
        return false;
    }
    // A repeated set-up forgets the receiver, the link state and the stored channels. A pending
    // bind request survives it.
    bus = Bus();
    bus.initialised = true;
    bus.uart = uart;
    bus.baud_supported = baudSupported;
    srxlChData = SrxlChannelData();
    return true;
}

bool srxlParsePacket(uint8_t busIndex, const uint8_t *packet, uint8_t length)
{
    // The null and length tests come first because the later ones read the packet's bytes.
    if (busIndex != 0 || !bus.initialised || packet == nullptr || length < SRXL_MIN_PACKET_SIZE ||
        length > SRXL_MAX_BUFFER_SIZE || packet[0] != SRXL_START_OF_PACKET || packet[2] != length) {
        return false;
    }
    const uint16_t crc = uint16_t((packet[length - 2] << 8) | packet[length - 1]);
    if (crc16(packet, uint8_t(length - 2)) != crc) {
        return false;
    }
    bool ok = true;
    switch (packet[1]) {
    case SRXL_HANDSHAKE_ID:
        if (length < SRXL_HANDSHAKE_SIZE) {
            return false;
        }
        parse_handshake(packet);
        break;
    case SRXL_CTRL_ID:
        ok = parse_control(packet, length);
        break;
    case SRXL_BIND_ID:
        ok = parse_bind(packet, length);
        break;
    // A valid packet of another type is ignored, but still counts as life on the bus below.
    default:
        break;
    }
    if (ok) {
        bus.silence_ms = 0;
        bus.link_up = true;
    }
    return ok;
}

void srxlRun(uint8_t busIndex, int16_t timeoutDelta_ms)
{
    if (busIndex != 0 || !bus.initialised) {
        return;
    }
    bus.silence_ms += timeoutDelta_ms;
    // Silence that reaches the limit drops the link and offers a handshake in the same call: two
    // steps of 25 ms are enough. While the link stays down, each call offers another.
    if (bus.link_up && bus.silence_ms >= LINK_TIMEOUT_MS) {
        bus.link_up = false;
    }
    if (!bus.link_up) {
        // Nobody to talk with: offer a handshake to the receiver, or whoever answers.
        send_handshake(bus.receiver_id != 0 ? bus.receiver_id : DEFAULT_RECEIVER_ID);
    }
}

bool srxlEnterBind(uint8_t bindType, bool broadcast)
{
    // Type 0 is refused because it marks an empty request slot.
    if (!bus.initialised || bindType == 0) {
        return false;
    }
    // Sent in the device's next reply slot, when the receiver listens.
    pending_bind_broadcast.store(broadcast);
    // Stored last, since the type is what announces the request: a parser that sees it also sees
    // the matching broadcast flag.
    pending_bind_type.store(bindType);
    return true;
}

uint8_t srxlReceiverID(uint8_t busIndex)
{
    return busIndex == 0 ? bus.receiver_id : 0;
}

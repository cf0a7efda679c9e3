/*
 * A small SRXL2 bus layer: packet validation, the handshake between a receiver and this
 * device, channel, failsafe and video-transmitter data, bind requests and telemetry replies,
 * for one device on one bus. Packets are 0xA6, type, total length, payload and a CRC-16
 * (XMODEM, high byte first) over everything before it.
 *
 * The user supplies the callbacks at the end; they run inside the calls that cause them.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint8_t SRXL_START_OF_PACKET = 0xA6;
constexpr uint8_t SRXL_MAX_BUFFER_SIZE = 80;
constexpr uint8_t SRXL_MIN_PACKET_SIZE = 5;
constexpr uint8_t SRXL_MAX_CHANNELS = 32;

constexpr uint8_t SRXL_HANDSHAKE_ID = 0x21;
constexpr uint8_t SRXL_BIND_ID = 0x41;
constexpr uint8_t SRXL_TELEM_ID = 0x80;
constexpr uint8_t SRXL_CTRL_ID = 0xCD;

constexpr uint8_t SRXL_CTRL_CMD_CHANNEL = 0x00;
constexpr uint8_t SRXL_CTRL_CMD_CHANNEL_FS = 0x01;
constexpr uint8_t SRXL_CTRL_CMD_VTX = 0x02;

constexpr uint8_t SRXL_HANDSHAKE_SIZE = 14;
constexpr uint8_t SRXL_TELEM_SIZE = 22;
constexpr uint8_t SRXL_BIND_SIZE = 21;

// Baud rates a device supports (handshake field).
constexpr uint8_t SRXL_BAUD_115200 = 0x00;
constexpr uint8_t SRXL_BAUD_400000 = 0x01;

// Bind request: the device asks the receiver to enter bind mode.
constexpr uint8_t SRXL_BIND_REQ_ENTER = 0xEB;

struct SrxlChannelData {
    int8_t rssi = 0;           // percent (>= 0) or dBm (< 0)
    uint16_t frameLosses = 0;
    uint32_t mask = 0;         // channels carried by the last packet
    uint16_t values[SRXL_MAX_CHANNELS] = {};  // 0..65535, centre 32768
};

struct SrxlVtxData {
    uint8_t band = 0;
    uint8_t channel = 0;
    uint8_t pit = 0;
    uint8_t power = 0;
    uint16_t powerDec_mW = 0;
    uint8_t region = 0;
};

struct SrxlDevEntry {
    uint8_t deviceID = 0;
    uint8_t priority = 0;
    uint8_t info = 0;
    uint32_t uniqueID = 0;
};

struct SrxlBindData {
    uint8_t type = 0;
    uint8_t options = 0;
    uint64_t guid = 0;
    uint32_t uid = 0;
};

// The library's latest channel data (failsafe packets are not kept here).
extern SrxlChannelData srxlChData;

bool srxlInitDevice(uint8_t deviceID, uint8_t priority, uint8_t info, uint32_t uniqueID);
bool srxlInitBus(uint8_t busIndex, uint8_t uart, uint8_t baudSupported);
// Validates and acts on one whole packet; false for a malformed one.
bool srxlParsePacket(uint8_t busIndex, const uint8_t *packet, uint8_t length);
// Lets time pass on the bus: a link silent for longer than the time-out is lost; a device
// without a receiver offers its handshake.
void srxlRun(uint8_t busIndex, int16_t timeoutDelta_ms);
// Asks the receiver to enter bind mode, in the device's next reply slot (callable from any
// thread); false before the bus is set up.
bool srxlEnterBind(uint8_t bindType, bool broadcast);
// The receiver this device is talking with (0 before a handshake).
uint8_t srxlReceiverID(uint8_t busIndex);

// Callbacks.
void srxlChangeBaudRate(uint8_t uart, uint32_t baudRate);
void srxlSendOnUart(uint8_t uart, const uint8_t *buffer, uint8_t length);
void srxlReceivedChannelData(SrxlChannelData *pChannelData, bool isFailsafe);
bool srxlOnBind(SrxlDevEntry device, SrxlBindData info);
void srxlOnVtx(SrxlVtxData *pVtxData);
void srxlFillTelemetry(uint8_t payload[16]);

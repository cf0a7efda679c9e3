/*
 * What RC receivers put on the wire, built from channel values in microseconds: the frames of
 * each serial protocol, the level runs of a serial line or a PPM pulse train on a capture pin.
 * Each encoder rounds a value to the nearest step of its protocol's resolution.
 */
#pragma once

#include <stdint.h>

#include <array>
#include <vector>

#include "platform/mcu/sim/capture_sim.h"

namespace zavik {
namespace rc {

constexpr uint8_t NUM_CHANNELS = 16;
using Channels = std::array<uint16_t, NUM_CHANNELS>;
using Bytes = std::vector<uint8_t>;

// SBUS: 25 bytes; flags 0x04 frame lost, 0x08 failsafe.
Bytes sbus_frame(const Channels &us, uint8_t flags);
// CRSF packed channels (type 0x16) and link statistics (type 0x14).
Bytes crsf_channels_frame(const Channels &us);
Bytes crsf_link_statistics_frame(uint8_t rssi1_minus_dbm, uint8_t rssi2_minus_dbm, uint8_t link_quality,
                                 uint8_t active_antenna, uint8_t rf_mode);
// Any CRSF frame: address, length, type, payload, CRC-8 DVB-S2.
Bytes crsf_frame(uint8_t type, const Bytes &payload);
// IBUS: 32 bytes, 14 channels.
Bytes ibus_frame(const Channels &us);
// SUMD with 16 channels; status 0x01 normal, 0x81 failsafe.
Bytes sumd_frame(const Channels &us, uint8_t status);
// SRXL version 2: 16 channels of 12 bits.
Bytes srxl_frame(const Channels &us);
// ST24 channel packet of 12 channels (type 0).
Bytes st24_frame(const Channels &us);
// DSM 11-bit: 16 bytes carrying seven of the first 12 channels, starting at `first`.
Bytes dsm_frame(const Channels &us, uint8_t first);
// GHST: 4 channels in 12 bits and 4 in 8 bits (types 0x10..0x12), or link statistics (0x13).
Bytes ghst_channels_frame(const Channels &us, uint8_t type);
Bytes ghst_link_statistics_frame(const Channels &us, uint8_t link_quality, uint8_t rssi_minus_dbm, uint8_t rf_mode);
// FPort control frame (stuffed, between delimiters); flags 0x08 failsafe.
Bytes fport_control_frame(const Channels &us, uint8_t flags, uint8_t rssi);
// FPort downlink request: prim, application id, data.
Bytes fport_downlink_frame(uint8_t prim, uint16_t appid, uint32_t data);
// FPort2 control frame with 16 channels, and a downlink poll.
Bytes fport2_control_frame(const Channels &us, uint8_t flags, uint8_t rssi);
Bytes fport2_downlink_frame(uint8_t type, uint8_t prim, uint16_t appid, uint32_t data);

// SRXL2 handshake, and channel data (16 channels; reply_id asks that device for telemetry).
Bytes srxl2_handshake(uint8_t src, uint8_t dest, uint8_t baud_supported);
Bytes srxl2_channels_frame(const Channels &us, bool failsafe, uint8_t reply_id, int8_t rssi);
// A whole SRXL2 packet with a good CRC at the start of bytes: its length, else 0.
uint8_t srxl2_packet_at(const uint8_t *bytes, size_t n);

// The level runs of a serial line carrying bytes back to back, starting with the first start
// bit. The line idles high, low when inverted.
std::vector<mcu::sim::LevelRun> serial_runs(const Bytes &bytes, uint32_t baud, bool even_parity, uint8_t stop_bits,
                                            bool inverted);
// One PPM frame: per channel a 300 us low mark then high to the channel's width, then the
// sync mark and high until frame_us is filled.
std::vector<mcu::sim::LevelRun> ppm_runs(const uint16_t *us, uint8_t n, uint32_t frame_us);

// The channel values an SBUS (and FPort) decoder shows for us: its 11-bit step.
uint16_t sbus_resolution_us(uint16_t us);

} // namespace rc
} // namespace zavik

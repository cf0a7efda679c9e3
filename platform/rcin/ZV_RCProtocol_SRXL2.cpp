/*
 * Feeds received packets to the SRXL2 bus layer and turns its callbacks into channel input, UART
 * writes and baud changes. process_byte collects a packet and process_packet parses it; during the
 * parse, srxlReceivedChannelData stores channels that process_packet then publishes. The free
 * functions at the end are given no object, so they reach the handler through _singleton.
 * _device_id stays 0 until the bus layer is set up, either on a received handshake or when
 * process_handshake offers one. update keeps the bus layer's clock going when packets stop.
 */
#include "platform/rcin/ZV_RCProtocol_SRXL2.h"

#include "core/hal/UARTDriver.h"
#include "core/hal/system.h"
#include "lib/srxl2/srxl2.h"

ZV_RCProtocol_SRXL2 *ZV_RCProtocol_SRXL2::_singleton;

namespace {
constexpr uint32_t BAUD = 115200;
constexpr uint32_t HANDSHAKE_DELAY_MS = 250;
constexpr uint32_t HANDSHAKE_INTERVAL_MS = 50;
constexpr uint32_t LINK_CHECK_MS = 50;
constexpr uint32_t SEND_WINDOW_US = 2000;
constexpr uint8_t PACKET_HANDSHAKE = 0x21;
constexpr uint8_t BIND_TYPE = 0xB2;
// Protocol n has bit n + 1 in the mask, which leaves bit 0 apart.
constexpr uint32_t PROTOCOL_SRXL2_ONLY = 1u << (ZV_RCProtocol::SRXL2 + 1);
} // namespace

ZV_RCProtocol_SRXL2::ZV_RCProtocol_SRXL2(ZV_RCProtocol &frontend) : ZV_RCProtocol_Backend(frontend)
{
    if (_singleton != nullptr) {
        ZV_HAL::panic("Duplicate SRXL2 handler\n");
    }
    _singleton = this;
}

ZV_RCProtocol_SRXL2::~ZV_RCProtocol_SRXL2()
{
    _singleton = nullptr;
}

void ZV_RCProtocol_SRXL2::setup_device(uint8_t id)
{
    if (!srxlInitDevice(id, DEVICE_PRIORITY, 0, id)) {
        ZV_HAL::panic("Failed to initialize SRXL2 device\n");
    }
    if (!srxlInitBus(0, 0, SRXL_BAUD_115200)) {
        ZV_HAL::panic("Failed to initialize SRXL2 bus\n");
    }
    // Set last, since a nonzero id tells the other methods that device and bus are ready.
    _device_id = id;
}

void ZV_RCProtocol_SRXL2::process_byte(uint8_t byte, uint32_t baudrate)
{
    if (baudrate != BAUD) {
        return;
    }
    if (_ofs == 0 && byte != SRXL_START_OF_PACKET) {
        return;
    }
    _buf[_ofs++] = byte;
    // The third byte is the packet length. Until it arrives, _frame_len may still hold the
    // previous packet's length, hence the _ofs < 3 test below.
    if (_ofs == 3) {
        _frame_len = byte;
        // Shorter than a header and CRC, or longer than a packet: not a packet start.
        if (_frame_len > SRXL_MAX_BUFFER_SIZE || _frame_len < SRXL_MIN_PACKET_SIZE) {
            _ofs = 0;
            return;
        }
    }
    if (_ofs < 3 || _ofs < _frame_len) {
        return;
    }
    log_data(ZV_RCProtocol::SRXL2, ZV_HAL::micros(), _buf, _frame_len);
    process_packet();
    _ofs = 0;
}

void ZV_RCProtocol_SRXL2::process_packet()
{
    if (_device_id == 0) {
        if (_buf[1] != PACKET_HANDSHAKE) {
            return;
        }
        // A receiver starts the handshake: answer it.
        setup_device(DEVICE_ID_ANSWERING);
        // Recording the handshake here keeps process_handshake from offering its own at once. The
        // received packet still goes on to srxlParsePacket below.
        _last_handshake_ms = ZV_HAL::millis();
        _handshake_done_once = true;
    }
    // srxlParsePacket sets this again through the channel callback; left true, it would publish
    // old channels after a packet without any.
    _have_channels = false;
    if (!srxlParsePacket(0, _buf, _frame_len)) {
        return;
    }
    _seen_packet = true;
    _last_run_ms = ZV_HAL::millis();
    // Only packets that carried channels give input; a handshake alone has none.
    if (_have_channels) {
        add_input(MAX_CHANNELS, _channels, _in_failsafe, _rssi);
    }
}

void ZV_RCProtocol_SRXL2::process_handshake(uint32_t baudrate)
{
    const uint32_t protocols = frontend.env() != nullptr ? frontend.env()->rc_protocols() : 1u;
    // A handshake is offered only if no bit other than SRXL2's is set. Another bit, such as bit 0
    // when there is no env, restarts the wait.
    if (baudrate != BAUD || (protocols & ~PROTOCOL_SRXL2_ONLY) != 0) {
        _handshake_start_ms = 0;
        return;
    }
    ZV_HAL::UARTDriver *uart = frontend.get_UART();
    if (uart == nullptr) {
        return;
    }
    const uint32_t now = ZV_HAL::millis();
    if (_handshake_start_ms == 0) {
        uart->begin(BAUD);
        uart->set_flow_control(ZV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
        uart->set_unbuffered_writes(true);
        // 0 stands for not started, so a clock reading of 0 is stored as 1.
        _handshake_start_ms = now != 0 ? now : 1;
        return;
    }
    // During this wait a receiver's own handshake can still set up the device, under the answering
    // id.
    if (now - _handshake_start_ms < HANDSHAKE_DELAY_MS) {
        return;
    }
    if (_device_id == 0) {
        setup_device(DEVICE_ID_STARTING);
    }
    if (!_handshake_done_once ||
        (now - _last_run_ms > HANDSHAKE_INTERVAL_MS && now - _last_handshake_ms > HANDSHAKE_INTERVAL_MS)) {
        // Lifts the receive window in send_on_uart, because this handshake follows no received
        // packet. Cleared right after the run so later writes obey the window.
        _forcing_handshake = true;
        srxlRun(0, int16_t(HANDSHAKE_INTERVAL_MS));
        _forcing_handshake = false;
        _handshake_done_once = true;
        _last_handshake_ms = now;
    }
}

void ZV_RCProtocol_SRXL2::update()
{
    if (!_seen_packet) {
        return;
    }
    const uint32_t now = ZV_HAL::millis();
    // Parsed packets refresh _last_run_ms, so this runs after more than 50 ms without one and
    // passes on the elapsed time.
    if (now - _last_run_ms > LINK_CHECK_MS) {
        srxlRun(0, int16_t(now - _last_run_ms));
        _last_run_ms = now;
    }
}

void ZV_RCProtocol_SRXL2::start_bind()
{
    srxlEnterBind(BIND_TYPE, true);
}

void ZV_RCProtocol_SRXL2::change_baud_rate(uint32_t baudrate)
{
    ZV_HAL::UARTDriver *uart = frontend.get_UART();
    if (uart == nullptr) {
        return;
    }
    uart->begin(baudrate);
    uart->set_flow_control(ZV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    uart->set_unbuffered_writes(true);
}

void ZV_RCProtocol_SRXL2::send_on_uart(const uint8_t *buffer, uint8_t length)
{
    ZV_HAL::UARTDriver *uart = frontend.get_UART();
    if (uart == nullptr || !uart->is_initialized()) {
        return;
    }
    // Only in the receiver's slot, just after its packet, unless a handshake is being offered.
    if (!_forcing_handshake && ZV_HAL::micros64() - uart->receive_time_constraint_us(1) > SEND_WINDOW_US) {
        // The packet is dropped, not queued.
        return;
    }
    uart->write(buffer, length);
}

void ZV_RCProtocol_SRXL2::capture_scaled_input(const uint16_t *values, bool in_failsafe, int8_t rssi)
{
    _in_failsafe = in_failsafe;
    // A negative RSSI leaves the last value in place; 80 is scaled to 204.
    if (rssi >= 0) {
        _rssi = int16_t(int32_t(rssi) * 255 / 100);
    }
    for (uint8_t i = 0; i < MAX_CHANNELS; i++) {
        // The first three arrive as throttle, roll, pitch.
        static const uint8_t position[3] = {2, 0, 1};
        const uint8_t out = i < 3 ? position[i] : i;
        // Keeps the top 11 of 16 bits: 32768 becomes 1024, then 597 + 903 = 1500. The ends are 903
        // for 0 and 2096 for 65535.
        _channels[out] = uint16_t((((values[i] >> 5) * 1194) >> 11) + 903);
    }
    // Publishing is left to process_packet, after the parse has succeeded.
    _have_channels = true;
}

// The SRXL2 bus layer's callbacks.

void srxlChangeBaudRate(uint8_t uart, uint32_t baudRate)
{
    ZV_RCProtocol_SRXL2 *srxl2 = ZV_RCProtocol_SRXL2::get_singleton();
    if (srxl2 != nullptr) {
        srxl2->change_baud_rate(baudRate);
    }
}

void srxlSendOnUart(uint8_t uart, const uint8_t *buffer, uint8_t length)
{
    ZV_RCProtocol_SRXL2 *srxl2 = ZV_RCProtocol_SRXL2::get_singleton();
    if (srxl2 != nullptr) {
        srxl2->send_on_uart(buffer, length);
    }
}

void srxlReceivedChannelData(SrxlChannelData *pChannelData, bool isFailsafe)
{
    ZV_RCProtocol_SRXL2 *srxl2 = ZV_RCProtocol_SRXL2::get_singleton();
    if (srxl2 == nullptr) {
        return;
    }
    // In failsafe the message holds the failsafe positions; otherwise the bus layer's data.
    const SrxlChannelData &data = isFailsafe ? *pChannelData : srxlChData;
    srxl2->capture_scaled_input(data.values, isFailsafe, data.rssi);
}

bool srxlOnBind(SrxlDevEntry device, SrxlBindData info)
{
    return true;
}

void srxlOnVtx(SrxlVtxData *pVtxData)
{
    ZV_RCProtocol_SRXL2 *srxl2 = ZV_RCProtocol_SRXL2::get_singleton();
    // With no handler or no data the message is ignored.
    if (srxl2 != nullptr && pVtxData != nullptr) {
        srxl2->apply_vtx(pVtxData->band, pVtxData->channel, pVtxData->power, pVtxData->pit);
    }
}

void srxlFillTelemetry(uint8_t payload[16])
{
}

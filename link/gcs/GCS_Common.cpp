// A link's set-up, its receive step and the common dispatcher with its small handlers. The
// command table is in GCS_Commands.cpp.
#include <math.h>
#include <string.h>

#include "core/common/LogPacketHeader.h"
#include "core/frame/ZV_InternalError.h"
#include "core/math/zv_math.h"
#include "core/frame/ZV_FWVersion.h"
#include "core/frame/ZV_RTC.h"
#include "core/rc/RC_Channels.h"
#include "estimation/ahrs/ZV_AHRS.h"
#include "link/gcs/GCS.h"
#include "link/mission/ZV_Rally.h"
#include "link/mission/ZV_Terrain.h"
#include "sensors/gps/ZV_GPS.h"
#include "sensors/visual_odom/ZV_VisualOdom.h"

// Brings a telemetry link up on its serial port, turns the received bytes into messages and
// carries out or hands on each one. update_receive reads the port and feeds the parser; a complete
// frame passes through handle_packet and packetReceived, where routing and the sender check come
// before handle_message picks a handler by message id. init has to succeed first, because it sets
// the channel number and the settings the later steps use. The masks below are shared by the
// links, one bit per channel, as is the routing table. Replies that do not fit in the port's free
// space are mostly dropped, not queued.
uint8_t GCS_MAVLINK::mavlink_active;
uint8_t GCS_MAVLINK::chan_is_streaming;
uint8_t GCS_MAVLINK::mavlink_private;
MAVLink_routing GCS_MAVLINK::routing;

namespace {

constexpr uint32_t SETUP_BAUD = 115200;
// Keeps the free space within the 16 bits txspace returns. Without the cap a port reporting 70000
// free bytes would wrap to 4464.
constexpr uint16_t TXSPACE_LIMIT = 8192;
// Spares a clock read on every byte: without a packet the time is looked at on bytes 0, 100, 200
// and so on.
constexpr uint16_t BYTES_BETWEEN_TIME_CHECKS = 100;

// The MAV log record: the logger's header bytes, then the link's figures.
constexpr uint8_t LOG_MAV_MSG = 183;

// Packed because the record is handed to the logger as raw bytes: padding would shift the fields
// after the header away from the layout a log reader expects.
struct __attribute__((packed)) log_MAV {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t chan;
    uint16_t packet_tx_count;
    uint16_t packet_rx_success_count;
    uint16_t packet_rx_drop_count;
    uint8_t flags;
    uint16_t stream_slowdown_ms;
    uint16_t times_full;
};
// The fields after the header take 8 + 1 + 2 + 2 + 2 + 1 + 2 + 2 = 20 bytes, which leaves 3 for
// the header. A changed field stops the build here until the log format is changed to match.
static_assert(sizeof(log_MAV) == 23, "MAV record length");

// These reports describe the radio link itself and not a ground station. packetReceived therefore
// does not count them as activity, and accept_packet lets them in whatever system id they carry.
bool is_radio_message(uint32_t msgid)
{
    return msgid == MAVLINK_MSG_ID_RADIO_STATUS || msgid == MAVLINK_MSG_ID_RADIO;
}

} // namespace

// Takes a source that is terminated or that fills all ZV_MAX_NAME_SIZE characters without a
// terminator. The index stops at that size at the latest, so at least one zero byte follows the
// name, and clearing the whole tail keeps old memory out of a buffer that may be sent as it is.
void gcs_copy_param_name(char (&dest)[ZV_MAX_NAME_SIZE + 1], const char *src)
{
    size_t i = 0;
    for (; i < ZV_MAX_NAME_SIZE && src[i] != '\0'; i++) {
        dest[i] = src[i];
    }
    // dest is a reference to an array, so sizeof gives the full buffer length; with a plain
    // pointer parameter it would give the pointer's size.
    memset(&dest[i], 0, sizeof(dest) - i);
}

GCS_MAVLINK_Parameters::GCS_MAVLINK_Parameters()
{
    ZV_Param::setup_object_defaults(this, var_info);
}

// Only binds the rates and the port. The port is not configured until init.
GCS_MAVLINK::GCS_MAVLINK(GCS_MAVLINK_Parameters &parameters, ZV_HAL::UARTDriver &uart)
    : streamRates(parameters), _port(&uart)
{
}

// For channel 2 the mask is 0x04: that bit is set in the private mask and cleared in the active
// one, and the other channels keep theirs. The masks have eight bits, so a channel number of 8 or
// more would give an empty mask and change nothing.
void GCS_MAVLINK::set_channel_private(mavlink_channel_t c)
{
    const uint8_t mask = uint8_t(1U << c);
    mavlink_private |= mask;
    mavlink_active &= uint8_t(~mask);
}

// The instance number serves twice, as the MAVLink channel and as the index of the MAVLink port
// among the serial settings. Returns false, with the port untouched, when the number is out of
// range or no port is configured for it.
bool GCS_MAVLINK::init(uint8_t instance)
{
    if (instance >= MAVLINK_COMM_NUM_BUFFERS) {
        return false;
    }
    chan = mavlink_channel_t(instance);

    ZV_SerialManager *sm = ZV_SerialManager::get_singleton();
    if (sm != nullptr) {
        _uart_state = sm->find_protocol_instance(ZV_SerialManager::SerialProtocol_MAVLink, instance);
    }
    // Covers both a missing serial manager and a port that is not set to MAVLink. The options and
    // baud rate read below need this pointer.
    if (_uart_state == nullptr) {
        return false;
    }
    if (uint16_t(_uart_state->options.get()) & ZV_SerialManager::OPTION_MAVLINK_NO_FORWARD) {
        set_channel_private(chan);
    }

    // A radio modem left in command mode leaves it on "0 " sent at the set-up rate.
    _port->begin(SETUP_BAUD);
    // Flow control is off while the modem is addressed, since a modem in command mode may not
    // signal that it is ready and the bytes would then wait. The old setting is put back before
    // the working rate is set.
    const ZV_HAL::UARTDriver::flow_control old_flow_control = _port->get_flow_control();
    _port->set_flow_control(ZV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    for (uint8_t i = 0; i < 3; i++) {
        // The pause comes before each pair, so the three pairs reach the modem as separate inputs
        // and not as one run of characters.
        hal.scheduler->delay(1);
        _port->write('0');
        _port->write(' ');
    }
    // Lets the last pair leave at the set-up rate before the port is opened again at another. Two
    // bytes are about 20 bits on the wire, some 174 microseconds at 115200 baud, so 1 ms is
    // enough.
    hal.scheduler->delay(1);
    _port->set_flow_control(old_flow_control);
    _port->begin(ZV_SerialManager::map_baudrate(_uart_state->baud));

    // The port is published only once its rate is set. The release order makes the set-up above
    // visible to a thread that loads the pointer with acquire order.
    __atomic_store_n(&mavlink_comm_port[chan], _port, __ATOMIC_RELEASE);

    // A MAVLink 1 frame has no room for a signature, so the key is loaded only for a MAVLink 2
    // port. On any other port the flag makes the library send MAVLink 1 frames, until
    // packetReceived clears it.
    if (_uart_state->is_mavlink2()) {
        load_signing_key();
    } else {
        mavlink_get_channel_status(chan)->flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    }
    return true;
}

// A locked link reports no space at all, which makes check_payload_size fail, so senders that ask
// first stay off the port.
uint16_t GCS_MAVLINK::txspace() const
{
    if (_locked) {
        return 0;
    }
    const uint32_t space = _port->txspace();
    return uint16_t(space > TXSPACE_LIMIT ? TXSPACE_LIMIT : space);
}

// Room is needed for the whole frame, not just the payload: with an overhead of 12 bytes, a
// 33-byte payload needs 45 free. Hold the channel lock from this call until the send, or another
// thread can use up the space in between.
bool GCS_MAVLINK::check_payload_size(uint16_t max_payload_len)
{
    if (txspace() < unsigned(packet_overhead()) + max_payload_len) {
        gcs_out_of_space_to_send(chan);
        return false;
    }
    return true;
}

bool GCS_MAVLINK::have_flow_control()
{
    if (_port->get_flow_control() != ZV_HAL::UARTDriver::FLOW_CONTROL_DISABLE) {
        return true;
    }
    // USB is paced by its host.
    return chan == MAVLINK_COMM_0 && hal.gpio != nullptr && hal.gpio->usb_connected();
}

// Holds telemetry back after start-up, except on the first channel while USB is connected.
bool GCS_MAVLINK::telemetry_delayed() const
{
    // The shift divides by 1024, which gives seconds closely enough without a division. With a
    // delay of 30 the test below first passes at 31, after 31744 ms.
    const uint32_t tnow = ZV_HAL::millis() >> 10;
    if (tnow > telem_delay()) {
        return false;
    }
    if (chan == MAVLINK_COMM_0 && hal.gpio != nullptr && hal.gpio->usb_connected()) {
        return false;
    }
    return true;
}

// Reads the channel's current output flag and not the port setting, because the two can differ
// until the first MAVLink 2 packet arrives.
bool GCS_MAVLINK::sending_mavlink1() const
{
    return (mavlink_get_channel_status(chan)->flags & MAVLINK_STATUS_FLAG_OUT_MAVLINK1) != 0;
}

// The mask has only this channel's bit, so the text goes to this link and not to the others.
void GCS_MAVLINK::send_text(MAV_SEVERITY severity, const char *fmt, ...) const
{
    va_list ap;
    va_start(ap, fmt);
    gcs().send_textv(severity, fmt, ap, uint8_t(1U << chan));
    va_end(ap);
}

/*
 * Receiving.
 */

void GCS_MAVLINK::update_receive(uint32_t max_time_us)
{
    // A locked link leaves its bytes unread in the port, for whoever holds it.
    if (_locked) {
        return;
    }
    const uint32_t tstart_us = ZV_HAL::micros();
    const uint32_t now_ms = ZV_HAL::millis();

    // The count is taken once, so bytes that arrive during the loop wait for the next call and a
    // busy port cannot keep the loop running.
    const uint32_t nbytes = _port->available();
    for (uint32_t i = 0; i < nbytes; i++) {
        uint8_t c;
        if (!_port->read(c)) {
            break;
        }
        // Only a byte offered to the foreign handler can be held back from the parser.
        if (_alternative_handler && now_ms - _last_valid_packet_ms > ALTERNATIVE_PROTOCOL_MS) {
            // A claimed byte skips the parser, renews the claim time and marks the channel as
            // taken by the other protocol.
            if (_alternative_handler(c, _port)) {
                _alternative_last_claim_ms = now_ms;
                gcs_set_alternative_protocol_active(chan, true);
                continue;
            }
            // Within the time limit after a claim, bytes the handler refuses are kept from the
            // parser as well, so the middle of a foreign frame is not read as MAVLink. Zero means
            // no claim yet; without that test, bytes would be held back in the first moments after
            // start-up although nothing had claimed them.
            if (_alternative_last_claim_ms != 0 && now_ms - _alternative_last_claim_ms <= ALTERNATIVE_PROTOCOL_MS) {
                continue;
            }
        }

        mavlink_message_t msg;
        mavlink_status_t status;
        bool parsed_packet = false;
        // msg and status are used only when the parser reports a complete frame, so they need no
        // initial value.
        if (mavlink_frame_char(chan, c, &msg, &status) == MAVLINK_FRAMING_OK) {
            handle_packet(status, msg);
            parsed_packet = true;
            // Frames that a refused candidate had covered may be complete already.
            while (mavlink_parse_buffered(chan, &msg, &status) != 0) {
                handle_packet(status, msg);
            }
        }
        // Handling a packet can take much longer than reading a byte, so the time is also checked
        // after each one. Bytes not reached stay in the port for the next call.
        if ((parsed_packet || i % BYTES_BETWEEN_TIME_CHECKS == 0) && ZV_HAL::micros() - tstart_us > max_time_us) {
            break;
        }
    }

    if (!is_private() && now_ms - _timesync_last_sent_ms > TIMESYNC_INTERVAL_MS) {
        send_timesync();
    }
    // A link that has neither heard a station nor has messages waiting to go out writes no record,
    // which keeps unused ports out of the log.
    if ((mavlink_active & (1U << chan)) != 0 || sending_bucket_id != no_bucket_to_send) {
        write_mav_record(now_ms);
    }
}

// Called on each receive step but writes at most once per MAV_RECORD_INTERVAL_MS. The unsigned
// subtraction stays right when the millisecond counter wraps.
void GCS_MAVLINK::write_mav_record(uint32_t now_ms)
{
    const GCS_Hooks &hooks = gcs().hooks();
    if (hooks.write_log_record == nullptr || now_ms - _last_mav_log_ms < MAV_RECORD_INTERVAL_MS) {
        return;
    }
    _last_mav_log_ms = now_ms;
    const mavlink_status_t *status = mavlink_get_channel_status(chan);
    // One bit per state: 1 signing, 2 active, 4 streaming, 8 private, 16 locked. A link that is
    // active and streaming and nothing else logs 6. Log readers depend on these values.
    uint8_t flags = 0;
    flags |= signing_enabled() ? 1 : 0;
    flags |= (mavlink_active & (1U << chan)) != 0 ? 2 : 0;
    flags |= (chan_is_streaming & (1U << chan)) != 0 ? 4 : 0;
    flags |= is_private() ? 8 : 0;
    flags |= locked() ? 16 : 0;
    const log_MAV pkt{
        LOG_PACKET_HEADER_INIT(LOG_MAV_MSG), ZV_HAL::micros64(), uint8_t(chan), _packets_sent,
        status->packet_rx_success_count, status->packet_rx_drop_count, flags, 0, _out_of_space_count,
    };
    hooks.write_log_record(&pkt, sizeof(pkt));
}

void GCS_MAVLINK::handle_packet(const mavlink_status_t &status, const mavlink_message_t &msg)
{
    // The id stands in the persistent data only while the packet is being handled, so after a
    // reset in a handler it tells which message was being worked on. It is cut to 16 bits, so an
    // id above 65535 loses its upper part.
    hal.util->persistent_data.last_mavlink_msgid = uint16_t(msg.msgid);
    // A valid packet gives the port back at once, to the reply to this packet too.
    gcs_set_alternative_protocol_active(chan, false);
    packetReceived(status, msg);
    _last_valid_packet_ms = ZV_HAL::millis();
    hal.util->persistent_data.last_mavlink_msgid = 0;
}

// The order matters: routing comes before the sender check, so a packet this unit refuses for
// itself can still be passed on to other links. A false result from the router means the packet is
// not to be handled here.
void GCS_MAVLINK::packetReceived(const mavlink_status_t &status, const mavlink_message_t &msg)
{
    if (!is_radio_message(msg.msgid)) {
        mavlink_active |= uint8_t(1U << chan);
    }
    mavlink_status_t *cstatus = mavlink_get_channel_status(chan);
    // A port switched to MAVLink 2 at run time answers in MAVLink 2 from its first such packet.
    if (msg.magic == MAVLINK_STX && (cstatus->flags & MAVLINK_STATUS_FLAG_OUT_MAVLINK1) && _uart_state != nullptr &&
        _uart_state->is_mavlink2()) {
        cstatus->flags &= uint8_t(~MAVLINK_STATUS_FLAG_OUT_MAVLINK1);
    }
    if (!routing.check_and_forward(*this, msg)) {
        return;
    }
    if (!accept_packet(status, msg)) {
        return;
    }
    handle_message(msg);
}

bool GCS_MAVLINK::sysid_enforce() const
{
    return gcs().sysid_enforce();
}

// With enforcement on and a station id of 255, a packet from system 42 is refused unless it is a
// radio report, while 255 and the unit's own id pass. With enforcement off every sender passes.
bool GCS_MAVLINK::accept_packet(const mavlink_status_t &status, const mavlink_message_t &msg) const
{
    if (msg.sysid == mavlink_system.sysid || msg.sysid == sysid_my_gcs() || is_radio_message(msg.msgid)) {
        return true;
    }
    return !sysid_enforce();
}

// Reached only for packets that passed routing and the sender check. Messages of one family share
// a handler that is given the whole message, so a new id must be known to that handler as well as
// listed here.
void GCS_MAVLINK::handle_message(const mavlink_message_t &msg)
{
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_HEARTBEAT:
        handle_heartbeat(msg);
        break;
    case MAVLINK_MSG_ID_SYSTEM_TIME:
        handle_system_time_message(msg);
        break;
    case MAVLINK_MSG_ID_SET_MODE:
        handle_set_mode(msg);
        break;
    case MAVLINK_MSG_ID_PARAM_REQUEST_READ:
    case MAVLINK_MSG_ID_PARAM_REQUEST_LIST:
    case MAVLINK_MSG_ID_PARAM_SET:
        handle_common_param_message(msg);
        break;
    case MAVLINK_MSG_ID_MISSION_WRITE_PARTIAL_LIST:
    case MAVLINK_MSG_ID_MISSION_ITEM:
    case MAVLINK_MSG_ID_MISSION_REQUEST:
    case MAVLINK_MSG_ID_MISSION_SET_CURRENT:
    case MAVLINK_MSG_ID_MISSION_REQUEST_LIST:
    case MAVLINK_MSG_ID_MISSION_COUNT:
    case MAVLINK_MSG_ID_MISSION_CLEAR_ALL:
    case MAVLINK_MSG_ID_MISSION_ACK:
    case MAVLINK_MSG_ID_MISSION_REQUEST_INT:
    case MAVLINK_MSG_ID_MISSION_ITEM_INT:
        handle_common_mission_message(msg);
        break;
    case MAVLINK_MSG_ID_TERRAIN_DATA: {
        // Only a unit that keeps terrain asks for it.
        ZV_Terrain *terrain = ZV::terrain();
        if (terrain != nullptr) {
            mavlink_terrain_data_t packet;
            mavlink_msg_terrain_data_decode(&msg, &packet);
            terrain->handle_data(packet);
        }
        break;
    }
    case MAVLINK_MSG_ID_SET_GPS_GLOBAL_ORIGIN:
        handle_set_gps_global_origin(msg);
        break;
    case MAVLINK_MSG_ID_REQUEST_DATA_STREAM:
        // The port option lets a link keep its configured stream rates whatever a station asks
        // for. Without serial settings the request is honoured.
        if (_uart_state == nullptr ||
            !(uint16_t(_uart_state->options.get()) & ZV_SerialManager::OPTION_NOSTREAMOVERRIDE)) {
            handle_request_data_stream(msg);
        }
        break;
    case MAVLINK_MSG_ID_MANUAL_CONTROL:
        handle_manual_control(msg);
        break;
    case MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE:
        handle_rc_channels_override(msg);
        break;
    case MAVLINK_MSG_ID_COMMAND_INT:
        handle_command_int(msg);
        break;
    case MAVLINK_MSG_ID_COMMAND_LONG:
        handle_command_long(msg);
        break;
    case MAVLINK_MSG_ID_COMMAND_ACK:
        handle_command_ack(msg);
        break;
    case MAVLINK_MSG_ID_GLOBAL_VISION_POSITION_ESTIMATE:
    case MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE:
    case MAVLINK_MSG_ID_VICON_POSITION_ESTIMATE:
    case MAVLINK_MSG_ID_VISION_SPEED_ESTIMATE:
    case MAVLINK_MSG_ID_ATT_POS_MOCAP:
    case MAVLINK_MSG_ID_ODOMETRY:
    case MAVLINK_MSG_ID_VISION_POSITION_DELTA:
        handle_external_position_message(msg);
        break;
    case MAVLINK_MSG_ID_TIMESYNC:
        handle_timesync(msg);
        break;
    case MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL:
        handle_file_transfer_protocol(msg);
        break;
    case MAVLINK_MSG_ID_HIL_GPS:
    case MAVLINK_MSG_ID_GPS_INJECT_DATA:
    case MAVLINK_MSG_ID_GPS_INPUT:
    case MAVLINK_MSG_ID_GPS_RTCM_DATA:
        if (ZV_GPS *gps = ZV_GPS::get_singleton()) {
            gps->handle_msg(chan, msg);
        }
        break;
    case MAVLINK_MSG_ID_LOG_REQUEST_LIST:
    case MAVLINK_MSG_ID_LOG_REQUEST_DATA:
    case MAVLINK_MSG_ID_LOG_ERASE:
    case MAVLINK_MSG_ID_LOG_REQUEST_END:
    case MAVLINK_MSG_ID_REMOTE_LOG_BLOCK_STATUS: {
        const GCS_Hooks &hooks = gcs().hooks();
        // Logging is an optional hook; without it these requests go unanswered.
        if (hooks.handle_log_message != nullptr) {
            hooks.handle_log_message(*this, msg);
        }
        break;
    }
    case MAVLINK_MSG_ID_SERIAL_CONTROL:
        handle_serial_control(msg);
        break;
    case MAVLINK_MSG_ID_DEVICE_OP_READ:
        handle_device_op_read(msg);
        break;
    case MAVLINK_MSG_ID_DEVICE_OP_WRITE:
        handle_device_op_write(msg);
        break;
    case MAVLINK_MSG_ID_RALLY_POINT:
    case MAVLINK_MSG_ID_RALLY_FETCH_POINT:
        handle_common_rally_message(msg);
        break;
    case MAVLINK_MSG_ID_LANDING_TARGET:
        handle_landing_target_message(msg);
        break;
    case MAVLINK_MSG_ID_OPTICAL_FLOW:
    case MAVLINK_MSG_ID_DISTANCE_SENSOR:
    case MAVLINK_MSG_ID_DIGICAM_CONTROL:
    case MAVLINK_MSG_ID_GOPRO_HEARTBEAT:
    case MAVLINK_MSG_ID_CAMERA_INFORMATION:
    case MAVLINK_MSG_ID_FENCE_POINT:
    case MAVLINK_MSG_ID_FENCE_FETCH_POINT:
        // No such sensor, camera or fence in this system.
        break;
    case MAVLINK_MSG_ID_AUTOPILOT_VERSION_REQUEST:
        // Asks for the message through send_message instead of building the reply here.
        send_message(MSG_AUTOPILOT_VERSION);
        break;
    case MAVLINK_MSG_ID_LED_CONTROL:
        if (gcs().hooks().notify_led_control != nullptr) {
            gcs().hooks().notify_led_control(msg);
        }
        break;
    case MAVLINK_MSG_ID_PLAY_TUNE:
        if (gcs().hooks().notify_play_tune != nullptr) {
            gcs().hooks().notify_play_tune(msg);
        }
        break;
    case MAVLINK_MSG_ID_NAMED_VALUE_FLOAT:
        handle_named_value(msg);
        break;
    case MAVLINK_MSG_ID_STATUSTEXT:
        handle_statustext(msg);
        break;
    case MAVLINK_MSG_ID_SETUP_SIGNING:
        handle_setup_signing(msg);
        break;
    case MAVLINK_MSG_ID_CAN_FRAME:
    case MAVLINK_MSG_ID_CANFD_FRAME:
    case MAVLINK_MSG_ID_CAN_FILTER_MODIFY: {
        // A frame on the bus can act on the unit itself: with signing on, signed ones only.
        const GCS_Hooks &hooks = gcs().hooks();
        if (signing_enabled() && (msg.incompat_flags & MAVLINK_IFLAG_SIGNED) == 0) {
            break;
        }
        if (msg.msgid == MAVLINK_MSG_ID_CAN_FILTER_MODIFY) {
            if (hooks.can_filter_modify != nullptr) {
                hooks.can_filter_modify(msg);
            }
        } else if (hooks.can_frame != nullptr) {
            hooks.can_frame(msg);
        }
        break;
    }
    // Unknown ids are dropped without a reply. Routing has already had its chance to forward them.
    default:
        break;
    }
}

// Only the unit's own station renews the last-seen time; heartbeats from other systems do not.
void GCS_MAVLINK::handle_heartbeat(const mavlink_message_t &msg) const
{
    if (msg.sysid == sysid_my_gcs()) {
        gcs().sysid_mygcs_seen(ZV_HAL::millis());
    }
}

void GCS_MAVLINK::handle_system_time_message(const mavlink_message_t &msg)
{
    mavlink_system_time_t packet;
    mavlink_msg_system_time_decode(&msg, &packet);
    // The clock moves the signing timestamp on through the handler the link layer set.
    if (ZV_RTC *rtc = ZV_RTC::get_singleton()) {
        rtc->set_utc_usec(packet.time_unix_usec, ZV_RTC::SOURCE_MAVLINK_SYSTEM_TIME);
    }
}

void GCS_MAVLINK::handle_set_gps_global_origin(const mavlink_message_t &msg)
{
    mavlink_set_gps_global_origin_t packet;
    mavlink_msg_set_gps_global_origin_decode(&msg, &packet);
    if (!check_latlng(packet.latitude, packet.longitude)) {
        return;
    }
    ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    Location origin;
    // get_origin returning true means an origin is already set, and it is kept: positions relative
    // to it would jump if it moved. This message can therefore only fill in a missing origin.
    if (ahrs == nullptr || ahrs->get_origin(origin)) {
        return;
    }
    origin.lat = packet.latitude;
    origin.lng = packet.longitude;
    // The message carries millimetres and Location holds centimetres: 584070 becomes 58407.
    origin.alt = packet.altitude / 10;
    if (ahrs->set_origin(origin)) {
        send_message(MSG_ORIGIN);
    }
}

void GCS_MAVLINK::handle_set_mode(const mavlink_message_t &msg)
{
    mavlink_set_mode_t packet;
    mavlink_msg_set_mode_decode(&msg, &packet);
    // The mode change runs before the channel lock is taken, so the lock is not held while the
    // hook works. If there is no room for the acknowledgement, the change still stands.
    const MAV_RESULT result = _set_mode_common(packet.base_mode, packet.custom_mode);
    WITH_SEMAPHORE(comm_chan_lock(chan));
    if (!check_payload_size(MAVLINK_MSG_ID_COMMAND_ACK_LEN)) {
        return;
    }
    mavlink_msg_command_ack_send(chan, MAVLINK_MSG_ID_SET_MODE, uint8_t(result), 0, 0, msg.sysid, msg.compid);
}

// The custom-mode bit is tested first and decides alone: base_mode 129, custom and armed together,
// is a mode change. Only a base_mode of exactly 128 reaches the safety switch, where custom_mode 0
// turns the safety off, 1 turns it on and other values are denied.
MAV_RESULT GCS_MAVLINK::_set_mode_common(uint8_t base_mode, uint32_t custom_mode)
{
    if (base_mode & MAV_MODE_FLAG_CUSTOM_MODE_ENABLED) {
        const GCS_Hooks &hooks = gcs().hooks();
        return hooks.set_mode != nullptr && hooks.set_mode(custom_mode) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    if (base_mode == MAV_MODE_FLAG_SAFETY_ARMED) {
        if (custom_mode == 0) {
            hal.rcout->force_safety_off();
            return MAV_RESULT_ACCEPTED;
        }
        if (custom_mode == 1) {
            return hal.rcout->force_safety_on() ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
        }
        return MAV_RESULT_DENIED;
    }
    return MAV_RESULT_DENIED;
}

// Obeys only the unit's own station, and only when this system is the target. The message also
// counts as a sign of life from the station, so a stream of stick positions keeps it current
// without heartbeats.
void GCS_MAVLINK::handle_manual_control(const mavlink_message_t &msg)
{
    if (msg.sysid != sysid_my_gcs()) {
        return;
    }
    mavlink_manual_control_t packet;
    mavlink_msg_manual_control_decode(&msg, &packet);
    if (packet.target != mavlink_system.sysid) {
        return;
    }
    const uint32_t tnow = ZV_HAL::millis();
    handle_manual_control_axes(packet, tnow);
    gcs().sysid_mygcs_seen(tnow);
}

void GCS_MAVLINK::handle_rc_channels_override(const mavlink_message_t &msg)
{
    if (msg.sysid != sysid_my_gcs()) {
        return;
    }
    mavlink_rc_channels_override_t packet;
    mavlink_msg_rc_channels_override_decode(&msg, &packet);
    const uint16_t values[] = {packet.chan1_raw,  packet.chan2_raw,  packet.chan3_raw,  packet.chan4_raw,
                               packet.chan5_raw,  packet.chan6_raw,  packet.chan7_raw,  packet.chan8_raw,
                               packet.chan9_raw,  packet.chan10_raw, packet.chan11_raw, packet.chan12_raw,
                               packet.chan13_raw, packet.chan14_raw, packet.chan15_raw, packet.chan16_raw};
    const uint32_t now = ZV_HAL::millis();
    // NUM_RC_CHANNELS must not exceed the 16 entries of values. All channels get the same time
    // stamp, so overrides from one message age together.
    for (uint8_t i = 0; i < RC_Channels::NUM_RC_CHANNELS; i++) {
        const uint16_t v = values[i];
        // 65535 leaves a channel alone; on channels 9 and up 0 does too (older senders fill
        // the extension with zeros), and 65534 releases the channel.
        if (v == UINT16_MAX || (i >= 8 && v == 0)) {
            continue;
        }
        // On channel 9 and up, 65534 is passed on as 0. On channels 1 to 8 a plain 0 is passed on
        // as it is.
        RC_Channels::set_override(i, i >= 8 && v == UINT16_MAX - 1 ? 0 : int16_t(v), now);
    }
    gcs().sysid_mygcs_seen(now);
}

// A tc1 of 0 marks a request, which is answered with our time in nanoseconds and the sender's ts1
// unchanged; anything else is an answer.
void GCS_MAVLINK::handle_timesync(const mavlink_message_t &msg)
{
    mavlink_timesync_t tsync;
    mavlink_msg_timesync_decode(&msg, &tsync);
    if (tsync.tc1 == 0) {
        // The arrival time is worked out from the frame's length, so time spent waiting in the
        // receive buffer does not distort the answer. A port that cannot tell gives 0, and the
        // present time is used.
        uint64_t arrival_us = _port->receive_time_constraint_us(mavlink_msg_get_send_buffer_length(&msg));
        if (arrival_us == 0) {
            arrival_us = ZV_HAL::micros64();
        }
        WITH_SEMAPHORE(comm_chan_lock(chan));
        if (!check_payload_size(MAVLINK_MSG_ID_TIMESYNC_MIN_LEN)) {
            return;
        }
        mavlink_msg_timesync_send(chan, int64_t(arrival_us * 1000u), tsync.ts1, msg.sysid, msg.compid);
        return;
    }
    // A reply to our own request: its round trip, measured from the time encoded in ts1.
    const GCS_Hooks &hooks = gcs().hooks();
    // Only the answer to the latest request matches; a late answer to an earlier one, or an answer
    // meant for another system, is ignored. Dividing by 1000 also drops the system id added to
    // ts1: 5000000001 gives 5000000 microseconds.
    if (uint64_t(tsync.ts1) == _timesync_last_ts1 && hooks.log_tsyn != nullptr) {
        const uint64_t sent_us = _timesync_last_ts1 / 1000u;
        hooks.log_tsyn(msg.sysid, ZV_HAL::micros64() - sent_us);
    }
}

// When there is no room, the sent time stays as it was, so the next receive step tries again
// instead of waiting a full interval.
void GCS_MAVLINK::send_timesync()
{
    WITH_SEMAPHORE(comm_chan_lock(chan));
    if (!check_payload_size(MAVLINK_MSG_ID_TIMESYNC_MIN_LEN)) {
        return;
    }
    // Microseconds times 1000 leave the last three digits free, and a system id of at most 255
    // fits there. Two units asking at the same microsecond thus send different values.
    _timesync_last_ts1 = ZV_HAL::micros64() * 1000u + mavlink_system.sysid;
    _timesync_last_sent_ms = ZV_HAL::millis();
    mavlink_msg_timesync_send(chan, 0, int64_t(_timesync_last_ts1), 0, 0);
}

void GCS_MAVLINK::handle_named_value(const mavlink_message_t &msg) const
{
    const GCS_Hooks &hooks = gcs().hooks();
    if (hooks.log_named_value == nullptr) {
        return;
    }
    mavlink_named_value_float_t packet;
    mavlink_msg_named_value_float_decode(&msg, &packet);
    // The name field is not terminated when full.
    char name[sizeof(packet.name) + 1];
    memcpy(name, packet.name, sizeof(packet.name));
    name[sizeof(packet.name)] = '\0';
    hooks.log_named_value(packet.time_boot_ms, name, packet.value, msg.sysid, msg.compid);
}

void GCS_MAVLINK::handle_statustext(const mavlink_message_t &msg) const
{
    const GCS_Hooks &hooks = gcs().hooks();
    if (hooks.log_message == nullptr) {
        return;
    }
    mavlink_statustext_t packet;
    mavlink_msg_statustext_decode(&msg, &packet);

    // Prefix and text as plain data: a received text is never a format.
    char text[64 + 1];
    if (msg.sysid == sysid_my_gcs()) {
        ZV_HAL::Util::snprintf(text, sizeof(text), "GCS:");
    } else {
        ZV_HAL::Util::snprintf(text, sizeof(text), "SRC=%u/%u:", unsigned(msg.sysid), unsigned(msg.compid));
    }
    size_t len = strlen(text);
    for (size_t i = 0; i < sizeof(packet.text) && packet.text[i] != '\0' && len < sizeof(text) - 1; i++) {
        text[len++] = packet.text[i];
    }
    text[len] = '\0';
    hooks.log_message(text);
}

// Converts a sender's clock to ours. Callers pass the length of the whole frame, overhead
// included, despite the parameter's name. The link has one correction state, shared by landing
// targets and external positions, so each message should go through here once.
uint32_t GCS_MAVLINK::correct_offboard_timestamp_usec_to_ms(uint64_t offboard_usec, uint16_t payload_size)
{
    uint64_t local_us = _port->receive_time_constraint_us(payload_size);
    if (local_us == 0) {
        local_us = ZV_HAL::micros64();
    }
    return uint32_t(_lag_correction.correct_offboard_timestamp_usec(offboard_usec, local_us) / 1000u);
}

void GCS_MAVLINK::handle_landing_target_message(const mavlink_message_t &msg)
{
    mavlink_landing_target_t packet;
    mavlink_msg_landing_target_decode(&msg, &packet);
    const uint16_t frame_len = uint16_t(packet_overhead() + MAVLINK_MSG_ID_LANDING_TARGET_LEN);
    handle_landing_target(packet, correct_offboard_timestamp_usec_to_ms(packet.time_usec, frame_len));
}

namespace {

// Position and angle errors from a pose covariance (upper triangle, row-major 6x6); 0 when
// the sender gives none.
void covariance_errors(const float covariance[21], float &pos_err, float &ang_err)
{
    pos_err = 0.0f;
    ang_err = 0.0f;
    // Only the first element is tested: NaN there marks the whole covariance as unknown.
    if (isnan(covariance[0])) {
        return;
    }
    // The rows of the triangle hold 6, 5, 4, 3, 2 and 1 values, so the diagonal lies at 0, 6, 11,
    // 15, 18 and 20. The first three belong to x, y and z, the last three to roll, pitch and yaw.
    pos_err = cbrtf(sq(covariance[0]) + sq(covariance[6]) + sq(covariance[11]));
    ang_err = cbrtf(sq(covariance[15]) + sq(covariance[18]) + sq(covariance[20]));
}

// A pose message with Euler angles and a covariance.
template <typename Pose>
void pass_pose(ZV_VisualOdom &visual_odom, const Pose &m, uint32_t time_ms, uint8_t reset_counter)
{
    float pos_err, ang_err;
    covariance_errors(m.covariance, pos_err, ang_err);
    visual_odom.handle_pose_estimate(m.usec, time_ms, m.x, m.y, m.z, m.roll, m.pitch, m.yaw, pos_err, ang_err,
                                     reset_counter, 0);
}

// Frame ids of the odometry the estimates take.
constexpr uint8_t ODOMETRY_FRAME_LOCAL_FRD = 20;
constexpr uint8_t ODOMETRY_CHILD_FRAME_BODY_FRD = 12;

} // namespace

// Turns the different position messages into the pose and speed calls of the visual odometry. Does
// nothing when the unit has none.
void GCS_MAVLINK::handle_external_position_message(const mavlink_message_t &msg)
{
    ZV_VisualOdom *visual_odom = ZV::visualodom();
    if (visual_odom == nullptr) {
        return;
    }
    // The sender's time as ours, from when a frame of that length arrived.
    auto local_ms = [this](uint64_t remote_us, uint16_t msg_len) {
        return correct_offboard_timestamp_usec_to_ms(remote_us, uint16_t(packet_overhead() + msg_len));
    };
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_VISION_POSITION_DELTA:
        // Passed on whole and without a time conversion, unlike the cases below.
        visual_odom->handle_vision_position_delta_msg(msg);
        return;
    case MAVLINK_MSG_ID_GLOBAL_VISION_POSITION_ESTIMATE: {
        mavlink_global_vision_position_estimate_t m;
        mavlink_msg_global_vision_position_estimate_decode(&msg, &m);
        pass_pose(*visual_odom, m, local_ms(m.usec, MAVLINK_MSG_ID_GLOBAL_VISION_POSITION_ESTIMATE_LEN),
                  m.reset_counter);
        return;
    }
    case MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE: {
        mavlink_vision_position_estimate_t m;
        mavlink_msg_vision_position_estimate_decode(&msg, &m);
        pass_pose(*visual_odom, m, local_ms(m.usec, MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE_LEN), m.reset_counter);
        return;
    }
    case MAVLINK_MSG_ID_VICON_POSITION_ESTIMATE: {
        mavlink_vicon_position_estimate_t m;
        mavlink_msg_vicon_position_estimate_decode(&msg, &m);
        // This message is handed on without a reset counter, so a constant 0 is given and a jump
        // in the source's position is not announced.
        pass_pose(*visual_odom, m, local_ms(m.usec, MAVLINK_MSG_ID_VICON_POSITION_ESTIMATE_LEN), 0);
        return;
    }
    case MAVLINK_MSG_ID_VISION_SPEED_ESTIMATE: {
        mavlink_vision_speed_estimate_t m;
        mavlink_msg_vision_speed_estimate_decode(&msg, &m);
        visual_odom->handle_vision_speed_estimate(m.usec, local_ms(m.usec, MAVLINK_MSG_ID_VISION_SPEED_ESTIMATE_LEN),
                                                  Vector3f(m.x, m.y, m.z), m.reset_counter, 0);
        return;
    }
    case MAVLINK_MSG_ID_ATT_POS_MOCAP: {
        mavlink_att_pos_mocap_t m;
        mavlink_msg_att_pos_mocap_decode(&msg, &m);
        float pos_err, ang_err;
        covariance_errors(m.covariance, pos_err, ang_err);
        // MAVLink sends the quaternion with w first, then x, y and z.
        const Quaternion attitude(m.q[0], m.q[1], m.q[2], m.q[3]);
        visual_odom->handle_pose_estimate(m.time_usec, local_ms(m.time_usec, MAVLINK_MSG_ID_ATT_POS_MOCAP_LEN), m.x,
                                          m.y, m.z, attitude, pos_err, ang_err, 0, 0);
        return;
    }
    case MAVLINK_MSG_ID_ODOMETRY: {
        mavlink_odometry_t m;
        mavlink_msg_odometry_decode(&msg, &m);
        // Other frame pairs are dropped, not converted, because the values below are used without
        // any change of axes.
        if (m.frame_id != ODOMETRY_FRAME_LOCAL_FRD || m.child_frame_id != ODOMETRY_CHILD_FRAME_BODY_FRD) {
            return;
        }
        float pos_err, ang_err;
        covariance_errors(m.pose_covariance, pos_err, ang_err);
        // Worked out once and used for both calls, so pose and speed carry the same time and the
        // clock correction sees this message once.
        const uint32_t time_ms = local_ms(m.time_usec, MAVLINK_MSG_ID_ODOMETRY_LEN);
        const Quaternion attitude(m.q[0], m.q[1], m.q[2], m.q[3]);
        visual_odom->handle_pose_estimate(m.time_usec, time_ms, m.x, m.y, m.z, attitude, pos_err, ang_err,
                                          m.reset_counter, m.quality);
        // The body velocity in the earth frame.
        const Vector3f velocity = attitude * Vector3f(m.vx, m.vy, m.vz);
        visual_odom->handle_vision_speed_estimate(m.time_usec, time_ms, velocity, m.reset_counter, m.quality);
        return;
    }
    default:
        return;
    }
}

// Centimetres to millimetres: 58407 becomes 584070. The product fits in 32 bits up to an altitude
// of about 2147 km.
int32_t GCS_MAVLINK::global_position_int_alt() const
{
    return global_position_current_loc.alt * 10;
}

// Centimetres to metres: 58407 becomes about 584.07.
float GCS_MAVLINK::vfr_hud_alt() const
{
    return global_position_current_loc.alt * 0.01f;
}

uint64_t GCS_MAVLINK::capabilities() const
{
    uint64_t ret = MAV_PROTOCOL_CAPABILITY_PARAM_FLOAT | MAV_PROTOCOL_CAPABILITY_COMPASS_CALIBRATION;
    // Follows the port's configured protocol, so MAVLink 2 is announced even while the channel
    // still sends MAVLink 1.
    if (_uart_state != nullptr && _uart_state->is_mavlink2()) {
        ret |= MAV_PROTOCOL_CAPABILITY_MAVLINK2;
    }
    // BRD_OPTIONS bit 1 turns the file transfer server off.
    if (!(gcs().board_options() & (1U << 1))) {
        ret |= MAV_PROTOCOL_CAPABILITY_FTP;
    }
    if (ZV::rally() != nullptr) {
        ret |= MAV_PROTOCOL_CAPABILITY_MISSION_RALLY;
    }
    return ret;
}

// Sends up to four lines to this link only. The texts go through "%s", so a percent sign in a
// version or id string is not read as a format.
void GCS_MAVLINK::send_banner()
{
    const ZV_FWVersion &v = ZV::fwversion();
    send_text(MAV_SEVERITY_INFO, "%s", v.fw_string);
    if (v.middleware_name != nullptr && v.os_name != nullptr) {
        send_text(MAV_SEVERITY_INFO, "%s: %s %s: %s", v.middleware_name, v.middleware_hash_str, v.os_name,
                  v.os_hash_str);
    }
    char sysid[50];
    if (hal.util->get_system_id(sysid)) {
        // Ends the string at the buffer's last byte even if the id fills it.
        sysid[sizeof(sysid) - 1] = '\0';
        send_text(MAV_SEVERITY_INFO, "%s", sysid);
    }
    char banner[50];
    if (hal.rcout != nullptr && hal.rcout->get_output_mode_banner(banner, sizeof(banner))) {
        banner[sizeof(banner) - 1] = '\0';
        send_text(MAV_SEVERITY_INFO, "%s", banner);
    }
}

// Sent to system 0 and component 0, which addresses everyone on the link. The position travels as
// the command's first parameter, a float, which is exact for whole numbers up to 16777216.
void GCS_MAVLINK::send_accelcal_vehicle_position(uint32_t position)
{
    WITH_SEMAPHORE(comm_chan_lock(chan));
    if (!check_payload_size(MAVLINK_MSG_ID_COMMAND_LONG_LEN)) {
        return;
    }
    mavlink_msg_command_long_send(chan, 0, 0, MAV_CMD_ACCELCAL_VEHICLE_POS, 0, float(position), 0, 0, 0, 0, 0, 0);
}

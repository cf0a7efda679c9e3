/*
 * Runs up to two GPS receivers and chooses the solution the vehicle uses. init() assigns serial
 * ports; after that each update() either searches for a receiver and creates its driver or lets
 * the driver read new data into state[]. Timing, logging, the clock and moving-baseline
 * corrections follow from that read, and update_primary() then picks one receiver or the blended
 * result. The queries read state[], timing[] and drivers[], where a null driver means that nothing
 * is detected. Correction data arriving over MAVLink is reassembled here and passed to the
 * drivers.
 */
#include "sensors/gps/ZV_GPS.h"

#include <new>
#include <string.h>

#include "core/frame/ZV_RTC.h"
#include "core/math/scalar.h"
#include "lib/mavlink/mavlink.h"
#include "sensors/gps/ZV_GPS_Backend.h"
#include "sensors/gps/ZV_GPS_DroneCAN.h"
#include "sensors/gps/ZV_GPS_UBLOX.h"

ZV_GPS *ZV_GPS::_singleton;

// The numbers identify stored values, so an existing parameter must keep its number and a new one
// takes the next free one, 28.
const ZV_Param::GroupInfo ZV_GPS::var_info[] = {
    ZV_GROUPINFO("_TYPE", 0, ZV_GPS, _type1, 1),
    ZV_GROUPINFO("_TYPE2", 1, ZV_GPS, _type2, 0),
    ZV_GROUPINFO("_NAVFILTER", 2, ZV_GPS, _navfilter, 8),
    ZV_GROUPINFO("_AUTO_SWITCH", 3, ZV_GPS, _auto_switch, 1),
    ZV_GROUPINFO("_MIN_DGPS", 4, ZV_GPS, _min_dgps, 100),
    ZV_GROUPINFO("_SBAS_MODE", 5, ZV_GPS, _sbas_mode, 2),
    ZV_GROUPINFO("_MIN_ELEV", 6, ZV_GPS, _min_elevation, -100),
    ZV_GROUPINFO("_INJECT_TO", 7, ZV_GPS, _inject_to, 127),
    ZV_GROUPINFO("_RAW_DATA", 8, ZV_GPS, _raw_data, 0),
    ZV_GROUPINFO("_GNSS_MODE", 9, ZV_GPS, _gnss_mode1, 0),
    ZV_GROUPINFO("_SAVE_CFG", 10, ZV_GPS, _save_config, 2),
    ZV_GROUPINFO("_GNSS_MODE2", 11, ZV_GPS, _gnss_mode2, 0),
    ZV_GROUPINFO("_AUTO_CONFIG", 12, ZV_GPS, _auto_config, 1),
    ZV_GROUPINFO("_RATE_MS", 13, ZV_GPS, _rate_ms1, 200),
    ZV_GROUPINFO("_RATE_MS2", 14, ZV_GPS, _rate_ms2, 200),
    ZV_GROUPINFO("_POS1", 15, ZV_GPS, _antenna_offset1, 0),
    ZV_GROUPINFO("_POS2", 16, ZV_GPS, _antenna_offset2, 0),
    ZV_GROUPINFO("_DELAY_MS", 17, ZV_GPS, _delay_ms1, 0),
    ZV_GROUPINFO("_DELAY_MS2", 18, ZV_GPS, _delay_ms2, 0),
    ZV_GROUPINFO("_BLEND_MASK", 19, ZV_GPS, _blend_mask, 5),
    ZV_GROUPINFO("_DRV_OPTIONS", 20, ZV_GPS, _driver_options, 0),
    ZV_GROUPINFO("_PRIMARY", 21, ZV_GPS, _primary, 0),
    ZV_GROUPINFO("_CAN_NODEID1", 22, ZV_GPS, _node_id1, 0),
    ZV_GROUPINFO("_CAN_NODEID2", 23, ZV_GPS, _node_id2, 0),
    ZV_GROUPINFO("1_CAN_OVRIDE", 24, ZV_GPS, _override_node_id1, 0),
    ZV_GROUPINFO("2_CAN_OVRIDE", 25, ZV_GPS, _override_node_id2, 0),
    ZV_SUBGROUPINFO(_mb_params1, "_MB1_", 26, ZV_GPS, MovingBase),
    ZV_SUBGROUPINFO(_mb_params2, "_MB2_", 27, ZV_GPS, MovingBase),
    ZV_GROUPEND,
};

const uint32_t ZV_GPS::_baudrates[NUM_BAUDRATES] = {9600U, 115200U, 4800U, 19200U, 38400U, 57600U, 230400U, 460800U};

// A UBX CFG-MSG turning NAV-SOL on, then the port command for the wanted rate; each is sent
// whole, the final zero byte included.
#define ZV_GPS_BLOB_CFG_MSG "\xB5\x62\x06\x01\x03\x00\x01\x06\x01\x12\x4F"
const char ZV_GPS::_initialisation_blob[] = ZV_GPS_BLOB_CFG_MSG "$PUBX,41,1,0023,0001,230400,0*1E\r\n";
const char ZV_GPS::_initialisation_blob_115200[] = ZV_GPS_BLOB_CFG_MSG "$PUBX,41,1,0023,0001,115200,0*1C\r\n";
const char ZV_GPS::_initialisation_blob_460800[] = ZV_GPS_BLOB_CFG_MSG "$PUBX,41,1,0023,0001,460800,0*11\r\n";

ZV_GPS::ZV_GPS()
{
    if (_singleton != nullptr) {
        ZV_HAL::panic("ZV_GPS must be singleton");
    }
    _singleton = this;
    ZV_Param::setup_object_defaults(this, var_info);
}

// The object owns its drivers and the fragment buffer, which handle_gps_rtcm_fragment allocates on
// first use; deleting a null pointer does nothing.
ZV_GPS::~ZV_GPS()
{
    for (ZV_GPS_Backend *&d : drivers) {
        delete d;
        d = nullptr;
    }
    delete _rtcm_buffer;
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

namespace ZV {
ZV_GPS &gps()
{
    return *ZV_GPS::get_singleton();
}
} // namespace ZV

// Types served without a serial port are listed; a type that is not listed takes one, even if
// detect_instance has no driver for it.
bool ZV_GPS::needs_uart(GPS_Type type)
{
    switch (int8_t(type)) {
    case GPS_TYPE_NONE:
    case GPS_TYPE_HIL:
    case GPS_TYPE_DRONECAN:
    case GPS_TYPE_DRONECAN_PROBE:
    case 19:
    case 21:
    case GPS_TYPE_DRONECAN_RTK_BASE:
    case GPS_TYPE_DRONECAN_RTK_ROVER:
        return false;
    default:
        return true;
    }
}

bool ZV_GPS::is_dronecan_type(int8_t type)
{
    return type == GPS_TYPE_DRONECAN || type == GPS_TYPE_DRONECAN_PROBE || type == GPS_TYPE_DRONECAN_RTK_BASE ||
           type == GPS_TYPE_DRONECAN_RTK_ROVER;
}

ZV_GPS::GPS_Type ZV_GPS::get_type(uint8_t instance) const
{
    if (instance >= GPS_MAX_RECEIVERS) {
        return GPS_TYPE_NONE;
    }
    return GPS_Type(instance == 0 ? _type1.get() : _type2.get());
}

// Has to run before update(), because it hands out the ports and numbers the records. The setting
// AUTO_SWITCH_CONVERT_TO_PRIMARY is replaced by _primary 1 with switching off, and saved, but only
// if no primary has been configured.
void ZV_GPS::init(ZV_HAL::UARTDriver *first_port, ZV_HAL::UARTDriver *second_port)
{
    if (_auto_switch == AUTO_SWITCH_CONVERT_TO_PRIMARY && !_primary.configured()) {
        _primary.set_and_save(1);
        _auto_switch.set_and_save(AUTO_SWITCH_NONE);
    }
    ZV_HAL::UARTDriver *ports[GPS_MAX_RECEIVERS] = {first_port, second_port};
    uint8_t next_port = 0;
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        // Ports go only to receivers that need one: with a DroneCAN type first and a u-blox type
        // second, the second receiver gets first_port.
        _port[i] = needs_uart(get_type(i)) ? ports[next_port++] : nullptr;
    }
    _last_instance_swap_ms = 0;
    for (uint8_t i = 0; i < GPS_MAX_INSTANCES; i++) {
        state[i].instance = i;
    }
    if (_rate_ms1 <= 0 || _rate_ms1 > 200) {
        _rate_ms1.set(200);
    }
}

uint8_t ZV_GPS::num_sensors() const
{
    return _output_is_blended ? uint8_t(num_instances + 1) : num_instances;
}

// With the GPS forced off, only the receiver in use is reported as having no fix; state[] keeps
// the real status, which primary selection goes on using.
ZV_GPS::GPS_FixStatus ZV_GPS::status(uint8_t instance) const
{
    if (instance >= GPS_MAX_INSTANCES) {
        return NO_GPS;
    }
    if (_force_disable_gps && instance == primary_instance && state[instance].status > NO_FIX) {
        return NO_FIX;
    }
    return state[instance].status;
}

ZV_GPS::GPS_FixStatus ZV_GPS::highest_supported_status(uint8_t instance) const
{
    if (instance < GPS_MAX_RECEIVERS && drivers[instance] != nullptr) {
        return drivers[instance]->highest_supported_status();
    }
    return GPS_OK_FIX_3D;
}

// Returns false and leaves sacc alone when no accuracy has been reported; the three getters below
// follow the same pattern.
bool ZV_GPS::speed_accuracy(uint8_t instance, float &sacc) const
{
    const GPS_State &s = get_state(instance);
    if (!s.have_speed_accuracy) {
        return false;
    }
    sacc = s.speed_accuracy;
    return true;
}

bool ZV_GPS::horizontal_accuracy(uint8_t instance, float &hacc) const
{
    const GPS_State &s = get_state(instance);
    if (!s.have_horizontal_accuracy) {
        return false;
    }
    hacc = s.horizontal_accuracy;
    return true;
}

bool ZV_GPS::vertical_accuracy(uint8_t instance, float &vacc) const
{
    const GPS_State &s = get_state(instance);
    if (!s.have_vertical_accuracy) {
        return false;
    }
    vacc = s.vertical_accuracy;
    return true;
}

bool ZV_GPS::get_undulation(uint8_t instance, float &undulation) const
{
    const GPS_State &s = get_state(instance);
    if (!s.have_undulation) {
        return false;
    }
    undulation = s.undulation;
    return true;
}

// A rate outside 1 to 199 reads as 200 ms, as does an instance that has not been detected yet.
uint16_t ZV_GPS::get_rate_ms(uint8_t instance) const
{
    if (instance >= num_instances || instance >= GPS_MAX_RECEIVERS) {
        return 200;
    }
    const int16_t rate = rate_param(instance);
    return rate > 0 && rate < 200 ? uint16_t(rate) : 200;
}

const Vector3f &ZV_GPS::get_antenna_offset(uint8_t instance) const
{
    if (instance == GPS_BLENDED_INSTANCE) {
        return _blended_antenna_offset;
    }
    return instance == 1 ? _antenna_offset2.get() : _antenna_offset1.get();
}

/*
 * Detection and the per-receiver update.
 */

void ZV_GPS::send_blob_start(uint8_t instance, const char *blob, uint16_t size)
{
    _blob[instance] = blob;
    _blob_size[instance] = size;
}

// The blob must ask for a baud rate that baud_accepted_for_ublox later accepts: 460800 for a
// moving-baseline pair unless DRV_OPTION_MB_ON_UART2 is set, 115200 for the plain u-blox type with
// its option, and 230400 otherwise. If only one of the two methods changes, detection waits at a
// rate the receiver was not told to use.
void ZV_GPS::send_blob_start(uint8_t instance)
{
    static_assert(sizeof(_initialisation_blob) == INITIALISATION_BLOB_SIZE &&
                      sizeof(_initialisation_blob_115200) == INITIALISATION_BLOB_SIZE &&
                      sizeof(_initialisation_blob_460800) == INITIALISATION_BLOB_SIZE,
                  "each blob goes out whole, its final zero byte included");
    const int8_t type = get_type(instance);
    const uint16_t options = driver_options();
    const char *blob = _initialisation_blob;
    if (type == GPS_TYPE_UBLOX && (options & DRV_OPTION_BLOB_115200) != 0) {
        blob = _initialisation_blob_115200;
    } else if ((type == GPS_TYPE_UBLOX_RTK_BASE || type == GPS_TYPE_UBLOX_RTK_ROVER) &&
               (options & DRV_OPTION_MB_ON_UART2) == 0) {
        blob = _initialisation_blob_460800;
    }
    send_blob_start(instance, blob, INITIALISATION_BLOB_SIZE);
}

// Hands over no more than the port has room for and keeps the rest for the next call: of 40 bytes
// with room for 16, 24 remain. A remaining size of 0 means done.
void ZV_GPS::send_blob_update(uint8_t instance)
{
    ZV_HAL::UARTDriver *port = _port[instance];
    if (_blob_size[instance] == 0 || port == nullptr) {
        return;
    }
    const uint32_t space = port->txspace();
    const uint16_t n = space < _blob_size[instance] ? uint16_t(space) : _blob_size[instance];
    const size_t written = port->write(reinterpret_cast<const uint8_t *>(_blob[instance]), n);
    _blob[instance] += written;
    _blob_size[instance] = uint16_t(_blob_size[instance] - written);
}

// Rates at which detection pays attention to UBX frames. With automatic configuration the receiver
// is being moved to the rate the blob asks for, so frames heard at a lower rate are skipped; a
// driver created then would sit on a port whose speed is about to change. Without it no blob is
// sent, and a rate from 38400 up will do.
bool ZV_GPS::baud_accepted_for_ublox(int8_t type, uint32_t baud) const
{
    const uint16_t options = driver_options();
    if (type == GPS_TYPE_UBLOX_RTK_BASE || type == GPS_TYPE_UBLOX_RTK_ROVER) {
        return baud == ((options & DRV_OPTION_MB_ON_UART2) != 0 ? 230400U : 460800U);
    }
    if (_auto_config >= 1) {
        return baud >= 115200U && ((options & DRV_OPTION_BLOB_115200) != 0 || baud == 230400U);
    }
    return baud >= 38400U;
}

// One pass of the search for a receiver, run by update_instance while no driver exists. A pass may
// change the baud rate, continues sending the blob and only then listens, so the search spreads
// over many calls.
void ZV_GPS::detect_instance(uint8_t instance)
{
    GPS_State &s = state[instance];
    detect_state &dstate = _detect_state[instance];
    const int8_t type = get_type(instance);
    const uint32_t now = ZV_HAL::millis();

    s.status = NO_GPS;
    s.hdop = GPS_UNKNOWN_DOP;
    s.vdop = GPS_UNKNOWN_DOP;

    if (is_dronecan_type(type)) {
        // DroneCAN receivers are the nodes the CAN node has heard.
        dstate.auto_detected_baud = false;
        ZV_GPS_Backend *found = ZV_GPS_DroneCAN::probe(*this, s);
        if (found != nullptr) {
            s.status = NO_FIX;
            drivers[instance] = found;
            timing[instance].last_message_time_ms = now;
            timing[instance].delta_time_ms = GPS_TIMEOUT_MS;
            found->broadcast_gps_type();
        }
        return;
    }
    ZV_HAL::UARTDriver *port = _port[instance];
    if (port == nullptr) {
        return;
    }
    dstate.auto_detected_baud = true;

    if (now - dstate.last_baud_change_ms > BAUD_CHANGE_INTERVAL_MS) {
        // The rate the port already has is tried first; after that the table is walked from its
        // start and wraps at its end.
        if (dstate.probe_baud == 0 && port->get_baud_rate() != 0) {
            dstate.probe_baud = port->get_baud_rate();
        } else {
            dstate.probe_baud = _baudrates[dstate.current_baud];
            dstate.current_baud = uint8_t((dstate.current_baud + 1) % NUM_BAUDRATES);
        }
        // A base sends a stream of corrections to this side and a rover is sent them, so each gets
        // a larger buffer in the busy direction.
        const uint16_t rx_space = type == GPS_TYPE_UBLOX_RTK_BASE ? 2048 : 0;
        const uint16_t tx_space = type == GPS_TYPE_UBLOX_RTK_ROVER ? 2048 : 0;
        port->begin(dstate.probe_baud, rx_space, tx_space);
        port->set_flow_control(ZV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
        dstate.last_baud_change_ms = now;
        // Bytes of a half-seen frame from the old rate must not be joined to bytes at the new one.
        dstate.ublox_detector.reset();
        if (_auto_config >= 1) {
            send_blob_start(instance);
        }
    }
    send_blob_update(instance);
    // Received bytes wait until the blob is out, so a driver is not created while part of it is
    // unsent.
    if (_blob_size[instance] != 0) {
        return;
    }

    const bool ublox_type = type == GPS_TYPE_AUTO || type == GPS_TYPE_UBLOX || type == GPS_TYPE_UBLOX_RTK_BASE ||
                            type == GPS_TYPE_UBLOX_RTK_ROVER;
    const bool listen = ublox_type && baud_accepted_for_ublox(type, dstate.probe_baud);
    uint32_t count = port->available();
    if (count > MAX_BYTES_PER_UPDATE) {
        count = MAX_BYTES_PER_UPDATE;
    }
    ZV_GPS_Backend *found = nullptr;
    while (count-- > 0 && found == nullptr) {
        uint8_t data;
        if (!port->read(data)) {
            break;
        }
        if (!listen || !dstate.ublox_detector.detect(data)) {
            continue;
        }
        const ZV_GPS_UBLOX::Role role = type == GPS_TYPE_UBLOX_RTK_BASE    ? ZV_GPS_UBLOX::ROLE_MB_BASE
                                        : type == GPS_TYPE_UBLOX_RTK_ROVER ? ZV_GPS_UBLOX::ROLE_MB_ROVER
                                                                           : ZV_GPS_UBLOX::ROLE_NORMAL;
        found = new (std::nothrow) ZV_GPS_UBLOX(*this, s, port, role);
        if (found == nullptr) {
            // Left empty: the next pass detects again.
            return;
        }
    }
    if (found == nullptr) {
        return;
    }
    s.status = NO_FIX;
    drivers[instance] = found;
    // Starts the time-out at the detection; with an old time the first empty read() could delete
    // the new driver straight away.
    timing[instance].last_message_time_ms = now;
    timing[instance].delta_time_ms = GPS_TIMEOUT_MS;
    found->broadcast_gps_type();
}

void ZV_GPS::clear_record(uint8_t instance)
{
    state[instance] = GPS_State();
    state[instance].instance = instance;
}

// Keeps the two figures is_healthy tests. An interval over 245 ms counts as late, and one on-time
// message clears the count. The average moves by 2 percent per message: from 200 ms, one interval
// of 250 gives 201. Gaps of 2 s and more are left out, so a long silence does not distort it.
void ZV_GPS::update_timing(uint8_t instance)
{
    GPS_timing &t = timing[instance];
    if (t.delta_time_ms <= 245) {
        t.delayed_count = 0;
    } else if (t.delayed_count < UINT8_MAX) {
        t.delayed_count++;
    }
    if (t.delta_time_ms < 2000) {
        if (t.average_delta_ms <= 0) {
            t.average_delta_ms = t.delta_time_ms;
        } else {
            t.average_delta_ms = 0.98f * t.average_delta_ms + 0.02f * t.delta_time_ms;
        }
    }
}

// One pass for one receiver: read new data or handle its loss, then pass on corrections, log and
// set the clock. It ends early for the types none and HIL, for a locked port and for a receiver
// still being detected.
void ZV_GPS::update_instance(uint8_t instance)
{
    const int8_t type = get_type(instance);
    if (type == GPS_TYPE_HIL) {
        return;
    }
    if (type == GPS_TYPE_NONE) {
        state[instance].status = NO_GPS;
        state[instance].hdop = GPS_UNKNOWN_DOP;
        state[instance].vdop = GPS_UNKNOWN_DOP;
        return;
    }
    if ((_locked_ports & (1U << instance)) != 0) {
        return;
    }
    if (drivers[instance] == nullptr) {
        detect_instance(instance);
        return;
    }
    if (_auto_config >= 1) {
        send_blob_update(instance);
    }

    const bool result = drivers[instance]->read();
    const uint32_t tnow = ZV_HAL::millis();
    GPS_timing &t = timing[instance];
    bool data_arrived = false;
    if (!result) {
        // Silence for more than GPS_TIMEOUT_MS clears the record. A serial driver is deleted,
        // which makes the next pass search again, while a DroneCAN driver stays and waits at
        // NO_FIX.
        if (tnow - t.last_message_time_ms > GPS_TIMEOUT_MS) {
            clear_record(instance);
            t.last_message_time_ms = tnow;
            t.delta_time_ms = GPS_TIMEOUT_MS;
            if (is_dronecan_type(type)) {
                state[instance].status = NO_FIX;
            } else {
                delete drivers[instance];
                drivers[instance] = nullptr;
                state[instance].status = NO_GPS;
            }
            // The loss counts as data so that the timing figures and the log show it.
            data_arrived = true;
        }
    } else {
        GPS_State &s = state[instance];
        uint32_t message_time = tnow;
        // A corrected time from the driver replaces the time of this read, which keeps polling
        // delay out of delta_time_ms; clearing the flag makes each one count once.
        if (s.corrected_timestamp_updated) {
            message_time = uint32_t(s.last_corrected_gps_time_us / 1000U);
            s.corrected_timestamp_updated = false;
        }
        t.delta_time_ms = uint16_t(message_time - t.last_message_time_ms);
        t.last_message_time_ms = message_time;
        if (s.status >= GPS_OK_FIX_2D && !_force_disable_gps) {
            t.last_fix_time_ms = message_time;
        }
        data_arrived = true;
    }

    // A moving-baseline base hands its corrections to the rover.
    ZV_GPS_Backend *driver = drivers[instance];
    if (driver != nullptr && type == GPS_TYPE_UBLOX_RTK_BASE) {
        const uint8_t *rtcm = nullptr;
        uint16_t rtcm_len = 0;
        if (driver->get_RTCMV3(rtcm, rtcm_len)) {
            for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
                if (i != instance && get_type(i) == GPS_TYPE_UBLOX_RTK_ROVER) {
                    inject_data(i, rtcm, rtcm_len);
                }
            }
            // Comes after the loop, since rtcm may point into the driver's buffer, which clearing
            // can overwrite.
            driver->clear_RTCMV3();
        }
    }

    if (data_arrived) {
        update_timing(instance);
        Write_GPS(instance);
    }

    ZV_RTC *rtc = ZV_RTC::get_singleton();
    if (rtc != nullptr && state[instance].status >= GPS_OK_FIX_3D) {
        const uint64_t utc_us = time_epoch_usec(instance);
        if (utc_us != 0) {
            rtc->set_utc_usec(utc_us, ZV_RTC::SOURCE_GPS);
        }
    }
}

void ZV_GPS::update()
{
    WITH_SEMAPHORE(_rsem);
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        update_instance(i);
    }
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        // num_instances only grows, so a lost receiver still counts and keeps its index; with only
        // the second one detected it is already 2.
        if (drivers[i] != nullptr && num_instances < i + 1) {
            num_instances = uint8_t(i + 1);
        }
    }
    update_primary();
}

/*
 * Primary selection.
 */

void ZV_GPS::stamp_swap(uint8_t new_primary, uint32_t now)
{
    primary_instance = new_primary;
    _last_instance_swap_ms = now;
}

// Chooses a single receiver when blending stops. Receiver 1 needs more than a 2D fix and then wins
// either because it alone has data from the last 400 ms or, with both equally fresh, by a better
// fix or by more satellites at the same fix. A tie goes to receiver 0.
void ZV_GPS::choose_after_blending(uint32_t now)
{
    uint8_t chosen = 0;
    const bool fresh0 = now - state[0].last_gps_time_ms <= 400;
    const bool fresh1 = now - state[1].last_gps_time_ms <= 400;
    if (state[1].status > GPS_OK_FIX_2D) {
        if (fresh1 && !fresh0) {
            chosen = 1;
        } else if (fresh1 == fresh0) {
            if (state[1].status > state[0].status ||
                (state[1].status == state[0].status && state[1].num_sats > state[0].num_sats)) {
                chosen = 1;
            }
        }
    }
    stamp_swap(chosen, now);
}

// Tries the options in order and stops at the first that applies: blending, a fixed primary, a
// moving-baseline pair, leaving a blend, a preferred primary with a 3D fix, and last a comparison
// of the receivers. That comparison indexes state[] with primary_instance, so a blend has to be
// resolved before it.
void ZV_GPS::update_primary()
{
    const uint32_t now = ZV_HAL::millis();
    const int8_t type0 = get_type(0);
    const int8_t type1 = get_type(1);
    const bool moving_baseline = is_base_type(type0) || is_base_type(type1);

    if (_auto_switch == AUTO_SWITCH_BLEND && !moving_baseline) {
        _output_is_blended = calc_blend_weights();
        if (!_output_is_blended) {
            // A failure weighs ten times as much as a success. Five failed passes take the counter
            // from 0 to 50, which keeps blending off; from the cap of 100 it takes 51 good passes
            // to reach 49 and blend again.
            _blend_health_counter = uint8_t(_blend_health_counter + 10 > 100 ? 100 : _blend_health_counter + 10);
        } else if (_blend_health_counter > 0) {
            _blend_health_counter--;
        }
        if (_blend_health_counter >= 50) {
            _output_is_blended = false;
        }
    } else {
        _output_is_blended = false;
        _blend_health_counter = 0;
    }
    if (_output_is_blended) {
        calc_blended_state();
        primary_instance = GPS_BLENDED_INSTANCE;
        return;
    }

    uint8_t configured_primary = 0;
    // A value other than 0 or 1, or a primary whose type is none, falls back to receiver 0.
    if ((_primary == 0 || _primary == 1) && get_type(uint8_t(_primary.get())) != GPS_TYPE_NONE) {
        configured_primary = uint8_t(_primary.get());
    }
    if (_auto_switch == AUTO_SWITCH_NONE) {
        primary_instance = configured_primary;
        return;
    }

    // A moving baseline uses the base while it is good enough.
    for (uint8_t base = 0; base < GPS_MAX_RECEIVERS; base++) {
        const uint8_t rover = uint8_t(1 - base);
        if (is_base_type(get_type(base)) && is_rover_type(get_type(rover))) {
            // The base is used with a 3D fix or better; below that, only a rover with a strictly
            // higher status replaces it.
            const bool use_base =
                state[base].status >= GPS_OK_FIX_3D || state[base].status >= state[rover].status;
            const uint8_t chosen = use_base ? base : rover;
            if (chosen != primary_instance) {
                stamp_swap(chosen, now);
            }
            return;
        }
    }

    if (primary_instance == GPS_BLENDED_INSTANCE) {
        choose_after_blending(now);
        return;
    }

    if (_auto_switch == AUTO_SWITCH_USE_PRIMARY_IF_3D_FIX && state[configured_primary].status >= GPS_OK_FIX_3D) {
        primary_instance = configured_primary;
        return;
    }

    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        if (i == primary_instance) {
            continue;
        }
        const GPS_State &other = state[i];
        const GPS_State &current = state[primary_instance];
        // A better fix switches at once. At equal fix, one more satellite has to wait until 20 s
        // after the last swap and two more until 5 s, so that two similar receivers do not swap
        // back and forth.
        if (other.status > current.status) {
            stamp_swap(i, now);
        } else if (other.status == current.status) {
            const uint32_t since_swap = now - _last_instance_swap_ms;
            if ((other.num_sats > current.num_sats && since_swap > 20000) ||
                (other.num_sats >= current.num_sats + 2 && since_swap > 5000)) {
                stamp_swap(i, now);
            }
        }
    }
}

/*
 * Health, lag, yaw and time.
 */

bool ZV_GPS::get_lag(uint8_t instance, float &lag_sec) const
{
    // Default for the paths that know nothing better, including those that return false. The
    // result tells whether the lag is known: a configured delay comes first (120 gives 0.12 s),
    // then the driver's own figure, then an answer by type.
    lag_sec = 0.1f;
    if (instance >= GPS_MAX_INSTANCES) {
        return false;
    }
    if (instance == GPS_BLENDED_INSTANCE) {
        lag_sec = _blended_lag_sec;
        uint8_t unconfigured;
        return !first_unconfigured_gps(unconfigured);
    }
    const int16_t delay = delay_param(instance);
    if (delay > 0) {
        lag_sec = 0.001f * float(delay);
        return true;
    }
    if (drivers[instance] != nullptr && state[instance].status > NO_GPS) {
        return drivers[instance]->get_lag(lag_sec);
    }
    switch (get_type(instance)) {
    case GPS_TYPE_NONE:
        lag_sec = 0;
        return true;
    case GPS_TYPE_AUTO:
        return true;
    default:
        return false;
    }
}

// Combines message timing with the driver's own verdict. One late message is tolerated, two in a
// row are not; the average interval must stay below 215 ms, or 333 ms for a moving-baseline rover.
// For the blended instance blend_health_check() takes the place of the driver.
bool ZV_GPS::is_healthy(uint8_t instance) const
{
    if (instance >= GPS_MAX_INSTANCES) {
        return false;
    }
    if ((_primary == 0 || _primary == 1) && get_type(uint8_t(_primary.get())) == GPS_TYPE_NONE) {
        return false;
    }
    const float delay_limit_ms =
        instance < GPS_MAX_RECEIVERS && is_rover_type(get_type(instance)) ? 333.0f : 215.0f;
    const GPS_timing &t = timing[instance];
    const bool delay_ok =
        t.delayed_count < 2 && t.average_delta_ms < delay_limit_ms && state[instance].lagged_sample_count < 5;
    if (instance == GPS_BLENDED_INSTANCE) {
        return delay_ok && blend_health_check();
    }
    return delay_ok && drivers[instance] != nullptr && drivers[instance]->is_healthy();
}

// With fewer than two receivers there is nothing to compare and the result is true. Otherwise the
// positions, height included, must lie less than 50 m apart; distance is set in either case.
bool ZV_GPS::all_consistent(float &distance) const
{
    if (num_instances < 2 || drivers[0] == nullptr || drivers[1] == nullptr) {
        distance = 0;
        return true;
    }
    distance = state[0].location.get_distance_NED(state[1].location).length();
    return distance < 50;
}

// A receiver that has a type but no driver yet counts as unconfigured. instance is written only
// when the result is true.
bool ZV_GPS::first_unconfigured_gps(uint8_t &instance) const
{
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        if (get_type(i) != GPS_TYPE_NONE && (drivers[i] == nullptr || !drivers[i]->is_configured())) {
            instance = i;
            return true;
        }
    }
    return false;
}

void ZV_GPS::broadcast_first_configuration_failure_reason() const
{
    uint8_t unconfigured;
    if (!first_unconfigured_gps(unconfigured)) {
        return;
    }
    if (drivers[unconfigured] == nullptr) {
        ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "GPS %d: was not found", unconfigured + 1);
    } else {
        drivers[unconfigured]->broadcast_configuration_failure_reason();
    }
}

bool ZV_GPS::prepare_for_arming()
{
    bool all_passed = true;
    for (ZV_GPS_Backend *d : drivers) {
        // There is no early return, so a refusal by one driver does not keep the others from
        // preparing.
        if (d != nullptr && !d->prepare_for_arming()) {
            all_passed = false;
        }
    }
    return all_passed;
}

bool ZV_GPS::logging_failed() const
{
    if (_raw_data == 0) {
        return false;
    }
    for (const ZV_GPS_Backend *d : drivers) {
        if (d != nullptr && !d->logging_healthy()) {
            return true;
        }
    }
    return false;
}

bool ZV_GPS::backends_healthy(char *failure_msg, uint16_t failure_msg_len) const
{
    if (!ZV_GPS_DroneCAN::backends_healthy(*this, failure_msg, failure_msg_len)) {
        return false;
    }
    const uint32_t now = ZV_HAL::millis();
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        // A moving-baseline rover that has given no yaw for more than 15 s fails the check.
        if (is_rover_type(get_type(i)) && now - state[i].gps_yaw_time_ms > 15000) {
            ZV_HAL::Util::snprintf(failure_msg, failure_msg_len, "GPS[%u] yaw not available", unsigned(i + 1));
            return false;
        }
    }
    return true;
}

bool ZV_GPS::gps_yaw_deg(uint8_t instance, float &yaw_deg, float &accuracy_deg, uint32_t &time_ms) const
{
    if (instance >= GPS_MAX_INSTANCES) {
        return false;
    }
    // The yaw of a moving baseline is held in the rover's record, so a question about the base is
    // answered from there.
    if (instance < GPS_MAX_RECEIVERS && is_base_type(get_type(instance)) &&
        is_rover_type(get_type(uint8_t(1 - instance)))) {
        instance = uint8_t(1 - instance);
    }
    const GPS_State &s = state[instance];
    if (_force_disable_gps_yaw || !s.have_gps_yaw) {
        return false;
    }
    yaw_deg = s.gps_yaw;
    time_ms = s.gps_yaw_time_ms;
    float lag;
    // Moves the time back to when the yaw was measured: a lag of 0.125 s makes it 125 ms earlier.
    // It is left alone when the lag is not known.
    if (get_lag(instance, lag)) {
        time_ms -= uint32_t(lag * 1000);
    }
    accuracy_deg = s.have_gps_yaw_accuracy ? s.gps_yaw_accuracy : 10.0f;
    return true;
}

// Encodes yaw for MAVLink, where two values are reserved: 0 says that no yaw is configured and
// 65535 that none is available now. North would come out as 0 and is sent as 36000; -90 degrees
// gives 27000.
uint16_t ZV_GPS::gps_yaw_cdeg(uint8_t instance) const
{
    if (instance >= GPS_MAX_INSTANCES || !state[instance].gps_yaw_configured) {
        return 0;
    }
    float yaw_deg, accuracy_deg;
    uint32_t time_ms;
    if (!gps_yaw_deg(instance, yaw_deg, accuracy_deg, time_ms)) {
        return 65535;
    }
    const int32_t cdeg = wrap_360_cd(int32_t(yaw_deg * 100));
    return cdeg == 0 ? 36000 : uint16_t(cdeg);
}

// Microseconds since the Unix epoch, carried forward from the last GPS time to now, or 0 without a
// week number or before the first fix. The time of week and the age of the data are added to the
// start of the week: 1000 ms into the week and 40 ms old gives week start plus 1040 ms.
uint64_t ZV_GPS::time_epoch_usec(uint8_t instance) const
{
    if (instance >= GPS_MAX_INSTANCES) {
        return 0;
    }
    const GPS_State &s = state[instance];
    if (s.time_week == 0 || timing[instance].last_fix_time_ms == 0) {
        return 0;
    }
    const uint64_t week_start_ms = uint64_t(s.time_week) * MS_PER_WEEK + UNIX_OFFSET_MS;
    if (s.last_corrected_gps_time_us != 0) {
        const uint32_t itow = instance < GPS_MAX_RECEIVERS && drivers[instance] != nullptr
                                  ? drivers[instance]->get_last_itow_ms()
                                  : s.time_week_ms;
        return (week_start_ms + itow) * 1000U + (ZV_HAL::micros64() - s.last_corrected_gps_time_us);
    }
    const uint32_t since_fix_ms = ZV_HAL::millis() - s.last_gps_time_ms;
    return (week_start_ms + s.time_week_ms + since_fix_ms) * 1000U;
}

// While a receiver's bit is set, update_instance neither reads nor detects on it, so another user
// can have the port.
void ZV_GPS::lock_port(uint8_t instance, bool lock)
{
    if (instance >= GPS_MAX_RECEIVERS) {
        return;
    }
    if (lock) {
        _locked_ports = uint8_t(_locked_ports | (1U << instance));
    } else {
        _locked_ports = uint8_t(_locked_ports & ~(1U << instance));
    }
}

/*
 * Correction data.
 */

void ZV_GPS::inject_data(const uint8_t *data, uint16_t len)
{
    // 127 means the receivers other than rovers, which get their corrections from the base in
    // update_instance. A negative value sends to none, and another number names one receiver.
    if (_inject_to == 127) {
        for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
            if (!is_rover_type(get_type(i))) {
                inject_data(i, data, len);
            }
        }
        return;
    }
    if (_inject_to >= 0) {
        inject_data(uint8_t(_inject_to.get()), data, len);
    }
}

void ZV_GPS::inject_data(uint8_t instance, const uint8_t *data, uint16_t len)
{
    if (instance < GPS_MAX_RECEIVERS && drivers[instance] != nullptr) {
        drivers[instance]->inject_data(data, len);
    }
}

void ZV_GPS::handle_msg(mavlink_channel_t chan, const mavlink_message_t &msg)
{
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_GPS_INJECT_DATA:
        handle_gps_inject(msg);
        return;
    case MAVLINK_MSG_ID_GPS_RTCM_DATA:
        handle_gps_rtcm_data(msg);
        return;
    default:
        break;
    }
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        if (get_type(i) != GPS_TYPE_NONE && drivers[i] != nullptr) {
            drivers[i]->handle_msg(msg);
        }
    }
}

void ZV_GPS::handle_gps_inject(const mavlink_message_t &msg)
{
    mavlink_gps_inject_data_t packet;
    mavlink_msg_gps_inject_data_decode(&msg, &packet);
    // The length comes from the message, so it is checked before it is used; a packet over the
    // limit is dropped whole.
    if (packet.len > INJECT_DATA_MAX_LEN) {
        return;
    }
    inject_data(packet.data, packet.len);
}

void ZV_GPS::handle_gps_rtcm_data(const mavlink_message_t &msg)
{
    mavlink_gps_rtcm_data_t packet;
    mavlink_msg_gps_rtcm_data_decode(&msg, &packet);
    if (packet.len > RTCM_FRAGMENT_LEN) {
        return;
    }
    handle_gps_rtcm_fragment(packet.flags, packet.data, packet.len);
}

void ZV_GPS::discard_rtcm_fragments()
{
    // Counts the pieces lost, one per set bit, before they are cleared: 0b101 adds 2. The buffer
    // must already be allocated.
    _rtcm_stats.fragments_discarded =
        uint16_t(_rtcm_stats.fragments_discarded + __builtin_popcount(_rtcm_buffer->fragments_received));
    memset(_rtcm_buffer, 0, sizeof(*_rtcm_buffer));
}

// Bit 0 of flags marks a fragmented message, bits 1 and 2 hold the fragment number and bits 3 to 7
// the sequence: 0x0D is fragment 2 of sequence 1. Fragments may arrive out of order, since each is
// stored at its own offset; the message goes out once it is complete.
void ZV_GPS::handle_gps_rtcm_fragment(uint8_t flags, const uint8_t *data, uint8_t len)
{
    if ((flags & 1U) == 0) {
        inject_data(data, len);
        return;
    }
    if (_rtcm_buffer == nullptr) {
        _rtcm_buffer = new (std::nothrow) rtcm_buffer();
        if (_rtcm_buffer == nullptr) {
            return;
        }
    }
    const uint8_t fragment = uint8_t((flags >> 1U) & 0x03U);
    const uint8_t sequence = uint8_t((flags >> 3U) & 0x1FU);
    uint8_t *start = &_rtcm_buffer->buffer[RTCM_FRAGMENT_LEN * fragment];

    if (_rtcm_buffer->fragments_received != 0) {
        if (sequence != _rtcm_buffer->sequence) {
            // A new message began: this fragment is its first piece.
            discard_rtcm_fragments();
        } else if ((_rtcm_buffer->fragments_received & (1U << fragment)) != 0) {
            if (memcmp(start, data, len) == 0) {
                return;
            }
            // Same sequence, new content: the sequence number wrapped onto a new message.
            discard_rtcm_fragments();
        }
    }

    _rtcm_buffer->sequence = sequence;
    _rtcm_buffer->fragments_received = uint8_t(_rtcm_buffer->fragments_received | (1U << fragment));
    memcpy(start, data, len);
    // A short fragment is the last one and fixes both totals. With 180-byte fragments, fragment 2
    // of 40 bytes means 3 fragments and 400 bytes. A message that exactly fills its fragments
    // needs a closing one of length 0, unless it uses RTCM_MAX_FRAGMENTS of them.
    if (len < RTCM_FRAGMENT_LEN) {
        _rtcm_buffer->fragment_count = uint8_t(fragment + 1);
        _rtcm_buffer->total_length = uint16_t(RTCM_FRAGMENT_LEN * fragment + len);
    } else if (fragment == RTCM_MAX_FRAGMENTS - 1) {
        _rtcm_buffer->fragment_count = RTCM_MAX_FRAGMENTS;
        _rtcm_buffer->total_length = RTCM_MAX_FRAGMENTS * RTCM_FRAGMENT_LEN;
    }
    const uint8_t count = _rtcm_buffer->fragment_count;
    // For 3 fragments the mask is 0b111. The count stays 0 until the last fragment is seen, so a
    // message without its end is not passed on.
    if (count != 0 && _rtcm_buffer->fragments_received == (1U << count) - 1U) {
        inject_data(_rtcm_buffer->buffer, _rtcm_buffer->total_length);
        _rtcm_stats.fragments_used = uint16_t(_rtcm_stats.fragments_used + count);
        memset(_rtcm_buffer, 0, sizeof(*_rtcm_buffer));
    }
}

/*
 * MAVLink output.
 */

void ZV_GPS::send_mavlink_gps_raw(mavlink_channel_t chan) const
{
    const GPS_State &s = state[0];
    const int32_t alt_mm = s.location.alt * 10;
    const int32_t alt_ellipsoid = s.have_undulation ? alt_mm - int32_t(s.undulation * 1000) : 0;
    // state[] keeps the real status, so the forced loss of fix has to be applied here again.
    const uint8_t fix = _force_disable_gps && s.status > NO_FIX ? uint8_t(NO_FIX) : uint8_t(s.status);
    // A fix time in µs passes 32 bits after about 71 minutes.
    mavlink_msg_gps_raw_int_send(chan, uint64_t(last_fix_time_ms(0)) * 1000U, fix, s.location.lat, s.location.lng,
                                 alt_mm, s.hdop, s.vdop, uint16_t(s.ground_speed * 100), uint16_t(s.ground_course * 100),
                                 s.num_sats, alt_ellipsoid,
                                 s.have_horizontal_accuracy ? uint32_t(s.horizontal_accuracy * 1000) : 0,
                                 s.have_vertical_accuracy ? uint32_t(s.vertical_accuracy * 1000) : 0,
                                 s.have_speed_accuracy ? uint32_t(s.speed_accuracy * 1000) : 0, 0, gps_yaw_cdeg(0));
}

// Counterpart of send_mavlink_gps_raw for the second receiver, silent while that receiver has no
// type; it also carries the RTK satellite count and age.
void ZV_GPS::send_mavlink_gps2_raw(mavlink_channel_t chan) const
{
    if (get_type(1) == GPS_TYPE_NONE) {
        return;
    }
    const GPS_State &s = state[1];
    const int32_t alt_mm = s.location.alt * 10;
    const int32_t alt_ellipsoid = s.have_undulation ? alt_mm - int32_t(s.undulation * 1000) : 0;
    const uint8_t fix = _force_disable_gps && s.status > NO_FIX ? uint8_t(NO_FIX) : uint8_t(s.status);
    mavlink_msg_gps2_raw_send(chan, uint64_t(last_fix_time_ms(1)) * 1000U, fix, s.location.lat, s.location.lng,
                              alt_mm, s.hdop, s.vdop, uint16_t(s.ground_speed * 100), uint16_t(s.ground_course * 100),
                              s.num_sats, s.rtk_num_sats, s.rtk_age_ms, gps_yaw_cdeg(1), alt_ellipsoid,
                              s.have_horizontal_accuracy ? uint32_t(s.horizontal_accuracy * 1000) : 0,
                              s.have_vertical_accuracy ? uint32_t(s.vertical_accuracy * 1000) : 0,
                              s.have_speed_accuracy ? uint32_t(s.speed_accuracy * 1000) : 0, 0);
}

// The driver builds the message itself; a receiver without a driver, or whose driver does not
// support the message, sends nothing.
void ZV_GPS::send_mavlink_gps_rtk(mavlink_channel_t chan, uint8_t instance) const
{
    if (instance < GPS_MAX_RECEIVERS && drivers[instance] != nullptr &&
        drivers[instance]->supports_mavlink_gps_rtk_message()) {
        drivers[instance]->send_mavlink_gps_rtk(chan);
    }
}

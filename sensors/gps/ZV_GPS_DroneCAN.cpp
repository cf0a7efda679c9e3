/*
 * Receives the messages of GPS nodes on a CAN bus and presents each node to the front end as a
 * receiver. The static handlers look a node up in a small registry, enter it on first contact and,
 * once probe has made a receiver for it, decode into that receiver's interim record; read then
 * copies the record to the front end's state. Corrections travel the other way, through a ring
 * that is emptied in bus-sized chunks. The registry has one lock and each receiver its own; where
 * both are held, the registry's is taken first.
 */
#include "sensors/gps/ZV_GPS_DroneCAN.h"

#include <math.h>
#include <string.h>

#include <new>

#include "core/hal/Util.h"
#include "core/hal/ZV_HAL.h"
#include "core/hal/system.h"
#include "core/math/scalar.h"
#include "lib/mavlink/mavlink.h"

namespace {
constexpr float ACCURACY_LIMIT = 1000.0f;
constexpr uint16_t DOP_SCALE = 100;
constexpr uint8_t UTC_TIME_STANDARD = 2;
// Levels of the CAN manager's log.
constexpr uint8_t CAN_LOG_ERROR = 1;
constexpr uint8_t CAN_LOG_INFO = 3;
}

// Shared by all receivers and guarded by registry_sem. An entry with a node but no gps is a node
// waiting to be probed.
ZV_GPS_DroneCAN::Entry ZV_GPS_DroneCAN::_registry[MAX_NODES];
ZV_GPS_DroneCAN::RtcmSender ZV_GPS_DroneCAN::_rtcm_sender;
// Bit i stands for registry slot i whose node id still has to be announced.
uint8_t ZV_GPS_DroneCAN::_node_ids_to_announce;
const ZV_GPS_DroneCAN::NodeAccess *ZV_GPS_DroneCAN::_node_access;

HAL_Semaphore &ZV_GPS_DroneCAN::registry_sem()
{
    // A local static is constructed at the first call, so the lock exists even for a caller that
    // runs during static initialisation.
    static HAL_Semaphore sem;
    return sem;
}

void ZV_GPS_DroneCAN::reset_registry()
{
    // Only the entries are cleared; the receivers they pointed to are not deleted and remain their
    // owner's.
    WITH_SEMAPHORE(registry_sem());
    for (Entry &e : _registry) {
        e = Entry{nullptr, 0, 0, 0, nullptr};
    }
}

// The base class gets no port, as data comes in through the handlers. The interim record starts as
// a copy of the front end's.
ZV_GPS_DroneCAN::ZV_GPS_DroneCAN(ZV_GPS &gps, ZV_GPS::GPS_State &state, ZV_DroneCAN *node, uint8_t node_id,
                                 Role role)
    : ZV_GPS_Backend(gps, state, nullptr), _node(node), _node_id(node_id), _role(role), _interim(state)
{
    ZV_HAL::Util::snprintf(_name, sizeof(_name), "DroneCAN%u-%u", 1U, unsigned(node_id));
}

ZV_GPS_DroneCAN::~ZV_GPS_DroneCAN()
{
    {
        // Handlers hold this lock for as long as they use a receiver, so once the pointer is
        // cleared none can still be inside this object. The node stays registered and can be
        // probed again.
        WITH_SEMAPHORE(registry_sem());
        for (Entry &e : _registry) {
            if (e.gps == this) {
                e.gps = nullptr;
            }
        }
    }
    delete _rtcm_buffer;
    delete _rtcm3_parser;
    delete _mb_bytes;
}

bool ZV_GPS_DroneCAN::make_rtcm3_parser()
{
    _rtcm3_parser = new (std::nothrow) RTCM3_Parser();
    _mb_bytes = new (std::nothrow) ByteBuffer(MB_RING_SIZE);
    // The parser and the ring exist together or not at all, so get_RTCMV3 has to test only the
    // parser. A ring of size zero means that its own storage could not be had.
    if (_rtcm3_parser != nullptr && _mb_bytes != nullptr && _mb_bytes->get_size() != 0) {
        return true;
    }
    delete _rtcm3_parser;
    delete _mb_bytes;
    _rtcm3_parser = nullptr;
    _mb_bytes = nullptr;
    return false;
}

ZV_GPS_DroneCAN::Entry *ZV_GPS_DroneCAN::entry_of(const ZV_GPS_DroneCAN *gps)
{
    for (Entry &e : _registry) {
        if (e.gps == gps) {
            return &e;
        }
    }
    return nullptr;
}

// The caller holds the registry lock. With no free slot the node is ignored and is tried again at
// its next message.
void ZV_GPS_DroneCAN::take_entry(ZV_DroneCAN *node, uint8_t node_id)
{
    ZV_GPS *gps = ZV_GPS::get_singleton();
    for (uint8_t i = 0; i < MAX_NODES; i++) {
        Entry &e = _registry[i];
        if (e.node == nullptr) {
            e = Entry{node, node_id, 0, 0, nullptr};
            if (gps != nullptr) {
                gps->set_can_node_id(i, node_id, false);
                // The announcement is only noted here; probe and read make it later.
                _node_ids_to_announce = uint8_t(_node_ids_to_announce | (1U << i));
            }
            break;
        }
    }
    // Entry 1 is probed first: it holds the lower node id, which so becomes the first receiver.
    if (_registry[0].node != nullptr && _registry[1].node != nullptr &&
        _registry[0].node_id < _registry[1].node_id) {
        const Entry t = _registry[0];
        _registry[0] = _registry[1];
        _registry[1] = t;
    }
}

// The caller holds the registry lock. A null result means either a node just entered, or one that
// has no receiver yet; in both cases the message is dropped.
ZV_GPS_DroneCAN *ZV_GPS_DroneCAN::find(ZV_DroneCAN *node, uint8_t node_id)
{
    for (Entry &e : _registry) {
        if (e.node == node && e.node_id == node_id) {
            return e.gps;
        }
    }
    take_entry(node, node_id);
    return nullptr;
}

void ZV_GPS_DroneCAN::announce_node_ids(ZV_GPS &gps)
{
    // Clearing the bits after the loop makes each noted node id announced once.
    for (uint8_t i = 0; i < MAX_NODES; i++) {
        if ((_node_ids_to_announce & (1U << i)) != 0) {
            gps.announce_can_node_id(i);
        }
    }
    _node_ids_to_announce = 0;
}

ZV_GPS_Backend *ZV_GPS_DroneCAN::probe(ZV_GPS &gps, ZV_GPS::GPS_State &state)
{
    // Held to the end, so no handler sees a receiver that is only half registered and no second
    // probe claims the same node.
    WITH_SEMAPHORE(registry_sem());
    announce_node_ids(gps);
    const uint8_t instance = state.instance < ZV_GPS::GPS_MAX_RECEIVERS ? state.instance : 0;
    const uint8_t other = uint8_t(1 - instance);
    const int32_t own_override = gps.can_override_node_id(instance);
    const int32_t other_override = gps.can_override_node_id(other);
    int8_t chosen = -1;
    int8_t fallback = -1;
    // Slots are tried from the top down, taking the first unclaimed node that fits the overrides.
    for (int8_t i = MAX_NODES - 1; i >= 0 && chosen < 0; i--) {
        const Entry &e = _registry[i];
        if (e.node == nullptr || e.gps != nullptr) {
            continue;
        }
        if (own_override != 0 && own_override != e.node_id) {
            continue;
        }
        // A node reserved for the other receiver is left alone. If both overrides name it, it is
        // kept as a fallback, so that one of the two still gets a receiver.
        if (e.node_id == other_override) {
            if (own_override == other_override) {
                ZV_HAL::send_status_text(MAV_SEVERITY_ERROR, "Same Node Id %lu set for multiple GPS",
                                         (unsigned long)own_override);
                fallback = i;
            }
            continue;
        }
        chosen = i;
    }
    if (chosen < 0) {
        chosen = fallback;
    }
    if (chosen < 0) {
        return nullptr;
    }
    Role role;
    // Only these types make a receiver of a node.
    switch (gps.get_type(instance)) {
    case ZV_GPS::GPS_TYPE_DRONECAN:
        role = Role::NORMAL;
        break;
    case ZV_GPS::GPS_TYPE_DRONECAN_RTK_BASE:
        role = Role::BASE;
        break;
    case ZV_GPS::GPS_TYPE_DRONECAN_RTK_ROVER:
        role = Role::ROVER;
        break;
    default:
        return nullptr;
    }
    Entry &e = _registry[chosen];
    char text[80];
    // The allocation does not throw; on failure the entry keeps a null pointer and remains
    // available to a later probe.
    e.gps = new (std::nothrow) ZV_GPS_DroneCAN(gps, state, e.node, e.node_id, role);
    if (e.gps == nullptr) {
        ZV_HAL::Util::snprintf(text, sizeof(text), "Failed to register DroneCAN GPS Node %d on Bus %d\n",
                               int(e.node_id), 0);
        gps.hooks().can_log_text(CAN_LOG_ERROR, "GPS", text);
        return nullptr;
    }
    ZV_HAL::Util::snprintf(text, sizeof(text), "Registered DroneCAN GPS Node %d on Bus %d as instance %d\n",
                           int(e.node_id), 0, int(instance));
    gps.hooks().can_log_text(CAN_LOG_INFO, "GPS", text);
    e.instance = instance;
    // The node-id parameters follow the receivers the nodes became.
    if (gps.can_node_id(other) == e.node_id) {
        // The two ids are exchanged rather than overwritten, so the other receiver's parameter
        // does not keep naming this node.
        const int32_t own = gps.can_node_id(instance);
        gps.set_can_node_id(instance, e.node_id);
        gps.set_can_node_id(other, own);
    }
    // Without its parser a base still works as a plain receiver: its baseline bytes are dropped
    // and get_RTCMV3 reports no frame.
    if (role == Role::BASE && !e.gps->make_rtcm3_parser()) {
        ZV_HAL::send_status_text(MAV_SEVERITY_ERROR, "%s: failed RTCMv3 parser allocation", e.gps->name());
    }
    return e.gps;
}

bool ZV_GPS_DroneCAN::is_receiver_type(int8_t type)
{
    return type == ZV_GPS::GPS_TYPE_DRONECAN || type == ZV_GPS::GPS_TYPE_DRONECAN_RTK_BASE ||
           type == ZV_GPS::GPS_TYPE_DRONECAN_RTK_ROVER;
}

bool ZV_GPS_DroneCAN::backends_healthy(const ZV_GPS &gps, char *failure_msg, uint16_t failure_msg_len)
{
    WITH_SEMAPHORE(registry_sem());
    for (uint8_t i = 0; i < ZV_GPS::GPS_MAX_RECEIVERS; i++) {
        const int32_t wanted = gps.can_override_node_id(i);
        // An override of zero accepts any node, so there is nothing to verify.
        if (wanted == 0 || !is_receiver_type(gps.get_type(i))) {
            continue;
        }
        if (wanted == gps.can_override_node_id(uint8_t(1 - i))) {
            ZV_HAL::Util::snprintf(failure_msg, failure_msg_len, "Same Node Id %lu set for multiple GPS",
                                   (unsigned long)wanted);
            return false;
        }
        bool bound = false;
        for (const Entry &e : _registry) {
            // All three must agree: a receiver exists, it serves this instance, and it was made
            // from the wanted node.
            bound |= e.gps != nullptr && e.instance == i && e.node_id == wanted;
        }
        if (!bound) {
            ZV_HAL::Util::snprintf(failure_msg, failure_msg_len, "Selected GPS Node %lu not set as instance %d",
                                   (unsigned long)wanted, int(i + 1));
            return false;
        }
    }
    return true;
}

// Status 0 and 1 are no fix and 2 is a 2D fix whatever the mode. Above that the mode grades the 3D
// fix: status 3 with mode 2 and sub-mode 1 is RTK fixed, and another sub-mode is RTK float.
ZV_GPS::GPS_FixStatus ZV_GPS_DroneCAN::fix_status(uint8_t status, uint8_t mode, uint8_t sub_mode)
{
    switch (status) {
    case 0:
    case 1:
        return ZV_GPS::NO_FIX;
    case 2:
        return ZV_GPS::GPS_OK_FIX_2D;
    default:
        break;
    }
    switch (mode) {
    case 1:
        return ZV_GPS::GPS_OK_FIX_3D_DGPS;
    case 2:
        return sub_mode == 1 ? ZV_GPS::GPS_OK_FIX_3D_RTK_FIXED : ZV_GPS::GPS_OK_FIX_3D_RTK_FLOAT;
    default:
        return ZV_GPS::GPS_OK_FIX_3D;
    }
}

// Runs fn with both locks held, so fn may change the receiver freely but must not take either lock
// in the other order. Nothing runs for a node without a receiver.
template <typename F>
void ZV_GPS_DroneCAN::with_receiver(ZV_DroneCAN *node, uint8_t node_id, F fn)
{
    WITH_SEMAPHORE(registry_sem());
    ZV_GPS_DroneCAN *g = find(node, node_id);
    if (g == nullptr) {
        return;
    }
    WITH_SEMAPHORE(g->_sem);
    fn(g);
}

// Only a fix marks new data; the other messages change the interim record and wait for the next
// fix to be published.
void ZV_GPS_DroneCAN::handle_fix2(ZV_DroneCAN *node, uint8_t node_id, const Fix &fix)
{
    with_receiver(node, node_id, [&](ZV_GPS_DroneCAN *g) {
        g->fill_from_fix(g->_interim, fix);
        g->_new_data = true;
        g->_seen_message = true;
    });
}

void ZV_GPS_DroneCAN::fill_from_fix(ZV_GPS::GPS_State &s, const Fix &fix)
{
    s.status = fix_status(fix.status, fix.mode, fix.sub_mode);
    if (fix.gnss_time_standard == UTC_TIME_STANDARD && fix.gnss_timestamp_us != 0) {
        const uint64_t gps_ms = fix.gnss_timestamp_us / 1000U - ZV_GPS::UNIX_OFFSET_MS;
        s.time_week = uint16_t(gps_ms / ZV_GPS::MS_PER_WEEK);
        s.time_week_ms = uint32_t(gps_ms % ZV_GPS::MS_PER_WEEK);
    }
    // Without a fix the last position and velocity stay in the record, while the accuracy flags
    // and the satellite count are cleared.
    if (fix.status >= 2) {
        // Dividing by ten turns 1e-8 degrees into 1e-7: 1234567891 becomes 123456789.
        s.location.lat = int32_t(fix.latitude_deg_1e8 / 10);
        s.location.lng = int32_t(fix.longitude_deg_1e8 / 10);
        // This has to precede set_alt_amsl_cm, which subtracts the undulation when ellipsoid
        // height is selected.
        s.undulation = float(fix.height_msl_mm - fix.height_ellipsoid_mm) * 0.001f;
        s.have_undulation = true;
        set_alt_amsl_cm(s, fix.height_msl_mm / 10);
        const float down = fix.ned_velocity[2];
        if (isnan(fix.ned_velocity[0])) {
            s.have_vertical_velocity = false;
        } else {
            s.velocity = Vector3f(fix.ned_velocity[0], fix.ned_velocity[1], down);
            velocity_to_speed_course(s);
            // A receiver without a vertical velocity sends none, or zero.
            if (!isnan(down) && down != 0.0f) {
                // The flag stays set once a real vertical speed was seen, so a later sample of
                // exactly zero does not withdraw it.
                s.have_vertical_velocity = true;
            }
        }
        if (fix.covariance_len == 6 && fix.covariance != nullptr) {
            const float *c = fix.covariance;
            // The entries are variances, so the root gives the accuracy. A NaN or negative
            // variance gives NaN and leaves the flag clear.
            s.horizontal_accuracy = sqrtf(c[0]);
            s.have_horizontal_accuracy = !isnan(s.horizontal_accuracy);
            s.vertical_accuracy = sqrtf(c[2]);
            s.have_vertical_accuracy = !isnan(s.vertical_accuracy);
            // Speed accuracy is the root mean of the three velocity variances: 0.04, 0.04 and 0.01
            // give the root of 0.03, about 0.17.
            s.speed_accuracy = sqrtf((c[3] + c[4] + c[5]) / 3.0f);
            s.have_speed_accuracy = !isnan(s.speed_accuracy);
        }
        s.num_sats = fix.sats_used;
    } else {
        s.have_horizontal_accuracy = false;
        s.have_vertical_accuracy = false;
        s.have_speed_accuracy = false;
        s.num_sats = 0;
    }
    // Until separate values arrive in handle_aux, the position dilution stands in for both, in
    // hundredths: 1.5 is stored as 150.
    if (!_seen_aux && !isnan(fix.pdop)) {
        s.hdop = uint16_t(fix.pdop * DOP_SCALE);
        s.vdop = s.hdop;
    }
    // A node that stamps its solutions is placed by them; without a stamp the reception counts.
    if (fix.timestamp_us == 0) {
        s.last_gps_time_ms = ZV_HAL::millis();
        return;
    }
    // The node's clock runs apart from the local one; the correction maps its stamp to local time
    // using the moment of reception.
    const uint64_t local_us = _jitter_correction.correct_offboard_timestamp_usec(fix.timestamp_us, fix.received_us);
    s.last_gps_time_ms = uint32_t(local_us / 1000U);
    // The age of the solution is taken off the local time: stamps of 5000000 and 4920000 us place
    // it 80000 us earlier. The comparison also keeps the unsigned subtraction from wrapping when
    // the node's clock is behind the satellite time.
    if (fix.gnss_timestamp_us != 0 && fix.gnss_timestamp_us < fix.timestamp_us) {
        s.last_corrected_gps_time_us = local_us - (fix.timestamp_us - fix.gnss_timestamp_us);
        s.corrected_timestamp_updated = true;
    }
}

void ZV_GPS_DroneCAN::handle_aux(ZV_DroneCAN *node, uint8_t node_id, float hdop, float vdop)
{
    with_receiver(node, node_id, [&](ZV_GPS_DroneCAN *g) {
        // A NaN leaves the earlier value in place, so one missing dilution does not erase the
        // other.
        if (!isnan(hdop)) {
            g->_interim.hdop = uint16_t(hdop * DOP_SCALE);
        }
        if (!isnan(vdop)) {
            g->_interim.vdop = uint16_t(vdop * DOP_SCALE);
        }
        g->_seen_aux = true;
        g->_seen_message = true;
    });
}

void ZV_GPS_DroneCAN::handle_heading(ZV_DroneCAN *node, uint8_t node_id, const Heading &msg)
{
    with_receiver(node, node_id, [&](ZV_GPS_DroneCAN *g) {
        ZV_GPS::GPS_State &s = g->_interim;
        // A moving baseline's own heading wins over the receiver's.
        if (g->_seen_relposheading && g->gps.moving_base(g->state.instance).type() != 0) {
            return;
        }
        // Once a valid heading was seen the receiver counts as configured for yaw, even while
        // later headings are invalid.
        s.gps_yaw_configured |= msg.valid;
        s.have_gps_yaw = msg.valid;
        s.gps_yaw = degrees(msg.heading_rad);
        if (msg.valid) {
            s.gps_yaw_time_ms = ZV_HAL::millis();
        }
        s.have_gps_yaw_accuracy = msg.accuracy_valid;
        s.gps_yaw_accuracy = degrees(msg.accuracy_rad);
        g->_seen_message = true;
    });
}

void ZV_GPS_DroneCAN::handle_status(ZV_DroneCAN *node, uint8_t node_id, const Status &msg)
{
    with_receiver(node, node_id, [&](ZV_GPS_DroneCAN *g) {
        // The first status only sets the reference, so a node that starts with errors causes no
        // message about a change.
        if (g->_seen_status && msg.error_codes != g->_error_codes) {
            char text[64];
            ZV_HAL::Util::snprintf(text, sizeof(text), "GPS %d: error changed (0x%08x/0x%08x)",
                                   int(g->state.instance + 1), unsigned(g->_error_codes), unsigned(msg.error_codes));
            g->gps.hooks().write_log_message(text);
        }
        g->_seen_status = true;
        g->_healthy = msg.healthy;
        g->_status_flags = msg.status;
        g->_error_codes = msg.error_codes;
        g->_seen_message = true;
    });
}

void ZV_GPS_DroneCAN::handle_relposheading(ZV_DroneCAN *node, uint8_t node_id, const RelPosHeading &msg)
{
    with_receiver(node, node_id, [&](ZV_GPS_DroneCAN *g) {
        ZV_GPS::GPS_State &s = g->_interim;
        s.gps_yaw_configured = true;
        g->_seen_relposheading = true;
        // Judges the report against the mounting and the attitude, and sets the yaw and its
        // validity in the interim record.
        if (g->calculate_moving_base_yaw(s, msg.heading_deg, msg.distance_m, msg.down_m)) {
            s.gps_yaw_time_ms = ZV_HAL::millis();
            if (msg.accuracy_available) {
                s.gps_yaw_accuracy = msg.accuracy_deg;
            }
            s.have_gps_yaw_accuracy = msg.accuracy_available;
        }
        // The raw report is kept even if the yaw was rejected.
        s.relPosHeading = msg.heading_deg;
        s.relPosLength = msg.distance_m;
        s.relPosD = msg.down_m;
        s.accHeading = msg.accuracy_deg;
        s.relposheading_ts = ZV_HAL::millis();
        g->_seen_message = true;
    });
}

void ZV_GPS_DroneCAN::handle_moving_baseline(ZV_DroneCAN *node, uint8_t node_id, const uint8_t *data,
                                             uint16_t len)
{
    with_receiver(node, node_id, [&](ZV_GPS_DroneCAN *g) {
        // Only a base has a ring and a parser; baseline data from a node with another role points
        // to a wrong setup, which is reported.
        if (g->_role != Role::BASE) {
            ZV_HAL::send_status_text(MAV_SEVERITY_ERROR, "Incorrect Role set for DroneCAN GPS, %d should be Base",
                                     int(node_id));
            return;
        }
        if (g->_mb_bytes != nullptr) {
            // A full ring drops the rest: the framing then skips the cut frame.
            g->_mb_bytes->write(data, len);
        }
    });
}

// Called repeatedly, this hands out one frame at a time. The bytes belong to the parser, so they
// are to be used before clear_RTCMV3, which makes way for the next frame.
bool ZV_GPS_DroneCAN::get_RTCMV3(const uint8_t *&bytes, uint16_t &len)
{
    WITH_SEMAPHORE(_sem);
    if (_rtcm3_parser == nullptr) {
        return false;
    }
    len = _rtcm3_parser->get_len(bytes);
    // Frame on only up to the next complete frame, so none is dropped before it was taken.
    uint8_t byte;
    while (len == 0 && _mb_bytes->read_byte(&byte)) {
        if (_rtcm3_parser->read(byte)) {
            len = _rtcm3_parser->get_len(bytes);
        }
    }
    return len > 0;
}

void ZV_GPS_DroneCAN::clear_RTCMV3()
{
    WITH_SEMAPHORE(_sem);
    if (_rtcm3_parser != nullptr) {
        _rtcm3_parser->clear_packet();
    }
}

bool ZV_GPS_DroneCAN::is_healthy() const
{
    WITH_SEMAPHORE(_sem);
    // A node that has sent no status is taken as healthy, since not every node has to send one;
    // logging_healthy and is_configured follow the same rule.
    return !_seen_status || _healthy;
}

bool ZV_GPS_DroneCAN::logging_healthy() const
{
    WITH_SEMAPHORE(_sem);
    return !_seen_status || (_status_flags & STATUS_LOGGING) != 0;
}

bool ZV_GPS_DroneCAN::is_configured()
{
    WITH_SEMAPHORE(_sem);
    return !_seen_status || (_status_flags & STATUS_ARMABLE) != 0;
}

bool ZV_GPS_DroneCAN::get_error_codes(uint32_t &error_codes) const
{
    WITH_SEMAPHORE(_sem);
    // Until a status arrives the caller's variable is left untouched.
    if (!_seen_status) {
        return false;
    }
    error_codes = _error_codes;
    return true;
}

void ZV_GPS_DroneCAN::inject_data(const uint8_t *data, uint16_t len)
{
    const uint32_t now = ZV_HAL::millis();
    {
        // The registry lock is released before the receiver's own is taken below, and the entry
        // pointer is not used after that, as entries can change places.
        WITH_SEMAPHORE(registry_sem());
        Entry *own = entry_of(this);
        if (own == nullptr) {
            return;
        }
        // Both receivers of one bus hear every correction; the first one's suffice.
        const Entry &first = _registry[0];
        if (own == &_registry[1] && first.gps != nullptr && first.node == own->node &&
            now - first.last_inject_ms < INJECT_SHARE_MS) {
            return;
        }
        // Only a receiver that really forwards renews its time. If the first one falls silent for
        // INJECT_SHARE_MS, the second takes over.
        own->last_inject_ms = now;
    }
    WITH_SEMAPHORE(_sem);
    if (_rtcm_buffer == nullptr) {
        // The ring is made at the first correction, so receivers that are sent none do not spend
        // the memory.
        _rtcm_buffer = new (std::nothrow) ByteBuffer(RTCM_RING_SIZE + 1);
        if (_rtcm_buffer == nullptr || _rtcm_buffer->get_size() == 0) {
            delete _rtcm_buffer;
            _rtcm_buffer = nullptr;
            return;
        }
    }
    _rtcm_buffer->write(data, len);
    send_rtcm();
}

// The caller holds the receiver's lock. inject_data calls this for fresh data and read calls it
// again, so that a backlog drains even when no further corrections come.
void ZV_GPS_DroneCAN::send_rtcm()
{
    if (_rtcm_buffer == nullptr || _rtcm_buffer->is_empty() || _rtcm_sender == nullptr) {
        return;
    }
    const uint32_t now = ZV_HAL::millis();
    if (now - _last_rtcm_send_ms < RTCM_SEND_PERIOD_MS) {
        return;
    }
    // The chunk length is passed on as a uint8_t, so RTCM_STREAM_MAX must not exceed 255.
    uint8_t chunk[RTCM_STREAM_MAX];
    const uint32_t n = _rtcm_buffer->peekbytes(chunk, sizeof(chunk));
    // The bytes stay for the next turn unless the broadcast was queued.
    if (_rtcm_sender(_node, chunk, uint8_t(n))) {
        // The send time moves only on success, so a refused chunk is offered again at the next
        // call without waiting out the period.
        _rtcm_buffer->advance(n);
        _last_rtcm_send_ms = now;
    }
}

namespace {
constexpr uint8_t AUTO_CONFIG_NODE = 2;
// The node's own receiver types for a moving-baseline base and rover.
constexpr int32_t NODE_TYPE_BASE = 17;
constexpr int32_t NODE_TYPE_ROVER = 18;
// A request the node left unanswered is asked again after this.
constexpr uint32_t CONFIG_RETRY_MS = 250;
}

// Takes the node's answer to a parameter request. Returning true sends the changed value back to
// the node; false ends the exchange. An answer that does not belong to the current step is
// ignored, so a late duplicate cannot skip a step.
bool ZV_GPS_DroneCAN::handle_config_param(ZV_DroneCAN *driver, uint8_t node_id, const char *name, int32_t &value)
{
    WITH_SEMAPHORE(registry_sem());
    ZV_GPS_DroneCAN *g = nullptr;
    for (const Entry &e : _registry) {
        if (e.node == driver && e.node_id == node_id && e.gps != nullptr) {
            g = e.gps;
        }
    }
    if (g == nullptr) {
        return false;
    }
    WITH_SEMAPHORE(g->_sem);
    int32_t wanted;
    uint8_t next;
    if (g->_config_step == CONFIG_TYPE && strcmp(name, "GPS_TYPE") == 0) {
        // A normal receiver keeps whatever type its node has and goes straight to the save step,
        // which do_config passes over when nothing was changed.
        if (g->_role == Role::NORMAL) {
            g->_config_step = CONFIG_SAVE;
            g->_config_requested = false;
            return false;
        }
        wanted = g->_role == Role::BASE ? NODE_TYPE_BASE : NODE_TYPE_ROVER;
        next = CONFIG_MB_ONLY_PORT;
    } else if (g->_config_step == CONFIG_MB_ONLY_PORT && strcmp(name, "GPS_MB_ONLY_PORT") == 0) {
        wanted = (g->gps.driver_options() & ZV_GPS::DRV_OPTION_MB_ONLY_PORT) != 0 ? 1 : 0;
        next = CONFIG_SAVE;
    } else {
        return false;
    }
    if (value != wanted) {
        // Written back; the node's answer comes here again with the new value.
        value = wanted;
        // Remembers that at least one value was altered. The step stays put until the node
        // confirms the new value.
        g->_config_save_needed = true;
        return true;
    }
    // The value is confirmed, so the next call of do_config may ask for the next parameter at
    // once.
    g->_config_step = next;
    g->_config_requested = false;
    return false;
}

void ZV_GPS_DroneCAN::handle_config_save(ZV_DroneCAN *driver, uint8_t node_id, bool success)
{
    {
        WITH_SEMAPHORE(registry_sem());
        for (const Entry &e : _registry) {
            if (e.node == driver && e.node_id == node_id && e.gps != nullptr) {
                WITH_SEMAPHORE(e.gps->_sem);
                // After a failed save the step is unchanged and no request is pending, so
                // do_config asks again.
                e.gps->_config_requested = false;
                if (success) {
                    e.gps->_config_step = CONFIGURED;
                }
            }
        }
    }
    // The node takes its new settings at a restart.
    if (_node_access != nullptr) {
        _node_access->reboot(driver, node_id);
    }
}

// Advances the node's setup by at most one request per call and returns true only when it is
// complete. The answers arrive in handle_config_param and handle_config_save, which move the step
// on.
bool ZV_GPS_DroneCAN::do_config()
{
    uint8_t step;
    {
        WITH_SEMAPHORE(_sem);
        // With no value changed there is nothing to save, and the node is spared a restart.
        if (_config_step == CONFIG_SAVE && !_config_save_needed) {
            _config_step = CONFIGURED;
        }
        step = _config_step;
        const uint32_t now = ZV_HAL::millis();
        if (step == CONFIGURED || _node_access == nullptr ||
            (_config_requested && now - _config_request_ms < CONFIG_RETRY_MS)) {
            return step == CONFIGURED;
        }
        // Marked before asking, so that an answer arriving at once clears the mark and is not
        // overwritten afterwards.
        _config_requested = true;
        _config_request_ms = now;
    }
    // Outside the receiver's lock: the answers take it from the node's thread.
    bool asked = false;
    switch (step) {
    case CONFIG_TYPE:
        asked = _node_access->get_parameter(_node, _node_id, "GPS_TYPE", handle_config_param);
        break;
    case CONFIG_MB_ONLY_PORT:
        asked = _node_access->get_parameter(_node, _node_id, "GPS_MB_ONLY_PORT", handle_config_param);
        break;
    default:
        asked = _node_access->save_parameters(_node, _node_id, handle_config_save);
        break;
    }
    if (!asked) {
        WITH_SEMAPHORE(_sem);
        // The request never went out, so the next call may try again without waiting for
        // CONFIG_RETRY_MS.
        _config_requested = false;
    }
    return false;
}

bool ZV_GPS_DroneCAN::read()
{
    {
        WITH_SEMAPHORE(registry_sem());
        announce_node_ids(gps);
    }
    // While the setup is unfinished no fix is passed on, though the handlers keep filling the
    // interim record.
    if (gps.get_auto_config() == AUTO_CONFIG_NODE && !do_config()) {
        return false;
    }
    WITH_SEMAPHORE(_sem);
    send_rtcm();
    if (!_new_data) {
        // A node that has sent something but no new fix keeps its last status; only one never
        // heard from is reported as absent.
        if (!_seen_message) {
            state.status = ZV_GPS::NO_GPS;
        }
        return false;
    }
    // An infinite accuracy would make calc_blend_weights refuse to blend. fminf also returns the
    // limit for a NaN, whose flag is clear already.
    _interim.horizontal_accuracy = fminf(_interim.horizontal_accuracy, ACCURACY_LIMIT);
    _interim.vertical_accuracy = fminf(_interim.vertical_accuracy, ACCURACY_LIMIT);
    _interim.speed_accuracy = fminf(_interim.speed_accuracy, ACCURACY_LIMIT);
    _interim.instance = state.instance;
    // The whole record is replaced under the lock, so the front end gets a consistent solution.
    // Anything written to state alone is lost here, which is why the instance is set just before.
    state = _interim;
    // The front end takes a corrected time once.
    _interim.corrected_timestamp_updated = false;
    _new_data = false;
    return true;
}

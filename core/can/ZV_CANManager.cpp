/*
 * Brings up the CAN interface enabled by parameter, creates one protocol driver for it and starts
 * that driver once the interface is attached. Separately, a ground station can open a timed
 * forwarding session on the first interface: received frames pass the id filter and go out over
 * MAVLink, and frames from the session holder are queued and sent on the bus. _sem is held for
 * start-up, log writes and the frame queue, _forward_sem for the session and for filter changes.
 */
#include "core/can/ZV_CANManager.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "core/can/ZV_DroneCAN.h"
#include "core/can/ZV_PiccoloCAN.h"
#include "core/common/ExpandingString.h"
#include "core/common/ObjectBuffer.h"
#include "core/frame/ZV_BoardConfig.h"
#include "core/servo/SRV_Channels.h"
#include "core/hal/BetterStream.h"
#include "core/hal/HAL.h"
#include "core/hal/Util.h"
#include "core/hal/ZV_HAL.h"
#include "core/hal/system.h"

ZV_CANManager *ZV_CANManager::_singleton;

// _driver_number defaults to 0 and init() starts only interfaces set to 1, so CAN stays off until
// this parameter is changed.
const ZV_Param::GroupInfo ZV_CANManager::CANIface_Params::var_info[] = {
    ZV_GROUPINFO("DRIVER", 1, ZV_CANManager::CANIface_Params, _driver_number, 0),
    ZV_GROUPINFO("BITRATE", 2, ZV_CANManager::CANIface_Params, _bitrate, 1000000),
    ZV_GROUPEND,
};

// The two subgroups sit behind pointers that stay null until create_driver() makes the matching
// driver. Protocol 1, the default, is DroneCAN.
const ZV_Param::GroupInfo ZV_CANManager::CANDriver_Params::var_info[] = {
    ZV_GROUPINFO("PROTOCOL", 1, ZV_CANManager::CANDriver_Params, _driver_type, 1),
    ZV_SUBGROUPPTR(_uavcan, "UC_", 2, ZV_CANManager::CANDriver_Params, ZV_DroneCAN),
    ZV_SUBGROUPPTR(_piccolocan, "PC_", 4, ZV_CANManager::CANDriver_Params, ZV_PiccoloCAN),
    ZV_GROUPINFO("PROTOCOL2", 5, ZV_CANManager::CANDriver_Params, _driver_type_11bit, 0),
    ZV_GROUPEND,
};

const ZV_Param::GroupInfo ZV_CANManager::var_info[] = {
    ZV_SUBGROUPINFO(_interfaces[0], "P1_", 1, ZV_CANManager, ZV_CANManager::CANIface_Params),
    ZV_SUBGROUPINFO(_drv_param[0], "D1_", 4, ZV_CANManager, ZV_CANManager::CANDriver_Params),
    ZV_GROUPINFO("LOGLEVEL", 7, ZV_CANManager, _loglevel, 0),
    ZV_GROUPEND,
};

ZV_CANManager::CANIface_Params::CANIface_Params()
{
    ZV_Param::setup_object_defaults(this, var_info);
}

ZV_CANManager::CANDriver_Params::CANDriver_Params()
{
    ZV_Param::setup_object_defaults(this, var_info);
}

ZV_CANManager::ZV_CANManager()
{
    ZV_Param::setup_object_defaults(this, var_info);
    if (_singleton == nullptr) {
        _singleton = this;
    }
}

namespace ZV {
ZV_CANManager &can()
{
    // The static's constructor registers itself as the singleton. When a manager already exists,
    // the static is never built.
    if (ZV_CANManager::get_singleton() == nullptr) {
        // Code that runs without the vehicle (tests of the board's drivers).
        static ZV_CANManager standalone;
    }
    return *ZV_CANManager::get_singleton();
}
} // namespace ZV

// Gives each working interface to driver 0 and starts the drivers last. It logs while holding
// _sem, and log_vtext() takes _sem again, so the semaphore has to be recursive.
void ZV_CANManager::init()
{
    WITH_SEMAPHORE(_sem);
    if (_loglevel.get() != LOG_NONE && _log_buf == nullptr) {
        _log_buf = static_cast<char *>(calloc(LOG_BUFFER_SIZE, 1));
        _log_pos = 0;
    }

    for (uint8_t i = 0; i < MAX_NUMBER_OF_CAN_INTERFACES; i++) {
        if (_interfaces[i]._driver_number.get() != 1) {
            continue;
        }
        ZV_HAL::HAL &h = ZV_HAL::get_HAL_mutable();
        if (h.can[i] == nullptr) {
            h.can[i] = ZV_HAL::create_can_iface(i);
        }
        if (h.can[i] == nullptr ||
            !h.can[i]->init(uint32_t(_interfaces[i]._bitrate.get()), ZV_HAL::CANIface::NormalMode)) {
            log_text(LOG_ERROR, "CANMGR", "Failed to initialise CAN Interface %d", i + 1);
            continue;
        }
        log_text(LOG_INFO, "CANMGR", "CAN Interface %d initialized well", i + 1);

        const uint8_t drv = 0;
        if (_drivers[drv] != nullptr) {
            _drivers[drv]->add_interface(h.can[i]);
            log_text(LOG_INFO, "CANMGR", "Adding Interface %d to Driver %d", i + 1, drv + 1);
            continue;
        }
        if (_num_drivers >= MAX_NUMBER_OF_CAN_DRIVERS) {
            ZV_BoardConfig::config_error("Max number of CAN Drivers exceeded\n\r");
        }
        const DriverType type = DriverType(_drv_param[drv]._driver_type.get());
        _drivers[drv] = create_driver(drv, type);
        // No protocol selected, or an unknown one: the interface stays up without a driver, still
        // usable for MAVLink forwarding, and the driver is not counted.
        if (_drivers[drv] == nullptr) {
            continue;
        }
        _driver_type_cache[drv] = type;
        _num_drivers++;
        _drivers[drv]->add_interface(h.can[i]);
        log_text(LOG_INFO, "CANMGR", "Adding Interface %d to Driver %d", i + 1, drv + 1);
    }

    // Drivers start only after the loop above has attached their interfaces, because a DroneCAN
    // node already transmits and listens inside its init().
    for (uint8_t drv = 0; drv < _num_drivers; drv++) {
        // Interfaces are never in filtered mode here.
        _drivers[drv]->init(drv, false);
    }
}

// The servo channels' push hands the outputs to the bus's driver.
static void push_outputs_to_bus()
{
    ZV_DroneCAN *node = ZV_DroneCAN::get_dronecan(0);
    if (node != nullptr) {
        node->SRV_push_servos();
    }
    ZV_PiccoloCAN *pcan = ZV_PiccoloCAN::get_pcan(0);
    if (pcan != nullptr) {
        pcan->update();
    }
}

ZV_CANDriver *ZV_CANManager::create_driver(uint8_t index, DriverType type)
{
    SRV_Channels::set_bus_output(push_outputs_to_bus);
    switch (type) {
    case Driver_Type_DroneCAN: {
        ZV_DroneCAN *node = new (std::nothrow) ZV_DroneCAN(index);
        if (node == nullptr) {
            ZV_BoardConfig::allocation_error("uavcan %d", index + 1);
        }
        _drv_param[index]._uavcan = node;
        // The constructor has only set defaults. The stored values have to be loaded before
        // init(), which reads the node id and the pool size.
        ZV_Param::load_object_from_eeprom(node, ZV_DroneCAN::var_info);
        return node;
    }
    case Driver_Type_PiccoloCAN: {
        ZV_PiccoloCAN *pcan = new (std::nothrow) ZV_PiccoloCAN();
        if (pcan == nullptr) {
            ZV_BoardConfig::allocation_error("PiccoloCAN %d", index + 1);
        }
        _drv_param[index]._piccolocan = pcan;
        ZV_Param::load_object_from_eeprom(pcan, ZV_PiccoloCAN::var_info);
        return pcan;
    }
    default:
        return nullptr;
    }
}

/*
 * Text log.
 */
void ZV_CANManager::log_text(LogLevel loglevel, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_vtext(loglevel, tag, fmt, ap);
    va_end(ap);
}

// Appends one line in two parts, the prefix with the tag and then the formatted message. When the
// rest of the buffer looks too short, writing restarts at 0 and the older text is no longer
// retrieved.
void ZV_CANManager::log_vtext(LogLevel loglevel, const char *tag, const char *fmt, va_list ap)
{
    if (_log_buf == nullptr || loglevel == LOG_NONE || loglevel > LogLevel(_loglevel.get())) {
        return;
    }
    static const char *const prefixes[] = {"", "\n%s ERROR :", "\n%s WARN :", "\n%s INFO :", "\n%s DEBUG :"};
    // A level parameter above 4 would let such a level past the first check, and it would index
    // beyond the five prefixes.
    if (loglevel > LOG_DEBUG) {
        return;
    }
    WITH_SEMAPHORE(_sem);
    // An estimate from the unexpanded format; 10 covers what the longest prefix adds around the
    // tag. The tag CANMGR (6) and a 33-character format need 49, so the text restarts at 0 once
    // _log_pos is above 975.
    const int32_t needed = int32_t(strlen(tag) + strlen(fmt) + 10);
    if (int32_t(LOG_BUFFER_SIZE) - int32_t(_log_pos) < needed) {
        _log_pos = 0;
    }
    // Formatted text can be longer than its format: bound every write by the room left and
    // advance by what was stored.
    for (int part = 0; part < 2; part++) {
        const int32_t room = int32_t(LOG_BUFFER_SIZE) - int32_t(_log_pos);
        if (room <= 1) {
            break;
        }
        int n;
        if (part == 0) {
            n = ZV_HAL::Util::snprintf(_log_buf + _log_pos, size_t(room), prefixes[loglevel], tag);
        } else {
            va_list copy;
            va_copy(copy, ap);
            n = ZV_HAL::Util::vsnprintf(_log_buf + _log_pos, size_t(room), fmt, copy);
            va_end(copy);
        }
        if (n < 0) {
            break;
        }
        // The return value is the full length even when the text was cut. With room 20 and n 35
        // the position moves by the 19 characters stored, onto the terminator, which the next
        // write replaces.
        _log_pos += uint32_t(n < room ? n : room - 1);
    }
}

void ZV_CANManager::log_retrieve(ExpandingString &str) const
{
    if (_log_buf == nullptr) {
        ZV_HAL::send_status_text(MAV_SEVERITY_ERROR, "Log buffer not available");
        return;
    }
    str.append(_log_buf, _log_pos);
}

/*
 * MAVLink bridge.
 */
void ZV_CANManager::stop_forwarding()
{
    ZV_HAL::CANIface *iface = hal.can[0];
    if (iface != nullptr) {
        iface->register_frame_callback(nullptr);
    }
    _forward.active = false;
}

// Starts, renews or stops the session. Bus numbers count from 1 here and 0 means stop, while
// CAN_FRAME messages use 0 for the same first interface. Each accepted start restarts the 5 second
// timeout and makes its sender the session holder.
bool ZV_CANManager::handle_can_forward(mavlink_channel_t chan, const mavlink_command_int_t &packet,
                                       const mavlink_message_t &msg)
{
    WITH_SEMAPHORE(_forward_sem);
    const int bus = int(packet.param1);
    // Refuses fractions: 1.5 becomes bus 1, and 1.0 differs from 1.5.
    if (packet.param1 != float(bus)) {
        return false;
    }
    if (bus == 0) {
        stop_forwarding();
        return true;
    }
    if (bus != 1) {
        return false;
    }
    ZV_HAL::CANIface *iface = hal.can[0];
    if (iface == nullptr ||
        !iface->register_frame_callback(FUNCTOR_BIND_MEMBER(&ZV_CANManager::can_frame_callback, void, uint8_t,
                                                            const ZV_HAL::CANFrame &))) {
        return false;
    }
    _forward.active = true;
    _forward.chan = chan;
    _forward.system_id = msg.sysid;
    _forward.component_id = msg.compid;
    _forward.last_callback_enable_ms = ZV_HAL::millis();
    return true;
}

// Derives the data type id from the 29-bit DroneCAN id and looks it up by binary search, so
// _filter_ids must be in ascending order. An empty filter lets everything through.
bool ZV_CANManager::filter_wants(const ZV_HAL::CANFrame &frame) const
{
    if (_num_filter_ids == 0) {
        return true;
    }
    uint16_t type;
    // Anonymous messages carry source node 0 and count as type 0. Bit 7 marks a service, whose
    // type is the 8 bits from bit 16; a message has 16 bits from bit 8. The id 0x1801550A is thus
    // a message of type 0x0155, or 341.
    if ((frame.id & 0xFF) == 0) {
        type = 0;
    } else if (frame.id & 0x80) {
        type = uint16_t((frame.id >> 16) & 0xFF);
    } else {
        type = uint16_t((frame.id >> 8) & 0xFFFF);
    }
    int lo = 0, hi = int(_num_filter_ids) - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        if (_filter_ids[mid] == type) {
            return true;
        }
        if (_filter_ids[mid] < type) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return false;
}

void ZV_CANManager::can_frame_callback(uint8_t bus, const ZV_HAL::CANFrame &frame)
{
    WITH_SEMAPHORE(_forward_sem);
    if (!_forward.active) {
        return;
    }
    // The timeout is tested on every hundredth frame only, so how soon an expired session ends
    // depends on the bus traffic.
    if (_forward.frame_counter++ % 100 == 0 &&
        ZV_HAL::millis() - _forward.last_callback_enable_ms > FORWARD_TIMEOUT_MS) {
        // The ground station has to ask again.
        stop_forwarding();
        return;
    }
    if (!filter_wants(frame)) {
        return;
    }
    const uint8_t len = ZV_HAL::CANFrame::dlcToDataLength(frame.dlc);
    if (frame.isCanFDFrame()) {
        mavlink_msg_canfd_frame_send(_forward.chan, _forward.system_id, _forward.component_id, bus, len, frame.id,
                                     frame.data);
    } else {
        mavlink_msg_can_frame_send(_forward.chan, _forward.system_id, _forward.component_id, bus, len, frame.id,
                                   frame.data);
    }
}

// Injected frames act on the bus and on this unit's own receivers: only the ground station
// that holds a live forwarding session may send them.
bool ZV_CANManager::frame_from_session_holder(const mavlink_message_t &msg) const
{
    // Needs _forward_sem. The timeout is tested again here, since the callback does so only on
    // some frames and not at all on a silent bus.
    return _forward.active && msg.sysid == _forward.system_id && msg.compid == _forward.component_id &&
           ZV_HAL::millis() - _forward.last_callback_enable_ms <= FORWARD_TIMEOUT_MS;
}

void ZV_CANManager::handle_can_frame(const mavlink_message_t &msg)
{
    {
        WITH_SEMAPHORE(_sem);
        // The queue is made on first use, in one attempt: 20 frames, then 10, 5, 2 and 1 until one
        // fits. A buffer with no space counts as failed. If none can be had, _frame_buffer_tried
        // keeps later messages from trying again.
        if (_frame_buffer == nullptr && !_frame_buffer_tried) {
            _frame_buffer_tried = true;
            for (uint32_t n = 20; n > 0; n /= 2) {
                _frame_buffer = new (std::nothrow) ObjectBuffer<BufferFrame>(n);
                if (_frame_buffer != nullptr && _frame_buffer->space() == 0) {
                    delete _frame_buffer;
                    _frame_buffer = nullptr;
                }
                if (_frame_buffer != nullptr) {
                    hal.scheduler->register_io_process(
                        FUNCTOR_BIND_MEMBER(&ZV_CANManager::process_frame_buffer, void));
                    break;
                }
            }
        }
    }
    bool from_holder;
    {
        WITH_SEMAPHORE(_forward_sem);
        from_holder = frame_from_session_holder(msg);
    }
    if (from_holder && _frame_buffer != nullptr && hal.can[0] != nullptr) {
        BufferFrame bf = {};
        bf.bus = 0;
        bool valid = false;
        if (msg.msgid == MAVLINK_MSG_ID_CAN_FRAME) {
            mavlink_can_frame_t p;
            mavlink_msg_can_frame_decode(&msg, &p);
            // Classic frames only: a longer one is refused, never sent empty.
            if (p.bus == 0 && p.len <= ZV_HAL::CANFrame::NonFDCANMaxDataLen) {
                bf.frame = ZV_HAL::CANFrame(p.id, p.data, p.len, false);
                valid = true;
            }
        }
        // CANFD_FRAME: this interface carries classic frames only.
        if (valid) {
            WITH_SEMAPHORE(_sem);
            _frame_buffer->push(bf);
        }
    }
    process_frame_buffer();
}

void ZV_CANManager::process_frame_buffer()
{
    WITH_SEMAPHORE(_sem);
    if (_frame_buffer == nullptr) {
        return;
    }
    BufferFrame bf;
    // A frame leaves the queue only once send() accepts it, so the order is kept and the next call
    // goes on with the same frame. Frames for a bus without an interface are dropped, or they
    // would block those behind them.
    while (_frame_buffer->peek(bf)) {
        ZV_HAL::CANIface *iface = bf.bus < MAX_NUMBER_OF_CAN_INTERFACES ? hal.can[bf.bus] : nullptr;
        if (iface == nullptr) {
            _frame_buffer->pop();
            continue;
        }
        if (iface->send(bf.frame, ZV_HAL::micros64() + 2000, ZV_HAL::CANIface::IsForwardedFrame) <= 0) {
            break;
        }
        _frame_buffer->pop();
    }
}

// Needs _forward_sem, and ids already sorted and unique for filter_wants(). An empty list removes
// the filter, so all frames are forwarded.
void ZV_CANManager::replace_filter(const uint16_t *ids, uint16_t count)
{
    if (count == 0) {
        free(_filter_ids);
        _filter_ids = nullptr;
        _num_filter_ids = 0;
        return;
    }
    if (count == _num_filter_ids && memcmp(ids, _filter_ids, count * sizeof(uint16_t)) == 0) {
        return;
    }
    // The new list is complete before the old one is freed; when memory runs out, the old filter
    // stays in force.
    uint16_t *fresh = static_cast<uint16_t *>(malloc(count * sizeof(uint16_t)));
    if (fresh == nullptr) {
        return;
    }
    memcpy(fresh, ids, count * sizeof(uint16_t));
    free(_filter_ids);
    _filter_ids = fresh;
    _num_filter_ids = count;
}

namespace {

int compare_u16(const void *a, const void *b)
{
    const uint16_t x = *static_cast<const uint16_t *>(a), y = *static_cast<const uint16_t *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Sorts and removes duplicates; returns the new count.
uint16_t sort_unique(uint16_t *ids, uint16_t n)
{
    qsort(ids, n, sizeof(uint16_t), compare_u16);
    uint16_t out = 0;
    // Compacts in place: {5, 3, 5, 1} is sorted to {1, 3, 5, 5} and leaves {1, 3, 5}, returning 3.
    for (uint16_t i = 0; i < n; i++) {
        if (out == 0 || ids[out - 1] != ids[i]) {
            ids[out++] = ids[i];
        }
    }
    return out;
}

bool contains(const uint16_t *ids, uint16_t n, uint16_t v)
{
    for (uint16_t i = 0; i < n; i++) {
        if (ids[i] == v) {
            return true;
        }
    }
    return false;
}

} // namespace

void ZV_CANManager::handle_can_filter_modify(const mavlink_message_t &msg)
{
    mavlink_can_filter_modify_t p;
    mavlink_msg_can_filter_modify_decode(&msg, &p);
    if (p.bus != 1 || p.num_ids > FILTER_MAX_IDS) {
        return;
    }
    WITH_SEMAPHORE(_forward_sem);
    if (!frame_from_session_holder(msg)) {
        return;
    }
    uint16_t given[FILTER_MAX_IDS];
    memcpy(given, p.ids, p.num_ids * sizeof(uint16_t));
    const uint16_t n = sort_unique(given, p.num_ids);
    switch (p.operation) {
    case 0:  // replace
        replace_filter(given, n);
        break;
    case 1: {  // add
        uint16_t merged[FILTER_MAX_IDS * 2];
        uint16_t m = 0;
        for (uint16_t i = 0; i < _num_filter_ids; i++) {
            merged[m++] = _filter_ids[i];
        }
        bool all_present = true;
        for (uint16_t i = 0; i < n; i++) {
            if (!contains(_filter_ids, _num_filter_ids, given[i])) {
                all_present = false;
                merged[m++] = given[i];
            }
        }
        // Rebuilt only when something new came in. New ids are appended at the end, so the list
        // has to be sorted again for the binary search.
        if (!all_present) {
            replace_filter(merged, sort_unique(merged, m));
        }
        break;
    }
    case 2: {  // remove
        uint16_t kept[FILTER_MAX_IDS * 2];
        uint16_t k = 0;
        for (uint16_t i = 0; i < _num_filter_ids; i++) {
            if (!contains(given, n, _filter_ids[i])) {
                kept[k++] = _filter_ids[i];
            }
        }
        // Dropping entries keeps the order, so no sort is needed. Removing the last id leaves an
        // empty filter, and then every frame is forwarded again.
        if (k != _num_filter_ids) {
            replace_filter(kept, k);
        }
        break;
    }
    default:
        break;
    }
}

#include "sensors/gps/ZV_GPS_DroneCAN.h"

#include <math.h>

#include <new>

#include "core/hal/Util.h"
#include "core/hal/ZV_HAL.h"

namespace {
constexpr float ACCURACY_LIMIT = 1000.0f;
constexpr uint16_t DOP_SCALE = 100;
}

ZV_GPS_DroneCAN::Entry ZV_GPS_DroneCAN::_registry[MAX_NODES];

HAL_Semaphore &ZV_GPS_DroneCAN::registry_sem()
{
    static HAL_Semaphore sem;
    return sem;
}

void ZV_GPS_DroneCAN::reset_registry()
{
    WITH_SEMAPHORE(registry_sem());
    for (Entry &e : _registry) {
        e = Entry{nullptr, 0, nullptr};
    }
}

ZV_GPS_DroneCAN::ZV_GPS_DroneCAN(ZV_GPS &gps, ZV_GPS::GPS_State &state, uint8_t node_id)
    : ZV_GPS_Backend(gps, state, nullptr), _interim(state)
{
    ZV_HAL::Util::snprintf(_name, sizeof(_name), "DroneCAN%u-%u", 1U, unsigned(node_id));
}

ZV_GPS_DroneCAN::~ZV_GPS_DroneCAN()
{
    WITH_SEMAPHORE(registry_sem());
    for (Entry &e : _registry) {
        if (e.gps == this) {
            e.gps = nullptr;
        }
    }
}

ZV_GPS_DroneCAN *ZV_GPS_DroneCAN::find(ZV_DroneCAN *node, uint8_t node_id)
{
    for (Entry &e : _registry) {
        if (e.node == node && e.node_id == node_id) {
            return e.gps;
        }
    }
    // A node heard for the first time takes a free entry; lower node ids first.
    for (Entry &e : _registry) {
        if (e.node == nullptr) {
            e = Entry{node, node_id, nullptr};
            break;
        }
    }
    if (_registry[1].node != nullptr && _registry[0].node_id > _registry[1].node_id) {
        const Entry t = _registry[0];
        _registry[0] = _registry[1];
        _registry[1] = t;
    }
    return nullptr;
}

ZV_GPS_Backend *ZV_GPS_DroneCAN::probe(ZV_GPS &gps, ZV_GPS::GPS_State &state)
{
    WITH_SEMAPHORE(registry_sem());
    for (int8_t i = MAX_NODES - 1; i >= 0; i--) {
        Entry &e = _registry[i];
        if (e.node == nullptr || e.gps != nullptr) {
            continue;
        }
        e.gps = new (std::nothrow) ZV_GPS_DroneCAN(gps, state, e.node_id);
        return e.gps;
    }
    return nullptr;
}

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

void ZV_GPS_DroneCAN::handle_fix2(ZV_DroneCAN *node, uint8_t node_id, const Fix &fix)
{
    WITH_SEMAPHORE(registry_sem());
    ZV_GPS_DroneCAN *g = find(node, node_id);
    if (g == nullptr) {
        return;
    }
    WITH_SEMAPHORE(g->_sem);
    ZV_GPS::GPS_State &s = g->_interim;
    s.status = fix_status(fix.status, fix.mode, fix.sub_mode);
    if (fix.status >= 2) {
        s.location.lat = int32_t(fix.latitude_deg_1e8 / 10);
        s.location.lng = int32_t(fix.longitude_deg_1e8 / 10);
        g->set_alt_amsl_cm(s, fix.height_msl_mm / 10);
        s.velocity = Vector3f(fix.ned_velocity[0], fix.ned_velocity[1], fix.ned_velocity[2]);
        s.have_vertical_velocity = true;
        velocity_to_speed_course(s);
    }
    s.num_sats = fix.status == 0 ? 0 : fix.sats_used;
    if (fix.status == 0) {
        s.have_horizontal_accuracy = false;
        s.have_vertical_accuracy = false;
        s.have_speed_accuracy = false;
    }
    s.last_gps_time_ms = ZV_HAL::millis();
    g->_new_data = true;
    g->_seen_message = true;
}

void ZV_GPS_DroneCAN::handle_aux(ZV_DroneCAN *node, uint8_t node_id, float hdop, float vdop)
{
    WITH_SEMAPHORE(registry_sem());
    ZV_GPS_DroneCAN *g = find(node, node_id);
    if (g == nullptr) {
        return;
    }
    WITH_SEMAPHORE(g->_sem);
    if (!isnan(hdop)) {
        g->_interim.hdop = uint16_t(hdop * DOP_SCALE);
    }
    if (!isnan(vdop)) {
        g->_interim.vdop = uint16_t(vdop * DOP_SCALE);
    }
    g->_seen_message = true;
}

bool ZV_GPS_DroneCAN::read()
{
    WITH_SEMAPHORE(_sem);
    if (!_new_data) {
        if (!_seen_message) {
            state.status = ZV_GPS::NO_GPS;
        }
        return false;
    }
    _interim.horizontal_accuracy = fminf(_interim.horizontal_accuracy, ACCURACY_LIMIT);
    _interim.vertical_accuracy = fminf(_interim.vertical_accuracy, ACCURACY_LIMIT);
    _interim.speed_accuracy = fminf(_interim.speed_accuracy, ACCURACY_LIMIT);
    _interim.instance = state.instance;
    state = _interim;
    _new_data = false;
    return true;
}

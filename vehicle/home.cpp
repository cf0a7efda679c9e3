// The home position kept at the start of the mission area of storage.
#include "core/storage/StorageManager.h"
#include "vehicle/Vanemast.h"

namespace {

const StorageAccess wp_storage(StorageManager::StorageMission);

// The record's layout: a zero byte, then altitude (cm), latitude and longitude (1e-7 degree).
constexpr uint16_t HOME_TAG = 0;
constexpr uint16_t HOME_ALT = 1;
constexpr uint16_t HOME_LAT = 5;
constexpr uint16_t HOME_LNG = 9;

} // namespace

bool Vanemast::get_home_eeprom(Location &loc) const
{
    if (g.command_total.get() == 0) {
        return false;
    }
    loc = Location(int32_t(wp_storage.read_uint32(HOME_LAT)), int32_t(wp_storage.read_uint32(HOME_LNG)),
                   int32_t(wp_storage.read_uint32(HOME_ALT)), Location::AltFrame::ABSOLUTE);
    return true;
}

bool Vanemast::set_home_eeprom(const Location &loc)
{
    wp_storage.write_byte(HOME_TAG, 0);
    wp_storage.write_uint32(HOME_ALT, uint32_t(loc.alt));
    wp_storage.write_uint32(HOME_LAT, uint32_t(loc.lat));
    wp_storage.write_uint32(HOME_LNG, uint32_t(loc.lng));
    g.command_total.set_and_save(1);
    return true;
}

bool Vanemast::set_home(const Location &loc)
{
    // The AHRS takes the new home even before it has an origin (the navigation filter has
    // none until it aids with GPS): its home is what the ground station reads back as item 0.
    Location origin;
    if (!ahrs.set_home(loc) && ahrs.get_origin(origin)) {
        return false;
    }
    set_home_eeprom(loc);
    own_location = loc;
    return true;
}

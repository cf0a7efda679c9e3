#pragma once

#include <stdint.h>

#include "core/param/ZV_Param.h"

/*
 * Three selectable sets of measurement sources for the navigation filter: where horizontal
 * position and velocity, vertical position and velocity, and yaw come from. One is active.
 */
class ZV_NavEKF_Source {
public:
    static constexpr uint8_t SOURCE_SET_MAX = 3;

    enum class SourceXY : uint8_t { NONE = 0, GPS = 3, BEACON = 4, OPTFLOW = 5, EXTNAV = 6, WHEEL_ENCODER = 7 };
    enum class SourceZ : uint8_t { NONE = 0, BARO = 1, RANGEFINDER = 2, GPS = 3, BEACON = 4, EXTNAV = 6 };
    enum class SourceYaw : uint8_t { NONE = 0, COMPASS = 1, GPS = 2, GPS_COMPASS_FALLBACK = 3, EXTNAV = 6, GSF = 8 };
    enum class SourceOptions : uint16_t { FUSE_ALL_VELOCITIES = (1U << 0) };

    ZV_NavEKF_Source();
    ZV_NavEKF_Source(const ZV_NavEKF_Source &) = delete;
    ZV_NavEKF_Source &operator=(const ZV_NavEKF_Source &) = delete;

    static const ZV_Param::GroupInfo var_info[];

    // Whether a compass can serve yaw right now; the filter installs the data-access layer's
    // answer. Without one, a compass yaw source is taken at its word.
    typedef bool (*CompassUsableFn)();
    void set_compass_usable(CompassUsableFn fn) { _compass_usable = fn; }
    // The event log of a set change; null for none.
    typedef void (*EventFn)(uint8_t event_id);
    void set_event_writer(EventFn fn) { _write_event = fn; }

    void setPosVelYawSourceSet(uint8_t source_set_idx);
    uint8_t getActiveSourceSet() const { return _active_source_set; }

    SourceXY getPosXYSource() const { return SourceXY(_source_set[_active_source_set].posxy.get()); }
    SourceXY getVelXYSource() const { return SourceXY(_source_set[_active_source_set].velxy.get()); }
    SourceZ getPosZSource() const { return SourceZ(_source_set[_active_source_set].posz.get()); }
    SourceZ getVelZSource() const { return SourceZ(_source_set[_active_source_set].velz.get()); }
    SourceYaw getYawSource() const;

    bool useVelXYSource(SourceXY source) const;
    bool useVelZSource(SourceZ source) const;
    bool haveVelZSource() const;
    bool usingGPS() const;
    bool gps_yaw_enabled() const;

    bool configured();
    void mark_configured();

    // Which of the inactive sets' sources should be aligned to the present estimate.
    void align_inactive_sources(bool &align_posxy, bool &align_posz) const;

    // Set-up access for the filter's parameter conversion.
    ZV_Int8 &posxy(uint8_t set) { return _source_set[set].posxy; }
    ZV_Int8 &velxy(uint8_t set) { return _source_set[set].velxy; }
    ZV_Int8 &posz(uint8_t set) { return _source_set[set].posz; }
    ZV_Int8 &velz(uint8_t set) { return _source_set[set].velz; }
    ZV_Int8 &yaw(uint8_t set) { return _source_set[set].yaw; }
    ZV_Int16 &options() { return _options; }

private:
    struct SourceSet {
        ZV_Int8 posxy;
        ZV_Int8 velxy;
        ZV_Int8 posz;
        ZV_Int8 velz;
        ZV_Int8 yaw;
    };

    bool fuse_all_velocities() const { return (_options.get() & int16_t(SourceOptions::FUSE_ALL_VELOCITIES)) != 0; }
    bool any_set_uses_posxy(SourceXY source) const;
    bool any_set_uses_posz(SourceZ source) const;

    SourceSet _source_set[SOURCE_SET_MAX];
    ZV_Int16 _options;

    uint8_t _active_source_set = 0;
    bool _configured = false;
    CompassUsableFn _compass_usable = nullptr;
    EventFn _write_event = nullptr;
};

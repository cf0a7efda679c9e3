#pragma once

#include <stdint.h>
#include <type_traits>

#include "core/math/vector2.h"
#include "core/math/vector3.h"

// A geographic position: latitude and longitude in 1e-7 degree, altitude in centimetres in
// one of four frames. Distances, bearings and offsets are flat-earth.
class Location {
public:
    enum class AltFrame : uint8_t {
        ABSOLUTE = 0,
        ABOVE_HOME = 1,
        ABOVE_ORIGIN = 2,
        ABOVE_TERRAIN = 3,
    };

    // Where the home position, the navigation origin and terrain heights come from (the AHRS
    // and the terrain service). Without a source every conversion that needs one fails.
    class ReferenceSource {
    public:
        virtual bool get_home(Location &home) const = 0;
        virtual bool get_origin(Location &origin) const = 0;
        // Terrain height above mean sea level at loc, metres.
        virtual bool get_terrain_height_amsl(const Location &loc, float &height_m) const = 0;

    protected:
        ~ReferenceSource() {}
    };
    static void set_reference_source(const ReferenceSource *source) { _reference = source; }
    static const ReferenceSource *get_reference_source() { return _reference; }

    // Bit 0: relative to home; bit 1: loiter counter-clockwise; bit 2: above terrain (always
    // with bit 0); bit 3: relative to the navigation origin; bit 4: loiter cross-track.
    uint32_t relative_alt : 1;
    uint32_t loiter_ccw : 1;
    uint32_t terrain_alt : 1;
    uint32_t origin_alt : 1;
    uint32_t loiter_xtrack : 1;
    uint32_t _spare_flags : 27;
    int32_t alt;
    int32_t lat;
    int32_t lng;

    Location() { zero(); }
    Location(int32_t latitude, int32_t longitude, int32_t alt_in_cm, AltFrame frame);

    void zero();
    bool is_zero() const;

    void set_alt_cm(int32_t alt_cm, AltFrame frame);
    AltFrame get_alt_frame() const;
    // The altitude re-expressed in another frame; false when a reference it needs is missing.
    bool get_alt_cm(AltFrame desired_frame, int32_t &ret_alt_cm) const;
    // false, and the location unchanged, when get_alt_cm fails.
    bool change_alt_frame(AltFrame desired_frame);

    bool check_latlng() const;

    // Horizontal distance to other, metres.
    float get_distance(const Location &other) const;
    // (north, east) to other, metres.
    Vector2f get_distance_NE(const Location &other) const;
    // The same for the navigation filter.
    Vector2f get_distance_NE_ftype(const Location &other) const { return get_distance_NE(other); }
    // (north, east, down) to other, metres.
    Vector3f get_distance_NED(const Location &other) const;
    // Bearing to other in radians: 0 north, clockwise, [0, 2 pi).
    float get_bearing(const Location &other) const;

    // (north, east) from the navigation origin, centimetres.
    bool get_vector_xy_from_origin_NE(Vector2f &vec_ne) const;
    // As above, with z the altitude above the origin in centimetres.
    bool get_vector_from_origin_NEU(Vector3f &vec_neu) const;

    void offset(float ofs_north, float ofs_east);
    static void offset_latlng(int32_t &lat, int32_t &lng, float ofs_north, float ofs_east);

    // cos(latitude), never below 0.01.
    static float longitude_scale(int32_t lat);
    // lng1 - lng2 wrapped into -180..180 degrees.
    static int32_t diff_longitude(int32_t lng1, int32_t lng2);
    static int32_t wrap_longitude(int64_t lon);
    // Reflects a latitude that went past a pole.
    static int32_t limit_lattitude(int32_t lat);

private:
    static const ReferenceSource *_reference;
};

static_assert(sizeof(Location) == 16, "Location is 16 bytes");

// Metres per 1e-7 degree of latitude, and its inverse.
static constexpr float LOCATION_SCALING_FACTOR = 0.0111318845f;
static constexpr float LOCATION_SCALING_FACTOR_INV = 89.83205f;

bool check_lat(float lat);
bool check_lng(float lng);
bool check_lat(int32_t lat);
bool check_lng(int32_t lng);
bool check_latlng(int32_t lat, int32_t lng);
// Other integer widths go to the 1e-7 degree forms (an int is not an int32_t everywhere).
template <typename T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, int32_t>::value, int>::type = 0>
static inline bool check_lat(T lat) { return check_lat(int32_t(lat)); }
template <typename T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, int32_t>::value, int>::type = 0>
static inline bool check_lng(T lng) { return check_lng(int32_t(lng)); }

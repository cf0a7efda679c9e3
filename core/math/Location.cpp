/*
 * Converts, compares and moves positions held in 1e-7 degrees with an altitude in centimetres.
 * Distances treat the earth as locally flat: coordinate differences are scaled to lengths, with
 * longitude shrunk by the cosine of the middle latitude. Altitudes change frame by way of mean sea
 * level, with home, origin and terrain heights asked from the shared _reference, so a conversion
 * fails when a height it needs is not available.
 */
#include "core/math/Location.h"

#include <string.h>

#include "core/math/scalar.h"

// Shared by all locations and null until it is set, so test it before use.
const Location::ReferenceSource *Location::_reference = nullptr;

namespace {

constexpr int32_t LAT_LIMIT = 900000000;
constexpr int32_t LNG_LIMIT = 1800000000;
// A full turn does not fit int32_t, hence the 64-bit type.
constexpr int64_t LNG_TURN = 3600000000LL;
// 1e-7 degree to radians.
constexpr float LATLNG_TO_RAD = 1.7453292e-9f;
// Centimetres per 1e-7 degree.
constexpr float LOCATION_SCALING_FACTOR_CM = 1.1131885f;

// Mean of two latitudes without int32 overflow for out-of-range input.
int32_t mean_lat(int32_t a, int32_t b)
{
    return int32_t((int64_t(a) + int64_t(b)) / 2);
}

float lat_diff(int32_t to, int32_t from)
{
    // Subtracting before the conversion keeps small differences: near 9e8 a float moves in steps
    // of 64, about 0.7 m.
    return float(int64_t(to) - int64_t(from));
}

float longitude_scale_of(float lat)
{
    const float scale = cosf(lat * LATLNG_TO_RAD);
    // The floor, reached at about 89.4 degrees, keeps divisions by the scale bounded near the
    // poles.
    return scale < 0.01f ? 0.01f : scale;
}

} // namespace

Location::Location(int32_t latitude, int32_t longitude, int32_t alt_in_cm, AltFrame frame)
{
    zero();
    lat = latitude;
    lng = longitude;
    set_alt_cm(alt_in_cm, frame);
}

void Location::zero()
{
    // Clears padding too, because is_zero() compares raw bytes. The class must stay free of
    // virtual functions and non-trivial members for this.
    memset(this, 0, sizeof(*this));
}

bool Location::is_zero() const
{
    static const uint8_t zeros[sizeof(Location)] = {};
    return memcmp(this, zeros, sizeof(*this)) == 0;
}

void Location::set_alt_cm(int32_t alt_cm, AltFrame frame)
{
    alt = alt_cm;
    relative_alt = 0;
    terrain_alt = 0;
    origin_alt = 0;
    switch (frame) {
    case AltFrame::ABSOLUTE:
        break;
    case AltFrame::ABOVE_HOME:
        relative_alt = 1;
        break;
    case AltFrame::ABOVE_ORIGIN:
        origin_alt = 1;
        break;
    case AltFrame::ABOVE_TERRAIN:
        // Terrain sets both bits, so get_alt_frame() has to test terrain_alt before relative_alt.
        relative_alt = 1;
        terrain_alt = 1;
        break;
    }
}

Location::AltFrame Location::get_alt_frame() const
{
    if (terrain_alt) {
        return AltFrame::ABOVE_TERRAIN;
    }
    if (origin_alt) {
        return AltFrame::ABOVE_ORIGIN;
    }
    if (relative_alt) {
        return AltFrame::ABOVE_HOME;
    }
    return AltFrame::ABSOLUTE;
}

bool Location::get_alt_cm(AltFrame desired_frame, int32_t &ret_alt_cm) const
{
    const AltFrame frame = get_alt_frame();
    // An unchanged frame needs no reference and works while _reference is null.
    if (desired_frame == frame) {
        ret_alt_cm = alt;
        return true;
    }

    const ReferenceSource *ref = _reference;
    int64_t terrain_cm = 0;
    if (frame == AltFrame::ABOVE_TERRAIN || desired_frame == AltFrame::ABOVE_TERRAIN) {
        float terrain_m;
        if (ref == nullptr || !ref->get_terrain_height_amsl(*this, terrain_m) || !isfinite(terrain_m)) {
            return false;
        }
        terrain_cm = int64_t(constrain_float(terrain_m * 100.0f, INT32_MIN, INT32_MAX));
    }

    // The altitude of the frame's reference above mean sea level.
    auto reference_cm = [&](AltFrame f, int64_t &out) -> bool {
        Location loc;
        switch (f) {
        case AltFrame::ABSOLUTE:
            out = 0;
            return true;
        case AltFrame::ABOVE_HOME:
            if (ref == nullptr || !ref->get_home(loc)) {
                return false;
            }
            // Used as it stands, so home, like the origin below, must be held in the ABSOLUTE
            // frame.
            out = loc.alt;
            return true;
        case AltFrame::ABOVE_ORIGIN:
            if (ref == nullptr || !ref->get_origin(loc)) {
                return false;
            }
            out = loc.alt;
            return true;
        case AltFrame::ABOVE_TERRAIN:
            out = terrain_cm;
            return true;
        }
        return false;
    };

    int64_t from_ref, to_ref;
    // 2000 above a home at 50000, wanted above an origin at 48000, becomes 2000 + 50000 - 48000 =
    // 4000.
    if (!reference_cm(frame, from_ref) || !reference_cm(desired_frame, to_ref)) {
        return false;
    }
    // Sums are 64-bit: a peer's altitude may be anything.
    const int64_t result = int64_t(alt) + from_ref - to_ref;
    if (result < INT32_MIN || result > INT32_MAX) {
        return false;
    }
    ret_alt_cm = int32_t(result);
    return true;
}

bool Location::change_alt_frame(AltFrame desired_frame)
{
    int32_t new_alt_cm;
    // On failure the altitude and its frame both stay as they were.
    if (!get_alt_cm(desired_frame, new_alt_cm)) {
        return false;
    }
    set_alt_cm(new_alt_cm, desired_frame);
    return true;
}

bool Location::check_latlng() const
{
    return ::check_latlng(lat, lng);
}

float Location::get_distance(const Location &other) const
{
    const Vector2f ne = get_distance_NE(other);
    return ne.length();
}

Vector2f Location::get_distance_NE(const Location &other) const
{
    const float s = longitude_scale(mean_lat(lat, other.lat));
    return Vector2f(lat_diff(other.lat, lat) * LOCATION_SCALING_FACTOR,
                    float(diff_longitude(other.lng, lng)) * LOCATION_SCALING_FACTOR * s);
}

Vector3f Location::get_distance_NED(const Location &other) const
{
    const Vector2f ne = get_distance_NE(other);
    // Down is positive: from 1000 cm to 3000 cm gives -20 m. The altitudes are subtracted
    // unconverted, so both must share a frame.
    return Vector3f(ne.x, ne.y, float(int64_t(alt) - int64_t(other.alt)) * 0.01f);
}

float Location::get_bearing(const Location &other) const
{
    const float s = longitude_scale(mean_lat(lat, other.lat));
    const float off_x = float(diff_longitude(other.lng, lng));
    const float off_y = truncf(lat_diff(other.lat, lat) / s);
    // The atan2f angle runs clockwise from east, and the added quarter turn moves zero to north.
    // Due west gives -pi/2, which the next step turns into 3pi/2. Equal positions give pi/2.
    float bearing = ZV_PI_2 + atan2f(-off_y, off_x);
    if (bearing < 0.0f) {
        bearing += ZV_2PI;
    }
    return bearing;
}

bool Location::get_vector_xy_from_origin_NE(Vector2f &vec_ne) const
{
    Location origin;
    if (_reference == nullptr || !_reference->get_origin(origin)) {
        return false;
    }
    vec_ne.x = lat_diff(lat, origin.lat) * LOCATION_SCALING_FACTOR_CM;
    vec_ne.y = float(diff_longitude(lng, origin.lng)) * LOCATION_SCALING_FACTOR_CM *
               longitude_scale(mean_lat(lat, origin.lat));
    return true;
}

bool Location::get_vector_from_origin_NEU(Vector3f &vec_neu) const
{
    int32_t alt_above_origin_cm;
    // vec_neu is written only after both the altitude and the horizontal part have succeeded.
    if (!get_alt_cm(AltFrame::ABOVE_ORIGIN, alt_above_origin_cm)) {
        return false;
    }
    Vector2f ne;
    if (!get_vector_xy_from_origin_NE(ne)) {
        return false;
    }
    vec_neu = Vector3f(ne.x, ne.y, float(alt_above_origin_cm));
    return true;
}

void Location::offset(float ofs_north, float ofs_east)
{
    offset_latlng(lat, lng, ofs_north, ofs_east);
}

void Location::offset_latlng(int32_t &lat, int32_t &lng, float ofs_north, float ofs_east)
{
    // Half a meridian at most, so that one reflection over a pole brings a valid latitude back
    // into range.
    const int64_t dlat = int64_t(constrain_float(ofs_north * LOCATION_SCALING_FACTOR_INV, -2 * LAT_LIMIT, 2 * LAT_LIMIT));
    // The longitude scale is taken halfway along the northward move; the clamp keeps an
    // out-of-range start within int32_t.
    const int64_t mid = constrain_int64(int64_t(lat) + dlat / 2, INT32_MIN, INT32_MAX);
    const float s = longitude_scale(int32_t(mid));

    int64_t new_lat = int64_t(lat) + dlat;
    int64_t lng_shift = 0;
    // 0.2 degrees north from 89.9 gives 90.1, which reflects to 180 - 90.1 = 89.9 on the other
    // side of the pole.
    if (new_lat > LAT_LIMIT) {
        new_lat = 2 * int64_t(LAT_LIMIT) - new_lat;
        lng_shift = LNG_LIMIT;
    } else if (new_lat < -LAT_LIMIT) {
        new_lat = -2 * int64_t(LAT_LIMIT) - new_lat;
        lng_shift = LNG_LIMIT;
    }
    lat = int32_t(constrain_int64(new_lat, -LAT_LIMIT, LAT_LIMIT));

    // Crossing a pole puts the point on the opposite meridian.
    const float dlng_f = constrain_float(ofs_east * LOCATION_SCALING_FACTOR_INV / s, -4e18f, 4e18f);
    // dlng_f stays within 4e18, well below the int64_t limit of about 9.2e18, so the additions
    // cannot overflow.
    const int64_t dlng = int64_t(dlng_f) + lng_shift;
    // The remainder comes first because wrap_longitude() corrects by one turn only: 190 degrees
    // becomes -170.
    lng = wrap_longitude((int64_t(lng) + dlng) % LNG_TURN);
}

float Location::longitude_scale(int32_t lat)
{
    return longitude_scale_of(float(lat));
}

int32_t Location::diff_longitude(int32_t lng1, int32_t lng2)
{
    if ((lng1 & 0x80000000) == (lng2 & 0x80000000)) {
        // Same sign: the difference cannot overflow.
        return lng1 - lng2;
    }
    int64_t dlng = int64_t(lng1) - int64_t(lng2);
    // 179 minus -179 degrees is 358; taking off a turn leaves -2, the short way across the date
    // line.
    if (dlng > LNG_LIMIT) {
        dlng -= LNG_TURN;
    } else if (dlng < -LNG_LIMIT) {
        dlng += LNG_TURN;
    }
    return int32_t(dlng);
}

int32_t Location::wrap_longitude(int64_t lon)
{
    if (lon > LNG_LIMIT) {
        lon -= LNG_TURN;
    } else if (lon < -LNG_LIMIT) {
        lon += LNG_TURN;
    }
    return int32_t(lon);
}

// Reflects over the pole, 91 degrees to 89; moving the longitude by half a turn is left to the
// caller.
int32_t Location::limit_lattitude(int32_t lat)
{
    if (lat > LAT_LIMIT) {
        return int32_t(int64_t(2) * LAT_LIMIT - lat);
    }
    if (lat < -LAT_LIMIT) {
        return int32_t(int64_t(-2) * LAT_LIMIT - lat);
    }
    return lat;
}

bool check_lat(float lat)
{
    // NaN fails this comparison and is rejected.
    return fabsf(lat) <= 90.0f;
}

bool check_lng(float lng)
{
    return fabsf(lng) <= 180.0f;
}

bool check_lat(int32_t lat)
{
    // This overload takes 1e-7 degrees, the float one degrees, so the argument's type decides the
    // unit. Converting first avoids the overflow of negating INT32_MIN.
    return fabsf(float(lat)) <= float(LAT_LIMIT);
}

bool check_lng(int32_t lng)
{
    return fabsf(float(lng)) <= float(LNG_LIMIT);
}

bool check_latlng(int32_t lat, int32_t lng)
{
    return check_lat(lat) && check_lng(lng);
}

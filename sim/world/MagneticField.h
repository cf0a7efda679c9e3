/*
 * The Earth's magnetic field of the world: a tilted dipole for its shape everywhere, pulled
 * onto a small table of our own reference values (declination, inclination, intensity) at a
 * few places, so that near one of them the field is close to the real one. Kept apart from
 * the firmware on purpose: a fault in the firmware's declination shows up as a pointing error.
 */
#pragma once

#include "sim/world/Earth.h"

namespace zavik {
namespace world {

struct FieldElements {
    double declination_deg = 0;  // east of true north positive
    double inclination_deg = 0;  // downward positive
    double intensity_mgauss = 0;
};

// The field's elements at a place.
FieldElements magnetic_elements(double lat_deg, double lon_deg);
// The dipole alone, without the table (what the table's corrections start from).
FieldElements dipole_elements(double lat_deg, double lon_deg);
// The field as a north-east-down vector, milligauss.
Vec3 field_ned(const FieldElements &e);

} // namespace world
} // namespace zavik

#pragma once

#include <stdint.h>

#include "core/math/vector3.h"

// Divides the sphere into 80 sections: the 20 faces of a regular icosahedron, each split into
// four by its edge midpoints. Used to tell how well calibration samples cover all directions.
class ZV_GeodesicGrid {
public:
    static constexpr uint8_t NUM_SECTIONS = 80;

    // 4 x face + subtriangle (0..79), or -1 when v lies on a boundary (with inclusive unset),
    // or is the zero vector. With inclusive set, boundary points go to one of the neighbours.
    static int section(const Vector3f &v, bool inclusive = false);

private:
    static int _triangle_index(const Vector3f &v, bool inclusive);
    static int _subtriangle_index(unsigned int triangle_index, const Vector3f &v, bool inclusive);
    static int _from_neighbor_umbrella(int umbrella, const Vector3f &v, const Vector3f &u, bool inclusive);
};

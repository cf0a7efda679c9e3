/*
 * Maps a direction to one of 80 sections of an icosahedron by changing basis rather than by trying
 * each face. The coordinates of v against a face's three corners are all positive when v points
 * through that face. section() first asks _triangle_index(), which tests face 0 and its opposite,
 * face 10, and otherwise uses the signs to pick a ring of five faces for _from_neighbor_umbrella()
 * to search. _subtriangle_index() then applies a similar sign test with the edge midpoints. A -1
 * from either step ends the look-up.
 */
#include "core/math/ZV_GeodesicGrid.h"

#include <float.h>
#include <math.h>

namespace {

// The inverses are built by the compiler from the vertices, so they stay exact to them.
struct M3 {
    float m[3][3];
};

struct V3 {
    float x, y, z;
};

constexpr float PHI = 1.618034f;

// Faces 0..9; faces 10..19 are their negations.
constexpr V3 face_vertices[10][3] = {
    {{-PHI, 1, 0}, {-1, 0, -PHI}, {-PHI, -1, 0}},
    {{-1, 0, -PHI}, {-PHI, -1, 0}, {0, -PHI, -1}},
    {{-PHI, -1, 0}, {0, -PHI, -1}, {0, -PHI, 1}},
    {{-1, 0, -PHI}, {0, -PHI, -1}, {1, 0, -PHI}},
    {{0, -PHI, -1}, {0, -PHI, 1}, {PHI, -1, 0}},
    {{0, -PHI, -1}, {1, 0, -PHI}, {PHI, -1, 0}},
    {{PHI, -1, 0}, {1, 0, -PHI}, {PHI, 1, 0}},
    {{1, 0, -PHI}, {PHI, 1, 0}, {0, PHI, -1}},
    {{1, 0, -PHI}, {0, PHI, -1}, {-1, 0, -PHI}},
    {{0, PHI, -1}, {-PHI, 1, 0}, {-1, 0, -PHI}},
};

constexpr V3 midpoint(const V3 &a, const V3 &b)
{
    return V3{0.5f * (a.x + b.x), 0.5f * (a.y + b.y), 0.5f * (a.z + b.z)};
}

// Inverse of the matrix whose columns are p, q and r.
constexpr M3 inverse_of_columns(const V3 &p, const V3 &q, const V3 &r)
{
    // Adjugate divided by determinant. The three corners of a face are linearly independent, so
    // det is not zero.
    const float a = p.x, b = q.x, c = r.x;
    const float d = p.y, e = q.y, f = r.y;
    const float g = p.z, h = q.z, i = r.z;
    const float det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    return M3{{{(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det},
               {(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det},
               {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}}};
}

struct Inverses {
    M3 face[10];
    M3 mid[10];
};

constexpr Inverses make_inverses()
{
    // The braces matter: before C++20 a constexpr function may not leave a local uninitialised.
    Inverses inv{};
    for (int f = 0; f < 10; f++) {
        const V3 &p = face_vertices[f][0];
        const V3 &q = face_vertices[f][1];
        const V3 &r = face_vertices[f][2];
        inv.face[f] = inverse_of_columns(p, q, r);
        inv.mid[f] = inverse_of_columns(midpoint(p, q), midpoint(q, r), midpoint(r, p));
    }
    return inv;
}

constexpr Inverses inverses = make_inverses();

Vector3f mul(const M3 &m, const Vector3f &v)
{
    return Vector3f(m.m[0][0] * v.x + m.m[0][1] * v.y + m.m[0][2] * v.z,
                    m.m[1][0] * v.x + m.m[1][1] * v.y + m.m[1][2] * v.z,
                    m.m[2][0] * v.x + m.m[2][1] * v.y + m.m[2][2] * v.z);
}

// Coordinates of v in the basis of face f's vertices.
Vector3f face_coords(int f, const Vector3f &v)
{
    // Negating all three corners negates the inverse too, so faces 10 to 19 reuse the first ten
    // matrices with the sign flipped.
    return f < 10 ? mul(inverses.face[f], v) : -mul(inverses.face[f - 10], v);
}

// Coordinates of v in the basis of face f's edge midpoints.
Vector3f mid_coords(int f, const Vector3f &v)
{
    return f < 10 ? mul(inverses.mid[f], v) : -mul(inverses.mid[f - 10], v);
}

// The tolerance is absolute and v is never normalised, so the boundary band gets wider in angle as
// v gets shorter.
bool is_z(float x) { return fabsf(x) < FLT_EPSILON; }
bool is_neg(float x) { return !is_z(x) && x < 0.0f; }
int sign_of(float x) { return is_z(x) ? 0 : (x > 0.0f ? 1 : -1); }

float component(const Vector3f &v, int i) { return i == 0 ? v.x : (i == 1 ? v.y : v.z); }

// Faces around each umbrella (a vertex of face 0 or 10) and the coordinate that decides
// between neighbours.
constexpr int umbrella_faces[3][5] = {
    {9, 8, 7, 12, 14},
    {1, 2, 4, 5, 3},
    {16, 15, 13, 18, 17},
};
// Column 0 is tested on the face in column 0 of umbrella_faces, columns 1 and 2 on the face in
// column 1, and columns 3 and 4 on the face in column 4. A negative coordinate means that v lies
// across the edge opposite that corner. Row 0 tests coordinate 2 of face 8, which leads to face 7,
// then coordinate 0, which leads to face 9.
constexpr int umbrella_components[3][5] = {
    {1, 2, 0, 0, 2},
    {0, 0, 2, 2, 0},
    {2, 2, 0, 2, 1},
};

// Umbrellas 3 to 5 are the opposites of 0 to 2, and opposite faces are 10 apart: umbrella 3 with k
// = 3 gives (12 + 10) % 20 = 2.
int umbrella_face(int umbrella, int k)
{
    const int f = umbrella_faces[umbrella % 3][k];
    return umbrella < 3 ? f : (f + 10) % 20;
}

} // namespace

int ZV_GeodesicGrid::section(const Vector3f &v, bool inclusive)
{
    const int face = _triangle_index(v, inclusive);
    if (face < 0) {
        return -1;
    }
    const int sub = _subtriangle_index(unsigned(face), v, inclusive);
    if (sub < 0) {
        return -1;
    }
    // Face 7 with subtriangle 2 gives 30; the largest value is 4 * 19 + 3 = 79.
    return 4 * face + sub;
}

int ZV_GeodesicGrid::_triangle_index(const Vector3f &v, bool inclusive)
{
    // For v = (-1, 0, 0) this is about (0.309, 0, 0.309): no negatives and one zero, so v lies on
    // an edge of face 0 and the result is 0 with inclusive set, otherwise -1.
    Vector3f u = face_coords(0, v);
    const int sx = sign_of(u.x), sy = sign_of(u.y), sz = sign_of(u.z);
    const int positives = (sx > 0) + (sy > 0) + (sz > 0);
    const int negatives = (sx < 0) + (sy < 0) + (sz < 0);
    const int zeros = 3 - positives - negatives;

    if (positives == 3) {
        return 0;
    }
    if (negatives == 3) {
        return 10;
    }
    if (zeros == 3) {
        return -1;
    }
    if (negatives == 0) {
        return inclusive ? 0 : -1;
    }
    if (positives == 0) {
        return inclusive ? 10 : -1;
    }

    int umbrella;
    // Both signs occur from here on. With a sum of zero or more, the single negative coordinate
    // names the edge of face 0 that v lies beyond: x gives umbrella 1, y gives 2, z gives 0. With
    // a negative sum the single positive coordinate does the same for face 10, and u is negated so
    // that both cases continue alike.
    if (sx + sy + sz >= 0) {
        if (sx < 0) {
            umbrella = 1;
        } else if (sy == 0) {
            umbrella = 0;
        } else if (sy < 0) {
            umbrella = 2;
        } else {
            umbrella = 0;
        }
    } else {
        if (sx > 0) {
            umbrella = 4;
        } else if (sy == 0) {
            umbrella = 3;
        } else if (sy > 0) {
            umbrella = 5;
        } else {
            umbrella = 3;
        }
        u = -u;
    }

    // Rotates the coordinates so that x and y belong to the two corners of the crossed edge and z
    // to the remaining corner, with its sign turned. One set of comparisons then serves all
    // umbrellas.
    switch (umbrella % 3) {
    case 0:
        u.z = -u.z;
        break;
    case 1:
        u = Vector3f(u.y, u.z, -u.x);
        break;
    default:
        u = Vector3f(u.z, u.x, -u.y);
        break;
    }
    return _from_neighbor_umbrella(umbrella, v, u, inclusive);
}

int ZV_GeodesicGrid::_from_neighbor_umbrella(int umbrella, const Vector3f &v, const Vector3f &u, bool inclusive)
{
    const int *comp = umbrella_components[umbrella % 3];
    const float ux = is_z(u.x) ? 0.0f : u.x;
    const float uy = is_z(u.y) ? 0.0f : u.y;

    // Equal shares put v on the plane that halves the ring. It is either inside the first face or,
    // past the shared corner, on the border between the faces at positions 2 and 3.
    if (is_z(ux - uy)) {
        const int f = umbrella_face(umbrella, 0);
        const float t = component(face_coords(f, v), comp[0]);
        if (is_z(t)) {
            return inclusive ? f : -1;
        }
        if (t > 0.0f) {
            return f;
        }
        if (!inclusive) {
            return -1;
        }
        return u.x < u.y ? umbrella_face(umbrella, 3) : umbrella_face(umbrella, 2);
    }

    // The larger share tells which side of the ring v is on. Position 1 is tested first, since its
    // two neighbours there, 2 and 0, are one edge away.
    if (uy > ux) {
        const int f = umbrella_face(umbrella, 1);
        const Vector3f w = face_coords(f, v);
        const float t1 = component(w, comp[1]);
        const float t2 = component(w, comp[2]);
        if (is_z(t1)) {
            if (!inclusive) {
                return -1;
            }
            // t1 is within the tolerance but may still carry a sign, which settles the side; an
            // exact zero stays with position 1.
            return t1 < 0.0f ? umbrella_face(umbrella, 2) : umbrella_face(umbrella, 1);
        }
        if (t1 < 0.0f) {
            return umbrella_face(umbrella, 2);
        }
        if (is_z(t2)) {
            if (!inclusive) {
                return -1;
            }
            return t2 > 0.0f ? umbrella_face(umbrella, 1) : umbrella_face(umbrella, 0);
        }
        if (t2 < 0.0f) {
            return umbrella_face(umbrella, 0);
        }
        return f;
    }

    // The mirror case: position 4 is tested, with 0 and 3 as its neighbours.
    const int f = umbrella_face(umbrella, 4);
    const Vector3f w = face_coords(f, v);
    const float t1 = component(w, comp[3]);
    const float t2 = component(w, comp[4]);
    if (is_z(t1)) {
        if (!inclusive) {
            return -1;
        }
        return t1 >= 0.0f ? umbrella_face(umbrella, 4) : umbrella_face(umbrella, 0);
    }
    if (t1 < 0.0f) {
        return umbrella_face(umbrella, 0);
    }
    if (is_z(t2)) {
        if (!inclusive) {
            return -1;
        }
        return t2 > 0.0f ? umbrella_face(umbrella, 4) : umbrella_face(umbrella, 3);
    }
    if (t2 < 0.0f) {
        return umbrella_face(umbrella, 3);
    }
    return f;
}

int ZV_GeodesicGrid::_subtriangle_index(unsigned int triangle_index, const Vector3f &v, bool inclusive)
{
    // In this basis the corners of a face are (1, -1, 1), (1, 1, -1) and (-1, 1, 1), which give
    // subtriangles 1, 2 and 3. Inside the face at most one coordinate is negative, so the order of
    // the checks does not matter; none negative means the middle triangle, 0.
    const Vector3f w = mid_coords(int(triangle_index), v);
    const bool zx = is_z(w.x), zy = is_z(w.y), zz = is_z(w.z);
    if (!inclusive && (zx || zy || zz)) {
        return -1;
    }
    if (is_neg(w.x)) {
        return 3;
    }
    if (is_neg(w.y)) {
        return 1;
    }
    if (is_neg(w.z)) {
        return 2;
    }
    return 0;
}

/*
 * Checks the lookup that maps a direction to one of 80 sections of an icosahedron against a slow
 * search written independently. The search tests the direction against 20 faces and then the four
 * smaller triangles of the face it finds, and gives up near a boundary. Random directions compare
 * the two methods, while points exactly on boundaries are tested apart, because there the answer
 * depends on the inclusive flag.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/math/ZV_GeodesicGrid.h"
#include "core/math/matrix3.h"

namespace {

// The golden ratio. Vertices built from 0, 1 and PHI are not unit vectors, which does no harm
// since only directions matter.
constexpr float PHI = 1.618034f;

// The icosahedron's faces 0..9, as in the grid's definition; 10..19 are their negations.
const Vector3f faces[10][3] = {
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

// With p, q and r as columns, the inverse gives weights for which v = w.x * p + w.y * q + w.z * r.
// All weights are positive exactly when v points through the triangle's interior.
Vector3f coords(const Vector3f &p, const Vector3f &q, const Vector3f &r, const Vector3f &v)
{
    Matrix3f m(p.x, q.x, r.x, p.y, q.y, r.y, p.z, q.z, r.z);
    Matrix3f inv;
    EXPECT_TRUE(m.inverse(inv));
    return inv * v;
}

// Coordinates this close to zero are a boundary for the grid as well.
constexpr float MARGIN = 1e-5f;

bool inside(const Vector3f &w)
{
    return w.x > MARGIN && w.y > MARGIN && w.z > MARGIN;
}

// Exhaustive search: the face whose vertex coordinates are all positive, and the
// subtriangle by the same test on the midpoint triangles; -1 near any boundary.
int brute_force_section(const Vector3f &v)
{
    for (int f = 0; f < 20; f++) {
        const float s = f < 10 ? 1.0f : -1.0f;
        const Vector3f a = faces[f % 10][0] * s, b = faces[f % 10][1] * s, c = faces[f % 10][2] * s;
        const Vector3f w = coords(a, b, c, v);
        if (!inside(w)) {
            continue;
        }
        // The midpoints are not pushed out to the sphere: scaling a vertex by a positive factor
        // changes the size of a weight but not its sign.
        const Vector3f m1 = (a + b) * 0.5f, m2 = (b + c) * 0.5f, m3 = (c + a) * 0.5f;
        // The order here is the section numbering: the middle triangle is 0, then come the corners
        // at a, b and c.
        const Vector3f sub[4][3] = {{m1, m2, m3}, {a, m1, m3}, {b, m2, m1}, {c, m3, m2}};
        for (int t = 0; t < 4; t++) {
            const Vector3f u = coords(sub[t][0], sub[t][1], sub[t][2], v);
            if (inside(u)) {
                // For (1, 2, 3) the weights on face 13 are about 1.05, 1.24 and 0.05. The second
                // exceeds the sum of the others, so the point lies in the corner at b, triangle 2,
                // giving 4 * 13 + 2 = 54.
                return 4 * f + t;
            }
        }
    }
    return -1;
}

} // namespace

TEST(GeodesicGrid, DocumentedPoints)
{
    struct Case {
        Vector3f v;
        bool inclusive;
        int expected;
    };
    // (0, 0, -1) is the midpoint of the edge between (-1, 0, -PHI) and (1, 0, -PHI), so it gets a
    // section only when inclusive. The zero vector has no direction and gets none either way.
    const Case cases[] = {
        {{0, 0, -1}, true, 12},
        {{0, 0, -1}, false, -1},
        {{1, 2, 3}, false, 54},
        {{0.3f, -0.2f, 0.9f}, false, 75},
        {{0, 0, 0}, false, -1},
        {{0, 0, 0}, true, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ZV_GeodesicGrid::section(c.v, c.inclusive), c.expected)
            << c.v.x << "," << c.v.y << "," << c.v.z << " inclusive " << c.inclusive;
    }
}

TEST(GeodesicGrid, AgreesWithAnExhaustiveSearchAndCoversEverySection)
{
    std::mt19937 rng(42);
    std::normal_distribution<float> n(0, 1);
    std::set<int> seen;
    // Three independent normal components spread the directions evenly over the sphere, leaving
    // about 250 samples for each section.
    for (int i = 0; i < 20000; i++) {
        const Vector3f v(n(rng), n(rng), n(rng));
        const int expected = brute_force_section(v);
        if (expected < 0) {
            continue; // on a boundary to single precision
        }
        ASSERT_EQ(ZV_GeodesicGrid::section(v, false), expected) << v.x << "," << v.y << "," << v.z;
        // A longer vector keeps its section, and away from boundaries the inclusive flag makes no
        // difference.
        EXPECT_EQ(ZV_GeodesicGrid::section(v * 3.5f, true), expected);
        seen.insert(expected);
    }
    EXPECT_EQ(seen.size(), size_t(ZV_GeodesicGrid::NUM_SECTIONS));
}

TEST(GeodesicGrid, BoundaryPointsFindANeighbourOnlyWhenInclusive)
{
    // Vertices, edge midpoints and face-edge midpoints of the icosahedron.
    std::vector<Vector3f> boundary;
    for (int f = 0; f < 10; f++) {
        for (int k = 0; k < 3; k++) {
            const Vector3f &a = faces[f][k];
            const Vector3f &b = faces[f][(k + 1) % 3];
            boundary.push_back(a);
            boundary.push_back((a + b) * 0.5f);
            // The negated midpoint lies on the opposite faces, 10 to 19.
            boundary.push_back(-((a + b) * 0.5f));
        }
    }
    for (const Vector3f &v : boundary) {
        EXPECT_EQ(ZV_GeodesicGrid::section(v, false), -1) << v.x << "," << v.y << "," << v.z;
        // Several sections meet at such a point and the test does not prescribe which is returned,
        // only that it is a valid one.
        const int s = ZV_GeodesicGrid::section(v, true);
        EXPECT_GE(s, 0) << v.x << "," << v.y << "," << v.z;
        EXPECT_LT(s, 80);
    }
}

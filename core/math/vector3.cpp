/*
 * Turns a vector by a named fixed rotation, or back again. The forward direction uses a
 * hand-expanded formula per rotation, which avoids building a matrix and a full multiplication.
 * The inverse has no formulas of its own: it rotates the three unit axes forward and takes dot
 * products with them, so a change to a forward case carries over to the inverse. Both work in
 * place and report values that are not rotations through the internal error record.
 */
#include "core/math/vector3.h"

#include "core/frame/ZV_InternalError.h"

// sqrt(2)/2 in single precision.
static constexpr float HALF_SQRT_2 = 0.70710677f;

// Each case must compute all its outputs from the old components, so tmp or local copies hold
// whatever would be overwritten too early. The order of the assignments within a case is therefore
// part of the formula.
template <typename T>
void Vector3<T>::rotate(enum Rotation rotation)
{
    const float h = HALF_SQRT_2;
    T tmp;
    switch (rotation) {
    case ROTATION_NONE:
        return;
    case ROTATION_YAW_45:
        // x is stored last because y still needs the old one: (1, 0) gives tmp = 0.707 and y =
        // 0.707, hence (0.707, 0.707).
        tmp = h * (x - y); y = h * (x + y); x = tmp;
        return;
    case ROTATION_YAW_90:
        tmp = x; x = -y; y = tmp;
        return;
    case ROTATION_YAW_135:
        tmp = -h * (x + y); y = h * (x - y); x = tmp;
        return;
    case ROTATION_YAW_180:
        x = -x; y = -y;
        return;
    case ROTATION_YAW_225:
        tmp = h * (y - x); y = -h * (x + y); x = tmp;
        return;
    case ROTATION_YAW_270:
        tmp = x; x = y; y = -tmp;
        return;
    case ROTATION_YAW_315:
        tmp = h * (x + y); y = h * (y - x); x = tmp;
        return;
    case ROTATION_ROLL_180:
        y = -y; z = -z;
        return;
    case ROTATION_ROLL_180_YAW_45:
        tmp = h * (x + y); y = h * (x - y); x = tmp; z = -z;
        return;
    case ROTATION_ROLL_180_YAW_90:
    case ROTATION_PITCH_180_YAW_270:
        // Both names describe the same matrix. Roll 180 gives (x, -y, -z) and yaw 90 then (y, x,
        // -z); pitch 180 gives (-x, y, -z) and yaw 270 again (y, x, -z).
        tmp = x; x = y; y = tmp; z = -z;
        return;
    case ROTATION_ROLL_180_YAW_135:
        tmp = h * (y - x); y = h * (y + x); x = tmp; z = -z;
        return;
    case ROTATION_PITCH_180:
        x = -x; z = -z;
        return;
    case ROTATION_ROLL_180_YAW_225:
        tmp = -h * (x + y); y = h * (y - x); x = tmp; z = -z;
        return;
    case ROTATION_ROLL_180_YAW_270:
    case ROTATION_PITCH_180_YAW_90:
        tmp = x; x = -y; y = -tmp; z = -z;
        return;
    case ROTATION_ROLL_180_YAW_315:
        tmp = h * (x - y); y = -h * (x + y); x = tmp; z = -z;
        return;
    case ROTATION_ROLL_90:
        tmp = z; z = y; y = -tmp;
        return;
    case ROTATION_ROLL_90_YAW_45:
        // Roll 90 gives (x, -z, y), which yaw 45 then mixes in the plane. y goes before x since
        // both read the old x.
        tmp = z; z = y; y = h * (x - tmp); x = h * (x + tmp);
        return;
    case ROTATION_ROLL_90_YAW_90:
        tmp = z; z = y; y = x; x = tmp;
        return;
    case ROTATION_ROLL_90_YAW_135:
        tmp = z; z = y; y = h * (x + tmp); x = h * (tmp - x);
        return;
    case ROTATION_ROLL_270:
        tmp = z; z = -y; y = tmp;
        return;
    case ROTATION_ROLL_270_YAW_45:
        tmp = z; z = -y; y = h * (x + tmp); x = h * (x - tmp);
        return;
    case ROTATION_ROLL_270_YAW_90:
        tmp = z; z = -y; y = x; x = -tmp;
        return;
    case ROTATION_ROLL_270_YAW_135:
        tmp = z; z = -y; y = h * (x - tmp); x = -h * (x + tmp);
        return;
    case ROTATION_PITCH_90:
        tmp = z; z = -x; x = tmp;
        return;
    case ROTATION_PITCH_270:
        tmp = z; z = x; x = -tmp;
        return;
    case ROTATION_PITCH_90_YAW_270:
        tmp = z; z = -x; x = y; y = -tmp;
        return;
    case ROTATION_PITCH_90_YAW_180:
        tmp = z; z = -x; x = -tmp; y = -y;
        return;
    case ROTATION_PITCH_90_YAW_90:
        tmp = z; z = -x; x = -y; y = tmp;
        return;
    case ROTATION_ROLL_270_YAW_180:
        tmp = z; z = -y; y = -tmp; x = -x;
        return;
    case ROTATION_ROLL_90_YAW_180:
        tmp = z; z = y; y = tmp; x = -x;
        return;
    case ROTATION_PITCH_270_YAW_90:
        tmp = z; z = x; x = -y; y = -tmp;
        return;
    case ROTATION_PITCH_270_YAW_180:
        tmp = z; z = x; x = tmp; y = -y;
        return;
    case ROTATION_PITCH_270_YAW_270:
        tmp = z; z = x; x = y; y = tmp;
        return;
    case ROTATION_ROLL_270_YAW_270:
        tmp = z; z = -y; y = -x; x = tmp;
        return;
    case ROTATION_ROLL_90_YAW_270:
        tmp = z; z = y; y = -x; x = -tmp;
        return;
    case ROTATION_ROLL_90_PITCH_68_YAW_293: {
        // Every output depends on all three inputs, so one temporary is not enough.
        const T tx = x, ty = y, tz = z;
        x = 0.14303897f * tx + 0.3687765f * ty - 0.91844636f * tz;
        y = -0.3321328f * tx - 0.85628945f * ty - 0.3955455f * tz;
        z = -0.9323238f * tx + 0.36162457f * ty + 2.2143119e-17f * tz;
        return;
    }
    case ROTATION_PITCH_315:
        tmp = h * (x - z); z = h * (x + z); x = tmp;
        return;
    case ROTATION_ROLL_90_PITCH_315: {
        const T nx = h * (x - y), nz = h * (x + y);
        // y takes the old z, so it must be written before z receives nz.
        y = -z; x = nx; z = nz;
        return;
    }
    case ROTATION_PITCH_7: {
        const T tx = x;
        x = 0.99254614f * tx + 0.12186934f * z;
        z = -0.12186934f * tx + 0.99254614f * z;
        return;
    }
    case ROTATION_ROLL_45:
        tmp = h * (y - z); z = h * (y + z); y = tmp;
        return;
    case ROTATION_ROLL_315:
        tmp = h * (y + z); z = h * (z - y); y = tmp;
        return;
    case ROTATION_CUSTOM_1:
    case ROTATION_CUSTOM_2:
        // Custom rotations are delegated to the registered source; with none registered the vector
        // stays as it is and no error is recorded.
        if (ZV_CustomRotationSource::get() != nullptr) {
            ZV_CustomRotationSource::get()->rotate(rotation, *this);
        }
        return;
    case ROTATION_FIXED_MAX:
        // Leaves the switch to reach the error below, as does a value that matches no case. The
        // real rotations return from their own case.
        break;
    }
    INTERNAL_ERROR(ZV_InternalError::error_t::bad_rotation);
}

// The inverse of a rotation matrix is its transpose, so each output is the dot product of the
// vector with one column. For yaw 90 the x axis maps to (0, 1, 0) and the y axis to (-1, 0, 0), so
// (0, 1, 0) comes back as (1, 0, 0).
template <typename T>
void Vector3<T>::rotate_inverse(enum Rotation rotation)
{
    // Checked before the axes are turned, otherwise a value without a case would record the error
    // three times.
    if (!rotation_is_valid(rotation)) {
        INTERNAL_ERROR(ZV_InternalError::error_t::bad_rotation);
        return;
    }
    // The columns of the rotation matrix are the images of the unit axes.
    Vector3<T> ax(1, 0, 0), ay(0, 1, 0), az(0, 0, 1);
    ax.rotate(rotation);
    ay.rotate(rotation);
    az.rotate(rotation);
    // The copy keeps the input whole while x, y and z are overwritten one after another.
    const Vector3<T> v = *this;
    x = ax * v;
    y = ay * v;
    z = az * v;
}

// The member definitions are visible only in this file, so rotating vectors of another element
// type needs a further instantiation here.
template struct Vector3<float>;

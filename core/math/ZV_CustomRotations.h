#pragma once

#include <stdint.h>

#include "core/hal/Semaphores.h"
#include "core/math/matrix3.h"
#include "core/math/quaternion.h"
#include "core/math/rotations.h"
#include "core/param/ZV_Param.h"

// The angles of one custom rotation, in degrees (321 order).
class ZV_CustomRotation_params {
public:
    ZV_CustomRotation_params();
    ZV_CustomRotation_params(const ZV_CustomRotation_params &) = delete;
    ZV_CustomRotation_params &operator=(const ZV_CustomRotation_params &) = delete;

    static const ZV_Param::GroupInfo var_info[];

    ZV_Float roll;
    ZV_Float pitch;
    ZV_Float yaw;
};

// One custom rotation as a ready matrix and quaternion. Later changes of its angles take
// effect when it is initialised again.
class ZV_CustomRotation {
public:
    explicit ZV_CustomRotation(const ZV_CustomRotation_params &params);

    // Recomputes the matrix and quaternion from the angles.
    void init();

    const Matrix3f &matrix() const { return _m; }
    const Quaternion &quaternion() const { return _q; }

private:
    const ZV_CustomRotation_params &_params;
    Quaternion _q;
    Matrix3f _m;
};

/*
 * Rotations 101 and 102, defined by the CUST_ROT parameters. Each is created on first use
 * and then applied by every vector and quaternion rotation. Sensor rotations run in the
 * bus threads, so creation is locked and a rotation is published only once complete.
 */
class ZV_CustomRotations : public ZV_CustomRotationSource {
public:
    ZV_CustomRotations();
    ~ZV_CustomRotations();
    ZV_CustomRotations(const ZV_CustomRotations &) = delete;
    ZV_CustomRotations &operator=(const ZV_CustomRotations &) = delete;

    static const ZV_Param::GroupInfo var_info[];

    static ZV_CustomRotations *get_singleton() { return _singleton; }

    // At set-up, once the parameters are loaded: creates both rotations when enabled.
    void init();

    // The rotation for 101 or 102, created on first request (which enables and stores
    // CUST_ROT_ENABLE); null for any other value, which is an internal error.
    ZV_CustomRotation *get_rotation(enum Rotation r);

    void from_rotation(enum Rotation r, QuaternionT<float> &q) override;
    void rotate(enum Rotation r, Vector3<float> &v) override;

    // Moves an older orientation setting (degrees) into rotation r, unless any of its angles
    // has been set already.
    void convert(enum Rotation r, float roll, float pitch, float yaw);

private:
    static constexpr uint8_t NUM_ROTATIONS = 2;
    static ZV_CustomRotations *_singleton;

    ZV_Int8 _enable;
    ZV_CustomRotation_params _params1;
    ZV_CustomRotation_params _params2;

    ZV_CustomRotation *_rotations[NUM_ROTATIONS] = {};
    HAL_Semaphore _sem;

    ZV_CustomRotation_params &params_for(uint8_t i) { return i == 0 ? _params1 : _params2; }
    // With _sem held.
    ZV_CustomRotation *create(uint8_t i);
};

namespace ZV {
ZV_CustomRotations *custom_rotations();
}

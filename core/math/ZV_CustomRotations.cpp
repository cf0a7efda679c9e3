/*
 * Holds two user-defined rotations whose angles come from parameters, and applies them to vectors
 * and quaternions. The constructor registers the manager as the custom rotation source and the
 * destructor withdraws it. Every use goes through get_rotation(), which reads a slot without the
 * lock and turns to create() under _sem while the slot is empty. A filled slot keeps the same
 * object until the destructor runs, so pointers handed out stay valid that long.
 */
#include "core/math/ZV_CustomRotations.h"

#include <new>

#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"
#include "core/math/scalar.h"

const ZV_Param::GroupInfo ZV_CustomRotation_params::var_info[] = {
    ZV_GROUPINFO("ROLL", 1, ZV_CustomRotation_params, roll, 0),
    ZV_GROUPINFO("PITCH", 2, ZV_CustomRotation_params, pitch, 0),
    ZV_GROUPINFO("YAW", 3, ZV_CustomRotation_params, yaw, 0),
    ZV_GROUPEND,
};

const ZV_Param::GroupInfo ZV_CustomRotations::var_info[] = {
    ZV_GROUPINFO_FLAGS("_ENABLE", 1, ZV_CustomRotations, _enable, 0, ZV_PARAM_FLAG_ENABLE),
    ZV_SUBGROUPINFO(_params1, "1_", 2, ZV_CustomRotations, ZV_CustomRotation_params),
    ZV_SUBGROUPINFO(_params2, "2_", 3, ZV_CustomRotations, ZV_CustomRotation_params),
    ZV_GROUPEND,
};

ZV_CustomRotations *ZV_CustomRotations::_singleton;

ZV_CustomRotation_params::ZV_CustomRotation_params()
{
    ZV_Param::setup_object_defaults(this, var_info);
}

ZV_CustomRotation::ZV_CustomRotation(const ZV_CustomRotation_params &params) : _params(params)
{
    init();
}

// The quaternion is taken from the matrix, not from the angles, so both describe the same
// rotation. The angles are stored in degrees: a yaw of 90 reaches from_euler() as about 1.571.
void ZV_CustomRotation::init()
{
    Matrix3f m;
    m.from_euler(radians(_params.roll.get()), radians(_params.pitch.get()), radians(_params.yaw.get()));
    Quaternion q;
    q.from_rotation_matrix(m);
    _m = m;
    _q = q;
}

ZV_CustomRotations::ZV_CustomRotations()
{
    ZV_Param::setup_object_defaults(this, var_info);
    _singleton = this;
    ZV_CustomRotationSource::set(this);
}

ZV_CustomRotations::~ZV_CustomRotations()
{
    // Each global pointer is cleared only while it still names this object, so an instance that
    // has replaced it stays registered. This comes before the deletes so that new look-ups stop
    // first.
    if (ZV_CustomRotationSource::get() == this) {
        ZV_CustomRotationSource::set(nullptr);
    }
    if (_singleton == this) {
        _singleton = nullptr;
    }
    for (ZV_CustomRotation *&r : _rotations) {
        delete r;
        r = nullptr;
    }
}

ZV_CustomRotation *ZV_CustomRotations::create(uint8_t i)
{
    ZV_CustomRotation *rot = _rotations[i];
    if (rot != nullptr) {
        // Another thread made it while this one waited.
        return rot;
    }
    // When memory runs out the slot stays empty: init() panics, while the other callers get null
    // and a later request tries again.
    rot = new (std::nothrow) ZV_CustomRotation(params_for(i));
    if (rot == nullptr) {
        return nullptr;
    }
    // Readers take it without the lock, so it goes out only once complete.
    __atomic_store_n(&_rotations[i], rot, __ATOMIC_RELEASE);
    // Through the save queue, which any thread may use.
    _enable.set_and_save_ifchanged(1);
    return rot;
}

void ZV_CustomRotations::init()
{
    if (_enable.get() == 0) {
        return;
    }
    WITH_SEMAPHORE(_sem);
    for (uint8_t i = 0; i < NUM_ROTATIONS; i++) {
        if (create(i) == nullptr) {
            // Set-up cannot go on without them.
            ZV_HAL::panic("Custom Rotations");
        }
    }
}

ZV_CustomRotation *ZV_CustomRotations::get_rotation(enum Rotation r)
{
    if (!rotation_is_custom(r)) {
        INTERNAL_ERROR(ZV_InternalError::error_t::bad_rotation);
        return nullptr;
    }
    const uint8_t i = uint8_t(r - ROTATION_CUSTOM_1);
    // Pairs with the release store in create(): a non-null pointer seen here comes with its
    // finished matrix and quaternion.
    ZV_CustomRotation *rot = __atomic_load_n(&_rotations[i], __ATOMIC_ACQUIRE);
    if (rot != nullptr) {
        return rot;
    }
    WITH_SEMAPHORE(_sem);
    return create(i);
}

void ZV_CustomRotations::from_rotation(enum Rotation r, QuaternionT<float> &q)
{
    const ZV_CustomRotation *rot = get_rotation(r);
    // Without a rotation q keeps the caller's value; rotate() leaves v alone in the same way.
    if (rot != nullptr) {
        q = rot->quaternion();
    }
}

void ZV_CustomRotations::rotate(enum Rotation r, Vector3<float> &v)
{
    const ZV_CustomRotation *rot = get_rotation(r);
    if (rot != nullptr) {
        v = rot->matrix() * v;
    }
}

void ZV_CustomRotations::convert(enum Rotation r, float roll, float pitch, float yaw)
{
    // Runs before _sem is taken below, because it may take the lock itself. It also creates and
    // enables the rotation when the angles are then left as they are.
    ZV_CustomRotation *rot = get_rotation(r);
    if (rot == nullptr) {
        return;
    }
    ZV_CustomRotation_params &p = params_for(uint8_t(r - ROTATION_CUSTOM_1));
    // One configured angle is enough to keep all three.
    if (p.roll.configured() || p.pitch.configured() || p.yaw.configured()) {
        return;
    }
    WITH_SEMAPHORE(_sem);
    p.roll.set_and_save(roll);
    p.pitch.set_and_save(pitch);
    p.yaw.set_and_save(yaw);
    // The matrix and quaternion still hold the old angles until this call.
    rot->init();
}

namespace ZV {

ZV_CustomRotations *custom_rotations()
{
    return ZV_CustomRotations::get_singleton();
}

} // namespace ZV

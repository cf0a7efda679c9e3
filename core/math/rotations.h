#pragma once

#include <stdint.h>

// Board and sensor orientations. 0..43 are fixed; 101 and 102 are set by the user at run
// time. 44..100 are not rotations. Names give one set of roll, pitch and yaw angles in
// degrees (321 order) that produces the same matrix.
enum Rotation : uint8_t {
    ROTATION_NONE = 0,
    ROTATION_YAW_45 = 1,
    ROTATION_YAW_90 = 2,
    ROTATION_YAW_135 = 3,
    ROTATION_YAW_180 = 4,
    ROTATION_YAW_225 = 5,
    ROTATION_YAW_270 = 6,
    ROTATION_YAW_315 = 7,
    ROTATION_ROLL_180 = 8,
    ROTATION_ROLL_180_YAW_45 = 9,
    ROTATION_ROLL_180_YAW_90 = 10,
    ROTATION_ROLL_180_YAW_135 = 11,
    ROTATION_PITCH_180 = 12,
    ROTATION_ROLL_180_YAW_225 = 13,
    ROTATION_ROLL_180_YAW_270 = 14,
    ROTATION_ROLL_180_YAW_315 = 15,
    ROTATION_ROLL_90 = 16,
    ROTATION_ROLL_90_YAW_45 = 17,
    ROTATION_ROLL_90_YAW_90 = 18,
    ROTATION_ROLL_90_YAW_135 = 19,
    ROTATION_ROLL_270 = 20,
    ROTATION_ROLL_270_YAW_45 = 21,
    ROTATION_ROLL_270_YAW_90 = 22,
    ROTATION_ROLL_270_YAW_135 = 23,
    ROTATION_PITCH_90 = 24,
    ROTATION_PITCH_270 = 25,
    ROTATION_PITCH_180_YAW_90 = 26,
    ROTATION_PITCH_180_YAW_270 = 27,
    ROTATION_PITCH_90_YAW_270 = 28,
    ROTATION_PITCH_90_YAW_180 = 29,
    ROTATION_PITCH_90_YAW_90 = 30,
    ROTATION_ROLL_270_YAW_180 = 31,
    ROTATION_ROLL_90_YAW_180 = 32,
    ROTATION_PITCH_270_YAW_90 = 33,
    ROTATION_PITCH_270_YAW_180 = 34,
    ROTATION_PITCH_270_YAW_270 = 35,
    ROTATION_ROLL_270_YAW_270 = 36,
    ROTATION_ROLL_90_YAW_270 = 37,
    ROTATION_ROLL_90_PITCH_68_YAW_293 = 38,
    ROTATION_PITCH_315 = 39,
    ROTATION_ROLL_90_PITCH_315 = 40,
    ROTATION_PITCH_7 = 41,
    ROTATION_ROLL_45 = 42,
    ROTATION_ROLL_315 = 43,
    ROTATION_FIXED_MAX = 44,
    ROTATION_CUSTOM_1 = 101,
    ROTATION_CUSTOM_2 = 102,
};

// True for 0..43, 101 and 102.
static inline bool rotation_is_valid(enum Rotation r)
{
    return r < ROTATION_FIXED_MAX || r == ROTATION_CUSTOM_1 || r == ROTATION_CUSTOM_2;
}

static inline bool rotation_is_custom(enum Rotation r)
{
    return r == ROTATION_CUSTOM_1 || r == ROTATION_CUSTOM_2;
}

template <typename T> struct Vector3;
template <typename T> class QuaternionT;

// Rotations 101 and 102 are defined by the custom-rotation service, which registers itself
// here. Until one is registered they leave vectors and quaternions unchanged.
class ZV_CustomRotationSource {
public:
    virtual void rotate(enum Rotation r, Vector3<float> &v) = 0;
    virtual void from_rotation(enum Rotation r, QuaternionT<float> &q) = 0;

    static void set(ZV_CustomRotationSource *source) { _source = source; }
    static ZV_CustomRotationSource *get() { return _source; }

protected:
    ~ZV_CustomRotationSource() {}

private:
    static ZV_CustomRotationSource *_source;
};

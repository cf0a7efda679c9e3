#pragma once

// The vector algebra and scalar helpers in one include.

#include "core/math/matrix3.h"
#include "core/math/matrix_alg.h"
#include "core/math/quaternion.h"
#include "core/math/rotations.h"
#include "core/math/scalar.h"
#include "core/math/vector2.h"
#include "core/math/vector3.h"

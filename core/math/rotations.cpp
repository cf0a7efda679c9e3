/*
 * Defines the source pointer, null before constructors of static objects run.
 */
#include "core/math/rotations.h"

ZV_CustomRotationSource *ZV_CustomRotationSource::_source = nullptr;

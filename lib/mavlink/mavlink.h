#pragma once

// The MAVLink codec: include this one header.

#include "lib/mavlink/mavlink_types.h"
#include "lib/mavlink/mavlink_crc.h"
#include "lib/mavlink/mavlink_sha256.h"
#include "lib/mavlink/mavlink_helpers.h"
#include "lib/mavlink/generated/mavlink_enums.h"
#include "lib/mavlink/generated/mavlink_messages.h"

// The objects under test, reached through a small parameter tree (SCHED_ and BRD_).
#pragma once

#include "core/frame/ZV_BoardConfig.h"
#include "core/frame/ZV_Scheduler.h"

namespace frame_test {

extern ZV_Scheduler *sched_under_test;
extern ZV_BoardConfig *config_under_test;

// The parameter of that name must exist (a failure is added otherwise).
void set_param(const char *name, float value);
float get_param(const char *name);

} // namespace frame_test

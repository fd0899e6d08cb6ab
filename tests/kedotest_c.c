/* Calls as a C caller makes them: C passes any int where the SDK takes an
 * enumeration, which C++ code cannot do without undefined behaviour. */
#include "kedohw.h"

int kedotest_fan_speed_set(int value) { return KEDOFanConfigSpeedSet((UI_FAN_SETTING)value); }

/* The board controller (power, LEDs, buzzer, fan, temperature, real-time
 * clock), the fan settings, the serial number, power-off and reboot.
 *
 * The controller is reached through the board driver's device /dev/kedobios
 * or, on models whose defaults say supportuart2="yes", through single
 * command bytes on the second serial port /dev/ttyS1 (9600 8N1).
 */
#ifndef KEDOHW_H
#define KEDOHW_H

#include <stdint.h>

#include "kedotype.h"

KEDO_BEGIN_DECLS

/* Requests of the board device (read-write, type 'K'). */
#define KEDO_BIOS_MSG          0xc0884b01u /* KEDOMSGPKT: a control code with data */
#define KEDO_BIOS_GET_EVENT    0xc0044b02u /* 32-bit event code */
#define KEDO_BIOS_SET_RTC      0xc0084b06u /* board clock record, 8 bytes */
#define KEDO_BIOS_CAPABILITY   0xc0044b0fu /* 32-bit capability word */
#define KEDO_BIOS_TEMPERATURE  0xc0044b10u /* 32-bit temperature, half degrees */

/* One message to the board device: 136 bytes. */
typedef struct _tag_KEDOMSGPKT {
    int32_t usNum;     /* control code */
    int32_t usLen;     /* data length as given */
    char szMsg[128];   /* at most 127 data bytes; the last byte is always 0 */
} KEDOMSGPKT, *PKEDOMSGPKT;

/* Control code sent before power-off and reboot. */
#define KEDO_HW_POWER_NOTIFY 0x4003

/* Fan setting, key fanspeed of /etc/kedoinfo.conf. */
typedef enum {
    UI_FAN_SPEED_ON = 0,   /* "on" */
    UI_FAN_SPEED_OFF = 1,  /* "off" */
    UI_FAN_SPEED_HIGH = 2, /* "high" */
    UI_FAN_SPEED_LOW = 3   /* "low" */
} UI_FAN_SETTING;

/* Sends a control code: a negative length sends nothing and returns 0; NULL
 * data with a non-zero length returns -1; otherwise 0 or -1 (serial port),
 * or the device request's result (-1 when the device cannot be opened). */
KEDO_API int KEDOHWExternalControl(int code, int length, const char *data);
/* Waits up to timeout seconds (negative: without limit) for a board event:
 * 0 fetched into *event, 1 time-out or failed request, -1 no device. */
KEDO_API int KEDOHWGetEvent(unsigned *event, int timeout);
/* The capability word, or -1. */
KEDO_API int KEDOHWCapabilityGet(void);
/* The system temperature in degrees: 0, or -1. */
KEDO_API int KEDOHWSysTempDegree(int *degrees);
/* 1 when the hardware version has the feature, else 0. */
KEDO_API int KEDOHWFeatureCheck(void);
/* 1 when supportfanctrl of the defaults is "yes", else 0. */
KEDO_API int KEDOFanControlSupported(void);
/* The stored fan setting (UI_FAN_SETTING); "on" when absent or unknown. */
KEDO_API int KEDOFanConfigSpeedGet(void);
/* Stores the fan setting ("on" for an unknown value): 0, or -1. */
KEDO_API int KEDOFanConfigSpeedSet(UI_FAN_SETTING setting);
/* The stored fan time in minutes; 0 when absent. */
KEDO_API int KEDOFanConfigTimeGet(void);
/* Stores the fan time: 0, or -1 (0xd00 for NULL). */
KEDO_API int KEDOFanConfigTimeSet(const char *minutes);
/* The serial number of the board, cut at its line end (empty when it
 * cannot be read): always 0. */
KEDO_API int KEDOSerialGet(char *buf, int size);
/* 0 powers off, 1 reboots: the final command's status; any other value:
 * -1 with 0xd00 and nothing done. */
KEDO_API int KEDOSystemShutdown(int reboot);
/* Creates the marker file /.noroot: 0, or -1 with 0xc00. */
KEDO_API int KEDOSysNoRootMark(void);

KEDO_END_DECLS

#endif /* KEDOHW_H */

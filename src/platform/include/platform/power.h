// Interface: the power status and the power manager's reset.
//   GetSystemPowerStatusEx2   the AC line and battery record, kept or read afresh
//   SetSystemPowerState       a reset of the device, by the settings' method
// Reports: the bytes of the record filled (0: failed, last error set); the
// reset's ERROR_SUCCESS or an error code.
//
// The AC-line state comes from the kernel's power-supply class ([power]
// supply_dir, default /sys/class/power_supply): AC is online when a supply of
// type Mains or USB reports online 1. `update` FALSE asks for the platform's
// cached values: the record last read, for as long as no watch has reported a
// change (linux/power.cpp); TRUE reads the supplies now. The device reset goes through the settings'
// device-reset method ([device_reset]): refuse, simulated or systemd.
#pragma once

#include "platform/wintypes.h"

inline constexpr BYTE AC_LINE_OFFLINE = 0;
inline constexpr BYTE AC_LINE_ONLINE = 1;
inline constexpr BYTE AC_LINE_BACKUP_POWER = 2;
inline constexpr BYTE AC_LINE_UNKNOWN = 0xFF;

struct SYSTEM_POWER_STATUS_EX2 {
  BYTE ACLineStatus;
  BYTE BatteryFlag;
  BYTE BatteryLifePercent;
  BYTE Reserved1;
  DWORD BatteryLifeTime;
  DWORD BatteryFullLifeTime;
  BYTE Reserved2;
  BYTE BackupBatteryFlag;
  BYTE BackupBatteryLifePercent;
  BYTE Reserved3;
  DWORD BackupBatteryLifeTime;
  DWORD BackupBatteryFullLifeTime;
  DWORD BatteryVoltage;
  DWORD BatteryCurrent;
  DWORD BatteryAverageCurrent;
  DWORD BatteryAverageInterval;
  DWORD BatterymAHourConsumed;
  DWORD BatteryTemperature;
  DWORD BackupBatteryVoltage;
  BYTE BatteryChemistry;
  BYTE Reserved4[3];
};
static_assert(sizeof(SYSTEM_POWER_STATUS_EX2) == 56, "power status record has the platform's 56 bytes");

// Fills `status` (length bytes) and returns the number of bytes filled, 0 on failure.
DWORD GetSystemPowerStatusEx2(SYSTEM_POWER_STATUS_EX2* status, DWORD length, BOOL update);

inline constexpr DWORD POWER_STATE_ON = 0x00010000;
inline constexpr DWORD POWER_STATE_OFF = 0x00020000;
inline constexpr DWORD POWER_STATE_SUSPEND = 0x00200000;
inline constexpr DWORD POWER_STATE_RESET = 0x00800000;

// ERROR_SUCCESS when the request was carried out (a real or simulated restart
// follows), else a platform error code (the settings refuse it, logind refused).
DWORD SetSystemPowerState(LPCWSTR systemState, DWORD stateFlags, DWORD options);

// Resource and command ids and the window class name, shared by the program's
// resources and its code.
#pragma once

// The main window's class name and its title: a second copy finds the first
// one by it, as does `duplink --command` (the resource the platform looks up).
inline constexpr wchar_t kMainWindowName[] = L"Q731 FW Utility";

inline constexpr unsigned short IDR_MENUBAR = 106;
inline constexpr unsigned short IDR_BOOT1 = 107;
inline constexpr unsigned short IDR_BOOT2 = 108;
inline constexpr unsigned short IDR_FILE_SIZE = 109;
inline constexpr unsigned short IDR_FW = 110;
inline constexpr unsigned short IDM_SYSTEM = 40001;
inline constexpr unsigned short IDS_SYSTEM = 40003;

// Command ids: the operator menu's items and the commands of the main window
// (IDOK = 1 comes from the shell's done button).
inline constexpr int IDM_EXIT = 101;
inline constexpr int IDM_PEER_BT = 110;
inline constexpr int IDM_PEER_IR = 111;
inline constexpr int IDM_LOG_NONE = 112;
inline constexpr int IDM_LOG_PEER_TO_FF = 113;
inline constexpr int IDM_LOG_FF_TO_PEER = 114;
inline constexpr int IDM_LOG_BOTH = 115;
inline constexpr int IDM_PEER_IRDA = 116;
inline constexpr int IDM_UPDATE = 117;
inline constexpr int IDM_UPDATE_GO = 118;
inline constexpr int IDM_ABOUT = 120;
inline constexpr int IDM_REBOOT = 150;
inline constexpr int IDM_RIL_RESUME = 151;
inline constexpr int IDM_RIL_SUSPEND = 152;
inline constexpr int IDM_BRIDGE_OPEN = 153;
inline constexpr int IDM_MODULE_RESET = 154;
inline constexpr int IDM_BRIDGE_CLOSE = 155;

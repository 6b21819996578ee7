// Resource and command ids shared by the program's resources and its code.
#pragma once

inline constexpr unsigned short IDR_MENUBAR = 106;
inline constexpr unsigned short IDR_BOOT1 = 107;
inline constexpr unsigned short IDR_BOOT2 = 108;
inline constexpr unsigned short IDR_FILE_SIZE = 109;
inline constexpr unsigned short IDR_FW = 110;
inline constexpr unsigned short IDM_SYSTEM = 40001;
inline constexpr unsigned short IDS_SYSTEM = 40003;

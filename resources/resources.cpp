// The program's resources: the four "HEX" images (ids 107 to 110), the About
// dialog "ABOUTBOX", the menu bar 106 with its menu and caption string, and the
// image manifest. The images come from images.S (.incbin of the build's image
// files); everything else is data written here in the platform's formats.
#include "platform/resource_table.h"
#include "platform/resources.h"
#include "platform/ui.h"
#include "resources/resource_ids.h"

extern "C" {
extern const unsigned char duplink_image_boot1[], duplink_image_boot1_end[];
extern const unsigned char duplink_image_boot2[], duplink_image_boot2_end[];
extern const unsigned char duplink_image_file_size[], duplink_image_file_size_end[];
extern const unsigned char duplink_image_firmware[], duplink_image_firmware_end[];
extern const unsigned char duplink_image_manifest[], duplink_image_manifest_end[];
}

namespace {

DWORD Span(const unsigned char* begin, const unsigned char* end) { return static_cast<DWORD>(end - begin); }

// About box: 136 by 56 dialog units at (10, 10), centred, "System" 10 pt, one
// static text and no button of its own.
const DialogItemTemplate kAboutItems[] = {
    {WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT, 0, 12, 5, 114, 46, 0xFFFF, L"static",
     L"Duplink - Written for Mirren to update phone module firmware and transmit data between BTUART and FFUART"},
};
const DialogTemplate kAboutBox = {
    0x90C808C0u,  // WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_CENTER | DS_MODALFRAME | DS_SETFONT
    0,
    10,
    10,
    136,
    56,
    L"About",
    10,
    L"System",
    1,
    kAboutItems,
};

// Menu bar 106: one hidden button "System" that opens nothing, so the bar shows
// no button at all.
const MenuBarButton kMenuBarButtons[] = {
    {I_IMAGENONE, IDM_SYSTEM, TBSTATE_ENABLED | TBSTATE_HIDDEN, TBSTYLE_AUTOSIZE, IDS_SYSTEM, NOMENU},
};
const MenuBarResource kMenuBar = {IDR_MENUBAR, 1, kMenuBarButtons};
const MenuItemTemplate kMenuItems[] = {{L"System", IDM_SYSTEM}};
const MenuTemplate kMenu = {1, kMenuItems};
const wchar_t kSystemString[] = L"System";

}  // namespace

namespace platform {

std::span<const ResourceEntry> ProgramResources() {
  static const ResourceEntry kTable[] = {
      {L"HEX", MAKEINTRESOURCEW(IDR_BOOT1), duplink_image_boot1, Span(duplink_image_boot1, duplink_image_boot1_end)},
      {L"HEX", MAKEINTRESOURCEW(IDR_BOOT2), duplink_image_boot2, Span(duplink_image_boot2, duplink_image_boot2_end)},
      {L"HEX", MAKEINTRESOURCEW(IDR_FILE_SIZE), duplink_image_file_size,
       Span(duplink_image_file_size, duplink_image_file_size_end)},
      {L"HEX", MAKEINTRESOURCEW(IDR_FW), duplink_image_firmware,
       Span(duplink_image_firmware, duplink_image_firmware_end)},
      {RT_DIALOG(), L"ABOUTBOX", &kAboutBox, sizeof kAboutBox},
      {RT_RCDATA(), MAKEINTRESOURCEW(IDR_MENUBAR), &kMenuBar, sizeof kMenuBar},
      {RT_MENU(), MAKEINTRESOURCEW(IDR_MENUBAR), &kMenu, sizeof kMenu},
      {RT_STRING(), MAKEINTRESOURCEW(IDS_SYSTEM), kSystemString, sizeof kSystemString},
      {L"TEXT", L"MANIFEST", duplink_image_manifest, Span(duplink_image_manifest, duplink_image_manifest_end)},
  };
  return kTable;
}

}  // namespace platform

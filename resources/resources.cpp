// The program's resources: the four "HEX" images (ids 107 to 110), the About
// dialog "ABOUTBOX", the menu bar 106 with its menu and caption string, and the
// image set's manifest with its signature, the stand-ins' manifest and the
// default image folder. The images and manifests come from images.S (.incbin of
// the build's files; a build without built-in images has empty ones); everything
// else is data written here in the platform's formats.
#include "platform/resources.h"
#include "platform/resource_table.h"
#include "platform/ui.h"
#include "resources/resource_ids.h"

extern "C" {
extern const unsigned char duplink_image_boot1[], duplink_image_boot1_end[];
extern const unsigned char duplink_image_boot2[], duplink_image_boot2_end[];
extern const unsigned char duplink_image_file_size[], duplink_image_file_size_end[];
extern const unsigned char duplink_image_firmware[], duplink_image_firmware_end[];
extern const unsigned char duplink_image_manifest[], duplink_image_manifest_end[];
extern const unsigned char duplink_image_signature[], duplink_image_signature_end[];
extern const unsigned char duplink_stand_in_manifest[], duplink_stand_in_manifest_end[];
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
    0,           10, 10, 136, 56, L"About", 10, L"System", 1, kAboutItems,
};

// Menu bar 106: one hidden button "System" that opens nothing, so the bar shows
// no button at all.
const MenuBarButton kMenuBarButtons[] = {
    {I_IMAGENONE, IDM_SYSTEM, TBSTATE_ENABLED | TBSTATE_HIDDEN, TBSTYLE_AUTOSIZE, IDS_SYSTEM, NOMENU},
};
const MenuBarResource kMenuBar = {IDR_MENUBAR, 1, kMenuBarButtons};
const MenuItemTemplate kMenuItems[] = {{L"System", IDM_SYSTEM}};
const MenuTemplate kMenu = {1, kMenuItems};
// The bar button's caption is also the operator menu's title, which the platform
// looks up by its own id.
static_assert(IDS_SYSTEM == platform::kOperatorMenuTitleString);
const wchar_t kSystemString[] = L"System";

// Where a build without built-in images finds them when no setting names a
// folder (UTF-8; empty: nowhere).
const char kDefaultImageDir[] = DUPLINK_DEFAULT_IMAGE_DIR;

// The operator's menu, which the window renderer shows as "System" and whose
// names `duplink --command NAME` accepts. The handheld's own shell offers none of
// these commands on screen; on Linux an operator needs a way to issue them. The
// peer and the log mode are marked groups, marked as they are at start.
const MenuItemTemplate kOperatorItems[] = {
    {L"Update firmware", IDM_UPDATE, L"IDM_UPDATE"},
    {L"Update firmware - Go", IDM_UPDATE_GO, L"IDM_UPDATE_GO"},
    {nullptr, 0},
    {L"Open bridge", IDM_BRIDGE_OPEN, L"IDM_BRIDGE_OPEN"},
    {L"Close bridge", IDM_BRIDGE_CLOSE, L"IDM_BRIDGE_CLOSE"},
    {L"Peer: BTUART", IDM_PEER_BT, L"IDM_PEER_BT", 1, 0},
    {L"Peer: infrared (COM5:)", IDM_PEER_IR, L"IDM_PEER_IR", 1, 0},
    {L"Peer: IrDA (COM3:)", IDM_PEER_IRDA, L"IDM_PEER_IRDA", 1, 1},
    {L"Log: none", IDM_LOG_NONE, L"IDM_LOG_NONE", 2, 0},
    {L"Log: peer to FFUART", IDM_LOG_PEER_TO_FF, L"IDM_LOG_PEER_TO_FF", 2, 0},
    {L"Log: FFUART to peer", IDM_LOG_FF_TO_PEER, L"IDM_LOG_FF_TO_PEER", 2, 0},
    {L"Log: both directions", IDM_LOG_BOTH, L"IDM_LOG_BOTH", 2, 1},
    {nullptr, 0},
    {L"Suspend radio interface", IDM_RIL_SUSPEND, L"IDM_RIL_SUSPEND"},
    {L"Resume radio interface", IDM_RIL_RESUME, L"IDM_RIL_RESUME"},
    {L"Reset module", IDM_MODULE_RESET, L"IDM_MODULE_RESET"},
    {L"Reboot device", IDM_REBOOT, L"IDM_REBOOT"},
    {nullptr, 0},
    {L"About", IDM_ABOUT, L"IDM_ABOUT"},
    {L"Exit", IDM_EXIT, L"IDM_EXIT"},
    {nullptr, IDOK, L"IDOK"},  // not shown: the done button's command, named for --command
};
const MenuTemplate kOperatorMenu = {sizeof kOperatorItems / sizeof kOperatorItems[0], kOperatorItems};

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
      {RT_MENU(), kOperatorMenuResource, &kOperatorMenu, sizeof kOperatorMenu},
      {kTextResourceType, kWindowClassResource, kMainWindowName, sizeof kMainWindowName},
      {kTextResourceType, kManifestResource, duplink_image_manifest,
       Span(duplink_image_manifest, duplink_image_manifest_end)},
      {kTextResourceType, kManifestSignatureResource, duplink_image_signature,
       Span(duplink_image_signature, duplink_image_signature_end)},
      {kTextResourceType, kStandInManifestResource, duplink_stand_in_manifest,
       Span(duplink_stand_in_manifest, duplink_stand_in_manifest_end)},
      {kTextResourceType, kDefaultImageDirResource, kDefaultImageDir, sizeof kDefaultImageDir - 1},
  };
  return kTable;
}

std::span<const ReplaceableResource> ReplaceableResources() {
  static const ReplaceableResource kFiles[] = {
      {L"HEX", MAKEINTRESOURCEW(IDR_BOOT1), "boot1.bin", 184},
      {L"HEX", MAKEINTRESOURCEW(IDR_BOOT2), "boot2.bin", 7414},
      {L"HEX", MAKEINTRESOURCEW(IDR_FILE_SIZE), "file_size.bin", 3},
      {L"HEX", MAKEINTRESOURCEW(IDR_FW), "firmware.bin", 2528240},
  };
  return kFiles;
}

}  // namespace platform

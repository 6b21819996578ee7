// The image set: a stage number is mapped to its resource id, the resource is
// looked up by id and type "HEX" in the program's own module, loaded and locked.
// On this platform a loaded resource already is the pointer to its bytes, so
// nothing is copied and nothing is ever freed.
#include "update/image_set.h"

#include "common/trace.h"
#include "platform/resources.h"
#include "resources/resource_ids.h"

const ImageSetMember ImageSet[kStageCount] = {
    {kStageFirstLoader, IDR_BOOT1, kLoader1Length, L"get resource IDR_BOOT1 succeed!!!!\r\n"},
    {kStageSecondLoader, IDR_BOOT2, kLoader2Length, L"get resource IDR_BOOT2 succeed!!!!\r\n"},
    {kStageFileSize, IDR_FILE_SIZE, kFileSizeLength, L"get resource IDR_FILE_SIZE succeed!!!!\r\n"},
    {kStageFirmware, IDR_FW, kFirmwareLength, L"get resource IDR_FW succeed!!!!\r\n"},
};

const BYTE* LoadStageImage(UINT stage) {
  const ImageSetMember* member = nullptr;
  for (const ImageSetMember& m : ImageSet) {
    if (m.stage == stage) member = &m;
  }
  if (member == nullptr) return nullptr;

  // The program's instance handle: the module the resources are compiled into.
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(member->resourceId), L"HEX");
  if (found == nullptr) return nullptr;
  Trace(member->foundTrace);

  const HGLOBAL loaded = LoadResource(instance, found);
  if (loaded == nullptr) return nullptr;
  const auto* bytes = static_cast<const BYTE*>(LockResource(loaded));
  Trace(L"Yes, we lock resources!!!!\r\n");
  return bytes;
}

// Stages 1 and 2 of the update: the module's two loaders, sent right after its
// boot ROM answered the handshake with 0xA0.
#pragma once

#include <cstddef>

#include "platform/wintypes.h"
#include "update/boot_protocol.h"

// Their lengths and block size are in boot_protocol.h.

// The XOR of `length` bytes, starting from 0: the loaders' checksum byte.
BYTE LoaderChecksum(const BYTE* bytes, std::size_t length);

// True when the module answered the first loader's frame with 0xA5.
bool UploadLoader1();
// True when the module answered the second loader's checksum with 0xA5.
bool UploadLoader2();

// Interface: what the radio interface knows of the module it holds.
//   RadioModule   the module's identity and revision, as the radio interface
//                 last reported them
// Reports: none until "RIL1:" has been opened on an interface that knows them.
//
// On a handheld whose modem manager holds the module ("RIL1:" =
// "modemmanager"), the manager lists the modem's equipment identifier (its
// IMEI) and its firmware revision; the open of "RIL1:" that finds the modem
// keeps them. The other radio interfaces know neither.
#pragma once

#include <optional>
#include <string>

namespace platform {

struct RadioModuleIdentity {
  std::string identity;  // empty: the interface did not say
  std::string revision;  // empty: the interface did not say
  std::string source;    // "modemmanager"
};

std::optional<RadioModuleIdentity> RadioModule();

}  // namespace platform

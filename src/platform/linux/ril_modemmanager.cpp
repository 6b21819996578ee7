// "RIL1:" = "modemmanager": a handheld whose modem the system's modem manager
// holds, over the system bus (sd-bus).
//
// Opening connects to the bus and finds the modem named in [modemmanager], by
// its UID (the manager's Device property) or by one of its ports, among the
// manager's objects (ObjectManager.GetManagedObjects). The requests:
//   hang-up   Voice.HangupAll (a modem without voice has no calls to end), then
//             Simple.Disconnect("/"): every data bearer;
//   suspend   InhibitDevice(UID, true): the manager lets go of the modem and its
//             serial ports. The manager keeps an inhibition only while the
//             connection that asked for it lives, so that connection is kept,
//             process-wide, until resume or the end of the program;
//   resume    InhibitDevice(UID, false) on that connection, which then closes;
//   reset, hardware reset  the [module_reset] pulse: an inhibited modem cannot
//             be reset by the manager.
// While the modem is inhibited the manager no longer lists it: the requests are
// carried out from the held inhibition instead (hang-up has nothing to end).
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/control_device.h"
#include "platform/core/module_reset.h"
#include "platform/core/radio_module.h"
#include "platform/core/ril_codes.h"
#include "platform/core/settings.h"
#include "platform/core/trace_internal.h"
#include "platform/errors.h"
#include "platform/linux/linux_devices.h"
#include "platform/linux/system_bus.h"
#include "platform/ui/core.h"
#include "platform/wide_utf8.h"

namespace platform::linuxdev {
namespace {

constexpr const char* kService = "org.freedesktop.ModemManager1";
constexpr const char* kManagerPath = "/org/freedesktop/ModemManager1";
constexpr const char* kModemInterface = "org.freedesktop.ModemManager1.Modem";

constexpr ServiceTrace kTrace{"modem manager", "RIL1:"};

// The inhibition this process holds: its connection and the modem's UID.
struct Inhibition {
  std::mutex mutex;
  Bus bus;  // null: none held
  std::string uid;
};
Inhibition& TheInhibition() {
  static Inhibition inhibition;
  return inhibition;
}

struct Modem {
  std::string path, uid;
  std::vector<std::string> ports;
  std::string identity, revision;  // EquipmentIdentifier (the IMEI) and Revision; empty: not listed
};

// Reads a{sv} of the Modem interface: Device and Ports.
int ReadModemProperties(sd_bus_message* m, Modem& modem) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* name = nullptr;
    if ((r = sd_bus_message_read(m, "s", &name)) < 0) return r;
    if (std::strcmp(name, "Device") == 0) {
      const char* uid = nullptr;
      if ((r = sd_bus_message_read(m, "v", "s", &uid)) < 0) return r;
      modem.uid = uid;
    } else if (std::strcmp(name, "EquipmentIdentifier") == 0 || std::strcmp(name, "Revision") == 0) {
      const char* text = nullptr;
      if ((r = sd_bus_message_read(m, "v", "s", &text)) < 0) return r;
      (std::strcmp(name, "Revision") == 0 ? modem.revision : modem.identity) = text != nullptr ? text : "";
    } else if (std::strcmp(name, "Ports") == 0) {
      if ((r = sd_bus_message_enter_container(m, 'v', "a(su)")) < 0) return r;
      if ((r = sd_bus_message_enter_container(m, 'a', "(su)")) < 0) return r;
      const char* port = nullptr;
      std::uint32_t type = 0;
      while ((r = sd_bus_message_read(m, "(su)", &port, &type)) > 0) modem.ports.emplace_back(port);
      if (r < 0) return r;
      // Out of the array, then out of the variant around it.
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Every modem the manager lists.
int ListModems(sd_bus* bus, BusError& error, std::vector<Modem>& modems) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus, kService, kManagerPath, "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                             error.get(), &raw, "");
  if (r < 0) return r;
  Message reply(raw);
  sd_bus_message* m = reply.get();
  if ((r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}")) < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
    const char* path = nullptr;
    if ((r = sd_bus_message_read(m, "o", &path)) < 0) return r;
    Modem modem{path, {}, {}};
    bool isModem = false;
    if ((r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}")) < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
      const char* interface = nullptr;
      if ((r = sd_bus_message_read(m, "s", &interface)) < 0) return r;
      if (std::strcmp(interface, kModemInterface) == 0) {
        isModem = true;
        if ((r = ReadModemProperties(m, modem)) < 0) return r;
      } else if ((r = sd_bus_message_skip(m, "a{sv}")) < 0) {
        return r;
      }
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
    if (isModem) modems.push_back(std::move(modem));
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

bool Matches(const Modem& modem, const ModemManagerSettings& want) {
  if (!want.modem.empty()) return modem.uid == want.modem;
  for (const auto& p : modem.ports)
    if (p == want.port || "/dev/" + p == want.port) return true;
  return false;
}

std::string Wanted(const ModemManagerSettings& want) {
  return want.modem.empty() ? "with port " + want.port : "with UID " + want.modem;
}

// A method call with a limit; 0 or above on success.
template <typename... Args>
int Call(sd_bus* bus, const char* path, const char* interface, const char* method, BusError& error, const char* types,
         Args... args) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, kService, path, interface, method);
  if (r < 0) return r;
  Message call(raw);
  if ((r = sd_bus_message_append(call.get(), types, args...)) < 0) return r;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus, call.get(), kBusCallLimitUs, error.get(), &reply);
  sd_bus_message_unref(reply);
  return r;
}

class ModemManagerRil final : public ControlDevice {
 public:
  ModemManagerRil(Bus bus, Modem modem) : bus_(std::move(bus)), modem_(std::move(modem)) {}
  const char* Kind() const override { return "ril"; }

  BOOL Control(DWORD code, const void*, DWORD, void*, DWORD, DWORD* returned) override {
    if (returned) *returned = 0;
    switch (code) {
      case kRilHangUpAll: return Done(AwayFromWindows([this] { return HangUp(); }));
      case kRilSuspend: return Done(AwayFromWindows([this] { return Suspend(); }));
      case kRilResume: return Done(AwayFromWindows([this] { return Resume(); }));
      // The pulse keeps the windows answering by itself.
      case kRilReset:
      case kRilHardwareReset: return Done(PulseModuleReset(CurrentSettings().moduleReset));
      default: return Done(ERROR_NOT_SUPPORTED);
    }
  }

 private:
  static BOOL Done(DWORD e) {
    if (e == ERROR_SUCCESS) return TRUE;
    SetLastError(e);
    return FALSE;
  }

  // A request asked for from the window (IDM_RIL_SUSPEND, the update's start)
  // waits up to the call's limit for the manager: meanwhile the window goes on
  // answering. The request's lock is taken by the thread that calls, never by
  // the window's, which may be asked for another request meanwhile.
  template <typename Request>
  DWORD AwayFromWindows(Request request) {
    DWORD result = ERROR_SUCCESS;
    ui::RunKeepingWindows(
        [&] {
          std::lock_guard lock(mutex_);
          result = request();
        },
        {});
    return result;
  }

  DWORD Failed(const char* what, int r, const BusError& error) const {
    kTrace(std::string(what) + " on " + modem_.path + " refused: " + error.Text(r));
    return error.Code(r);
  }

  DWORD HangUp() {
    if (bus_ == nullptr) return ERROR_SUCCESS;  // inhibited by us: no calls, no bearers
    {
      BusError error;
      const int r =
          Call(bus_.get(), modem_.path.c_str(), "org.freedesktop.ModemManager1.Modem.Voice", "HangupAll", error, "");
      // A modem without voice has no calls to end.
      if (r < 0 && !sd_bus_error_has_names(error.get(), SD_BUS_ERROR_UNKNOWN_METHOD, SD_BUS_ERROR_UNKNOWN_INTERFACE))
        return Failed("Voice.HangupAll", r, error);
    }
    BusError error;
    const int r = Call(bus_.get(), modem_.path.c_str(), "org.freedesktop.ModemManager1.Modem.Simple", "Disconnect",
                       error, "o", "/");
    if (r < 0) return Failed("Simple.Disconnect", r, error);
    kTrace("calls ended and data bearers disconnected on " + modem_.path);
    return ERROR_SUCCESS;
  }

  DWORD Suspend() {
    Inhibition& held = TheInhibition();
    std::lock_guard lock(held.mutex);
    if (held.bus) return ERROR_SUCCESS;  // already inhibited
    if (!bus_) return ERROR_NOT_READY;   // opened while inhibited, resumed since: open anew
    BusError error;
    const int r = Call(bus_.get(), kManagerPath, kService, "InhibitDevice", error, "sb", modem_.uid.c_str(), 1);
    if (r < 0) return Failed("InhibitDevice", r, error);
    held.bus = std::move(bus_);
    held.uid = modem_.uid;
    kTrace("modem " + modem_.uid + " inhibited: the manager has let go of its ports");
    return ERROR_SUCCESS;
  }

  DWORD Resume() {
    Inhibition& held = TheInhibition();
    std::lock_guard lock(held.mutex);
    if (!held.bus) return ERROR_SUCCESS;  // nothing of ours to end
    BusError error;
    const int r = Call(held.bus.get(), kManagerPath, kService, "InhibitDevice", error, "sb", held.uid.c_str(), 0);
    // Either way the inhibition ends with the connection.
    held.bus.reset();
    if (r < 0) return Failed("InhibitDevice(false)", r, error);
    kTrace("modem " + held.uid + " given back to the manager");
    return ERROR_SUCCESS;
  }

  std::mutex mutex_;
  Bus bus_;  // null once it holds the inhibition, or when opened while inhibited
  Modem modem_;
};

}  // namespace

namespace {

std::shared_ptr<handles::Object> OpenFromTheBus(DWORD& error) {
  const ModemManagerSettings& want = CurrentSettings().modemManager;
  {
    Inhibition& held = TheInhibition();
    std::lock_guard lock(held.mutex);
    if (held.bus) return std::make_shared<ModemManagerRil>(nullptr, Modem{"(inhibited)", held.uid, {}});
  }
  std::string why;
  Bus bus = OpenSystemBus(error, why);
  if (!bus) {
    kTrace.Failed(why);
    return nullptr;
  }
  BusError busError;
  std::vector<Modem> modems;
  if (const int r = ListModems(bus.get(), busError, modems); r < 0) {
    error = busError.Code(r);
    kTrace.Failed("cannot list the modems: " + busError.Text(r));
    return nullptr;
  }
  for (auto& modem : modems) {
    if (!Matches(modem, want)) continue;
    NoteRadioModule({modem.identity, modem.revision, "modemmanager"});
    return std::make_shared<ModemManagerRil>(std::move(bus), std::move(modem));
  }
  error = ERROR_FILE_NOT_FOUND;
  const std::string none =
      "no modem " + Wanted(want) + " among the " + std::to_string(modems.size()) + " the manager holds";
  kTrace(none);
  NoteDeviceFailure(none);
  return nullptr;
}

}  // namespace

// The modems are listed by the manager, which may be slow to answer: an open
// from the window waits beside it, as a request does.
std::shared_ptr<handles::Object> OpenModemManagerRil(DWORD& error) {
  std::shared_ptr<handles::Object> opened;
  DWORD why = ERROR_SUCCESS;
  ui::RunKeepingWindows([&] { opened = OpenFromTheBus(why); }, {});
  if (!opened) error = why;
  return opened;
}

}  // namespace platform::linuxdev

// Bridge pumps: the start and stop of the serial bridge and its two threads.
//
// How it works: StartBridge opens FFUART and the chosen peer (bridge_ports) and
// starts one thread per direction. Both threads run the same pump body over a
// per-direction record (source, destination, report modes and texts). A pump
// blocks in WaitCommEvent on its source until bytes arrive (or the line goes
// away), then reads at most 1024 bytes and writes all of them to the
// destination before it reads again, so an idle bridge uses no CPU and a chunk
// goes out as soon as it has arrived. When a read filled the whole buffer more
// may be queued, so the pump reads again without waiting. The pumps ask for
// character events only: the port then looks for no breaks or line errors,
// which the bridge does not forward anyway, and its bytes take the fast path.
//
// StopBridge clears BridgeRunning and wakes the pumps through the ports
// themselves: SetCommMask ends a WaitCommEvent at once, PurgeComm with the abort
// flags ends a blocked read or write at once (queued data stays). It then waits
// with MsgWaitForThreads, which keeps carrying out the pumps' pane appends (they
// are sends to the user-interface thread, where StopBridge runs), so a pump in
// the middle of an append finishes it and ends. A pump that was between its
// loop test and a blocking call when the wake came would miss it, so the wake is
// repeated every 50 ms for as long as a pump still runs
// (platform::RepeatWakeUntilLeft). The ports are closed only after
// both pumps have ended: no pump ever touches a closed port.
//
// A source that hangs up (an adapter unplugged) fails the wait and then the
// read; the pump says on the pane which port went away and ends instead of
// trying again, so it never spins. A destination that went away (its write
// fails with the error of a hung-up or removed device) ends the direction
// the same way, with the same text, instead of a write-failure box for every
// chunk; any other failing write keeps its box. StopBridge still closes both.
#include "bridge/bridge_pumps.h"

#include <chrono>
#include <optional>
#include <string>

#include "bridge/bridge_events.h"
#include "bridge/bridge_ports.h"
#include "common/pane.h"
#include "common/trace.h"
#include "platform/comm.h"
#include "platform/comm_wake.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/recording.h"
#include "platform/threads.h"
#include "platform/ui.h"
#include "platform/wide_utf8.h"

std::atomic<std::int32_t> BridgeRunning{1};

namespace {

constexpr DWORD kChunkBytes = 1024;
constexpr int kPumpTextLength = 128;
// How long StopBridge waits for the pumps before it wakes them again.
constexpr std::chrono::milliseconds kStopWakeInterval{50};

constexpr LPCWSTR kHandleInvalidText = L"one of the handles is INVALID_HANDLE_VALUE\r\n";
constexpr LPCWSTR kLineSettingsText = L"Baudrate:115200,Parity:none\r\nStopbits:1,Databits:8\r\n";
constexpr LPCWSTR kReleasedText = L"COMs released, R/W threads stopped\r\n";
constexpr LPCWSTR kWentAwayText = L"%s went away, bridge direction stopped\r\n";

// What tells the two directions apart; the pump body is the same for both.
struct PumpDirection {
  HANDLE* source;
  HANDLE* destination;
  const WCHAR* sourceName;
  const WCHAR* destinationName;
  std::int32_t reportModes[2];  // LogMode values that report this direction
  LPCWSTR reportText;
  bool reportsBytesWritten;  // false: the bytes read
  LPCWSTR writeFailureText;  // the box's text and caption
  bool ffToPeer;             // which way, for the event stream
};

// The bytes each direction has written since the bridge opened, for the event
// stream's close event: [0] FFUART to the peer, [1] the peer to FFUART. Each
// pump adds to its own; StopBridge reads both once the pumps have ended.
std::atomic<std::uint64_t> Carried[2];
// Whether the open bridge was told on the event stream, so that its close is
// told once and a StopBridge with no bridge open tells nothing. Written only on
// the user-interface thread.
bool BridgeOpenTold = false;

const PumpDirection kFfToPeer = {&FfPort,
                                 &PeerPort,
                                 FfPortName,
                                 PeerPortName,
                                 {log_mode::kFfToPeer, log_mode::kBoth},
                                 L"%d bytes <-BT<-FF<- <<<\r\n",
                                 true,
                                 L"Fail to write to BT/Irda\r\n",
                                 true};
const PumpDirection kPeerToFf = {&PeerPort,
                                 &FfPort,
                                 PeerPortName,
                                 FfPortName,
                                 {log_mode::kPeerToFf, log_mode::kBoth},
                                 L">>> %d bytes ->BT->FF->\r\n",
                                 false,
                                 L"Fail to write FF(GSM)",
                                 false};

// The thread of each direction, kept after it has ended until StartBridge
// replaces it or StopBridge releases it. Written only on the user-interface thread.
struct PumpRecord {
  LPTHREAD_START_ROUTINE body;
  HANDLE thread;
};

PumpRecord PumpRecords[] = {
    {PumpFfToPeer, INVALID_HANDLE_VALUE},
    {PumpPeerToFf, INVALID_HANDLE_VALUE},
};

bool HoldsThread(HANDLE thread) { return thread != nullptr && thread != INVALID_HANDLE_VALUE; }

bool StillRuns(HANDLE thread) {
  DWORD exitCode = 0;
  return HoldsThread(thread) && GetExitCodeThread(thread, &exitCode) && exitCode == STILL_ACTIVE;
}

bool Running() { return BridgeRunning.load() != 0; }

bool ReportsNow(const PumpDirection& direction) {
  const std::int32_t mode = LogMode.load();
  return mode == direction.reportModes[0] || mode == direction.reportModes[1];
}

// How a chunk's writing ended.
enum class WriteEnd {
  Written,  // all of it, or the rest dropped after a write that took nothing within its time limit
  Failed,   // a write failed on a live port: the pump's box
  Gone,     // the destination has gone away: the direction stops
  Stopped,  // StopBridge aborted the write
};

// The errors of a destination that is no longer there: a hung-up or removed
// device (EIO, ENXIO, ENODEV). Every later write would fail the same way.
bool IsGoneError(DWORD error) { return error == ERROR_IO_DEVICE || error == ERROR_DEV_NOT_EXIST; }

// How long a chunk's writes may go on taking nothing: the write's own time
// limit (multiplier per byte plus constant), none when the port sets none.
std::optional<std::chrono::milliseconds> WriteTimeLimit(HANDLE destination, DWORD length) {
  COMMTIMEOUTS t{};
  if (!GetCommTimeouts(destination, &t) || (t.WriteTotalTimeoutMultiplier == 0 && t.WriteTotalTimeoutConstant == 0))
    return std::nullopt;
  return std::chrono::milliseconds(std::uint64_t{t.WriteTotalTimeoutMultiplier} * length + t.WriteTotalTimeoutConstant);
}

// A write that took nothing is tried again after this pause, so that a driver
// that keeps answering 0 at once costs no CPU to speak of.
constexpr DWORD kNothingTakenPauseMs = 1;

// Writes all of the chunk; a write that takes only part of it is followed by one
// for the rest. A write that takes nothing is no failure: it is tried again
// until the write's time limit has passed since the chunk's first write (the
// rest is then dropped, as a short write's is). `written` is the bytes written.
WriteEnd WriteChunk(HANDLE destination, const BYTE* chunk, DWORD length, DWORD& written, DWORD& error) {
  written = 0;
  error = ERROR_SUCCESS;
  const auto started = platform::Clock::now();
  std::optional<std::chrono::milliseconds> limit;
  bool limitAsked = false;
  while (written < length) {
    DWORD took = 0;
    const BOOL ok = WriteFile(destination, chunk + written, length - written, &took, nullptr);
    written += took <= length - written ? took : length - written;
    // A stop aborts the write in progress; the rest of the chunk goes nowhere.
    if (!Running()) return WriteEnd::Stopped;
    if (!ok) {
      error = GetLastError();
      return IsGoneError(error) ? WriteEnd::Gone : WriteEnd::Failed;
    }
    if (took > 0) continue;
    if (!limitAsked) {
      limit = WriteTimeLimit(destination, length);
      limitAsked = true;
    }
    if (limit && platform::Clock::now() - started >= *limit) break;
    Sleep(kNothingTakenPauseMs);
  }
  return WriteEnd::Written;
}

DWORD RunPump(const PumpDirection& direction, HWND window) {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
  BYTE transfer[kChunkBytes];
  WCHAR text[kPumpTextLength];

  // The source wakes this thread when bytes arrive; a source that has gone
  // away fails the wait instead.
  SetCommMask(*direction.source, EV_RXCHAR);
  // A source whose reads return at once with what has arrived (the infrared and
  // IrDA peers, on their drivers' time-outs) is simply read. One whose reads
  // wait for a whole chunk (FFUART and BTUART give up only after 1 ms) is asked
  // first how much is queued and read for exactly that, so a lone byte goes on
  // at once. The time-outs are the port's set-up, made before the pumps start.
  COMMTIMEOUTS sourceTimeouts{};
  const bool readsAtOnce =
      GetCommTimeouts(*direction.source, &sourceTimeouts) && sourceTimeouts.ReadIntervalTimeout == MAXDWORD &&
      sourceTimeouts.ReadTotalTimeoutMultiplier == 0 && sourceTimeouts.ReadTotalTimeoutConstant == 0;
  bool maybeMoreQueued = false;
  while (Running()) {
    DWORD events = 0;
    BOOL waited = TRUE;
    if (!maybeMoreQueued) {
      waited = WaitCommEvent(*direction.source, &events, nullptr);
      if (!Running()) break;
    }

    // A chunk never exceeds the transfer buffer. After a full chunk more is
    // almost always queued, so the next read asks for a full chunk straight
    // away (at worst it ends on the port's 1 ms time-out).
    DWORD want = kChunkBytes;
    if (!readsAtOnce && !maybeMoreQueued) {
      COMSTAT queued{};
      DWORD lineErrors = 0;
      if (ClearCommError(*direction.source, &lineErrors, &queued) && queued.cbInQue > 0 && queued.cbInQue < want)
        want = queued.cbInQue;
    }

    DWORD read = 0;
    if (!ReadFile(*direction.source, transfer, want, &read, nullptr)) {
      const DWORD error = GetLastError();
      maybeMoreQueued = false;  // the next pass waits first
      if (!Running()) break;
      if (!waited) {
        // A line whose wait failed and that cannot be read has gone away;
        // waiting on it again would fail at once, every time.
        Trace(L"bridge: %s went away (read error 0x%08lX)\r\n", direction.sourceName, error);
        wsprintfW(text, kWentAwayText, direction.sourceName);
        AppendToPane(window, text);
        bridge_events::Stopped(direction.ffToPeer, text);
        break;
      }
      continue;  // a failed read ends the pass without any text
    }
    maybeMoreQueued = read == kChunkBytes;
    if (read == 0) continue;

    DWORD written = 0;
    DWORD writeError = ERROR_SUCCESS;
    const WriteEnd end = WriteChunk(*direction.destination, transfer, read, written, writeError);
    Carried[direction.ffToPeer ? 0 : 1].fetch_add(written, std::memory_order_relaxed);
    // A write ended by StopBridge's abort is no failure of the peer.
    if (end == WriteEnd::Failed) MessageBoxW(nullptr, direction.writeFailureText, direction.writeFailureText, MB_OK);
    if (written > 0 && ReportsNow(direction)) {
      wsprintfW(text, direction.reportText, static_cast<int>(direction.reportsBytesWritten ? written : read));
      AppendToPane(window, text);
    }
    if (end == WriteEnd::Gone) {
      // Every later write would fail the same way: a box per chunk would
      // flood the screen while the bytes are lost anyway. The direction stops
      // as one whose source went away does, and names the port that went.
      Trace(L"bridge: %s went away (write error 0x%08lX)\r\n", direction.destinationName, writeError);
      wsprintfW(text, kWentAwayText, direction.destinationName);
      AppendToPane(window, text);
      bridge_events::Stopped(direction.ffToPeer, text);
      break;
    }

    if (FfPort == INVALID_HANDLE_VALUE || PeerPort == INVALID_HANDLE_VALUE) break;
  }
  return 0;
}

// Ends every WaitCommEvent, ReadFile and WriteFile in progress on the bridged
// ports at once; the ports stay open and keep their queued data.
void WakePumps() {
  for (HANDLE port : {FfPort, PeerPort}) {
    if (port == INVALID_HANDLE_VALUE) continue;
    SetCommMask(port, 0);
    PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT);
  }
}

struct PeerOpen {
  std::int32_t peer;
  int (*open)(HWND window);
};

int OpenBtPeer(HWND window) { return OpenBridgePort(window, L"BTUART"); }

constexpr PeerOpen kPeerOpens[] = {
    {bridge_peer::kBt, OpenBtPeer},
    {bridge_peer::kIr, OpenIrPort},
    {bridge_peer::kIrda, OpenIrdaPort},
};

}  // namespace

DWORD PumpFfToPeer(LPVOID window) { return RunPump(kFfToPeer, static_cast<HWND>(window)); }

DWORD PumpPeerToFf(LPVOID window) { return RunPump(kPeerToFf, static_cast<HWND>(window)); }

int StartBridge(HWND window) {
  // The peer is opened even when FFUART failed to open.
  OpenBridgePort(window, L"FFUART");
  for (const PeerOpen& peerOpen : kPeerOpens) {
    if (peerOpen.peer == BridgePeer) {
      peerOpen.open(window);
      break;
    }
  }
  if (FfPort == INVALID_HANDLE_VALUE || PeerPort == INVALID_HANDLE_VALUE) {
    wsprintfW(MessageText, kHandleInvalidText);
    AppendToPane(window, MessageText);
    return bridge_run::kNotOpen;
  }

  BridgeRunning.store(1);
  if (!BridgeOpenTold) {
    for (auto& carried : Carried) carried.store(0);
    bridge_events::Open(FfPortName, PeerPortName);
    if (platform::recording::Enabled())
      platform::recording::Landmark(
          "bridge open: " + platform::ToUtf8(FfPortName) + " <-> " + platform::ToUtf8(PeerPortName),
          platform::recording::Traffic::Bulk);
    BridgeOpenTold = true;
  }
  // Never a second pump for one direction: a pump that still runs is left alone.
  for (PumpRecord& record : PumpRecords) {
    if (StillRuns(record.thread)) continue;
    if (HoldsThread(record.thread)) CloseHandle(record.thread);
    record.thread = CreateThread(nullptr, 0, record.body, window, 0, nullptr);
  }
  bool bothRun = true;
  for (const PumpRecord& record : PumpRecords) bothRun = bothRun && HoldsThread(record.thread);
  if (bothRun) AppendToPane(window, kLineSettingsText);
  return bridge_run::kStarted;
}

int StopBridge(HWND window, bool report) {
  BridgeRunning.store(0);
  HANDLE running[2];
  DWORD count = 0;
  platform::RepeatWakeUntilLeft(
      kStopWakeInterval, WakePumps,
      [&] {
        count = 0;
        for (const PumpRecord& record : PumpRecords)
          if (StillRuns(record.thread)) running[count++] = record.thread;
        return count == 0;
      },
      [&](std::chrono::milliseconds repeat) {
        // Carries out the pumps' appends while it waits.
        const auto ms = static_cast<DWORD>(repeat.count());
        if (MsgWaitForThreads(count, running, ms) == WAIT_FAILED) Sleep(ms);
      });
  // The ended pumps' handles go too: a stopped bridge holds nothing, and the
  // next StartBridge starts both pumps anew either way.
  for (PumpRecord& record : PumpRecords) {
    if (HoldsThread(record.thread)) CloseHandle(record.thread);
    record.thread = INVALID_HANDLE_VALUE;
  }

  for (HANDLE* port : {&FfPort, &PeerPort}) {
    if (*port != INVALID_HANDLE_VALUE) CloseHandle(*port);
    *port = INVALID_HANDLE_VALUE;
  }
  if (BridgeOpenTold) {
    bridge_events::Close(Carried[0].load(), Carried[1].load());
    if (platform::recording::Enabled())
      platform::recording::Landmark("bridge closed: " + std::to_string(Carried[0].load()) + " bytes to the peer, " +
                                        std::to_string(Carried[1].load()) + " from it",
                                    platform::recording::Traffic::Exchange);
    BridgeOpenTold = false;
  }
  FfPortName[0] = L'\0';
  PeerPortName[0] = L'\0';

  if (report) {
    wsprintfW(MessageText, kReleasedText);
    AppendToPane(window, MessageText);
  }
  return bridge_run::kStopped;
}

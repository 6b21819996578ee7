// The PARMRK marks of the Linux tty layer, taken out of the input: FF FF is a
// data byte FF, FF 00 00 a break, FF 00 x a byte x received with a framing or
// parity error. A mark may be split over two reads; the parser keeps its state
// between them. The marks are on only while the port's event mask asks for
// breaks or line errors (serial_port.cpp): they cost a tty its raw fast path.
#pragma once

#include <cstddef>

#include "platform/comm.h"
#include "platform/core/serial_port.h"

namespace platform::linuxdev {

class MarkParser {
 public:
  // Writes the data bytes of raw[0..size) to `out`, which has room for
  // size + 1 (an FF held from the previous read may come out with the next
  // byte); returns how many. `parityChecked`: a marked byte is a parity error
  // (else a framing error).
  std::size_t Feed(const BYTE* raw, std::size_t size, BYTE* out, bool parityChecked, LineInput& in) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < size; ++i) {
      const BYTE b = raw[i];
      switch (state_) {
        case State::None:
          if (b == 0xFF)
            state_ = State::Ff;
          else
            out[n++] = b;
          break;
        case State::Ff:
          if (b == 0xFF) {
            out[n++] = 0xFF;
            state_ = State::None;
          } else if (b == 0x00) {
            state_ = State::FfZero;
          } else {
            // Not a mark (it came in while PARMRK was still off): keep both bytes.
            out[n++] = 0xFF;
            out[n++] = b;
            state_ = State::None;
          }
          break;
        case State::FfZero:
          if (b == 0x00) {
            in.breakSeen = true;
          } else {
            in.errors |= parityChecked ? CE_RXPARITY : CE_FRAME;
            out[n++] = b;
          }
          state_ = State::None;
          break;
      }
    }
    return n;
  }
  // The marks went off: an FF still held was a data byte. Returns 0 or 1 bytes.
  std::size_t Release(BYTE* out) {
    const bool heldFf = state_ == State::Ff;
    state_ = State::None;
    if (!heldFf) return 0;
    out[0] = 0xFF;
    return 1;
  }
  void Reset() { state_ = State::None; }

 private:
  enum class State { None, Ff, FfZero };
  State state_ = State::None;
};

}  // namespace platform::linuxdev

// The PARMRK marks of the Linux tty layer, taken out of the input: FF FF is a
// data byte FF, FF 00 00 a break, FF 00 x a byte x received with a framing or
// parity error. A mark may be split over two reads; the parser keeps its state
// between them.
#pragma once

#include <cstddef>
#include <deque>

#include "platform/comm.h"
#include "platform/serial_port.h"

namespace platform::linuxdev {

class MarkParser {
 public:
  // Appends the data bytes of raw[0..size) to `out`; reports the events seen.
  // `parityChecked`: a marked byte is a parity error (else a framing error).
  void Feed(const BYTE* raw, std::size_t size, std::deque<BYTE>& out, bool parityChecked, LineInput& in) {
    for (std::size_t i = 0; i < size; ++i) {
      const BYTE b = raw[i];
      switch (state_) {
        case State::None:
          if (b == 0xFF) state_ = State::Ff;
          else out.push_back(b);
          break;
        case State::Ff:
          if (b == 0xFF) {
            out.push_back(0xFF);
            state_ = State::None;
          } else if (b == 0x00) {
            state_ = State::FfZero;
          } else {
            // Not a mark (it came in while PARMRK was still off): keep both bytes.
            out.push_back(0xFF);
            out.push_back(b);
            state_ = State::None;
          }
          break;
        case State::FfZero:
          if (b == 0x00) {
            in.breakSeen = true;
          } else {
            in.errors |= parityChecked ? CE_RXPARITY : CE_FRAME;
            out.push_back(b);
          }
          state_ = State::None;
          break;
      }
    }
  }
  void Reset() { state_ = State::None; }

 private:
  enum class State { None, Ff, FfZero };
  State state_ = State::None;
};

}  // namespace platform::linuxdev

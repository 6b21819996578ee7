// The DCB as termios and back, without a device (serial_port.cpp applies it;
// the tests check the mapping on its own, since a pty holds only 8 data bits
// and no parity).
#pragma once

#include <termios.h>

#include "platform/comm.h"

namespace platform::linuxdev {

struct Speed {
  DWORD baud;
  speed_t code;
};
constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

inline bool SpeedCode(DWORD baud, speed_t& code) {
  for (const Speed& s : kSpeeds)
    if (s.baud == baud) {
      code = s.code;
      return true;
    }
  return false;
}

inline DWORD BaudOf(speed_t code) {
  for (const Speed& s : kSpeeds)
    if (s.code == code) return s.baud;
  return 0;
}

// The input flags of the line-event watch. Watched: breaks and bytes with
// framing or parity errors come marked (PARMRK; INPCK with parity checking, and
// with no parity at all so that framing errors are marked too). Not watched:
// breaks are ignored (IGNBRK, else a break would arrive as a zero byte) and
// nothing is checked, which leaves the tty its raw fast path (a pty carries
// twice as much without marks).
inline void LineEventFlags(const DCB& dcb, bool watched, termios& tio) {
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK);
  if (!watched) {
    tio.c_iflag |= IGNBRK;
    return;
  }
  tio.c_iflag |= PARMRK;
  if (dcb.fParity || dcb.Parity == NOPARITY) tio.c_iflag |= INPCK;
}

// Raw mode with the DCB's framing, flow control and characters; `speed` from
// SpeedCode; `lineEvents`: breaks and line errors are watched.
inline void DcbToTermios(const DCB& dcb, speed_t speed, bool lineEvents, termios& tio) {
  tio.c_iflag &= ~static_cast<tcflag_t>(ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | IMAXBEL | IUCLC);
  LineEventFlags(dcb, lineEvents, tio);
  if (dcb.fOutX) tio.c_iflag |= IXON;
  if (dcb.fInX) tio.c_iflag |= IXOFF;
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
  // No HUPCL: closing the port leaves DTR and RTS as they are (where DTR drives
  // a module's reset, a close would reset it).
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL);
  tio.c_cflag |= CREAD | CLOCAL;
  switch (dcb.ByteSize) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    default: tio.c_cflag |= CS8; break;
  }
  switch (dcb.Parity) {
    case ODDPARITY: tio.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: tio.c_cflag |= PARENB; break;
    case MARKPARITY: tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: tio.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (dcb.StopBits != ONESTOPBIT) tio.c_cflag |= CSTOPB;  // 1.5 and 2 stop bits: two
  if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) tio.c_cflag |= CRTSCTS;
  tio.c_cc[VSTART] = dcb.XonChar != 0 ? static_cast<cc_t>(dcb.XonChar) : 0x11;
  tio.c_cc[VSTOP] = dcb.XoffChar != 0 ? static_cast<cc_t>(dcb.XoffChar) : 0x13;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
}

// The fields termios holds, into a DCB that keeps the rest as last set.
inline void TermiosToDcb(const termios& tio, DCB& dcb) {
  if (const DWORD baud = BaudOf(::cfgetospeed(&tio)); baud != 0) dcb.BaudRate = baud;
  switch (tio.c_cflag & CSIZE) {
    case CS5: dcb.ByteSize = 5; break;
    case CS6: dcb.ByteSize = 6; break;
    case CS7: dcb.ByteSize = 7; break;
    default: dcb.ByteSize = 8; break;
  }
  if (!(tio.c_cflag & PARENB))
    dcb.Parity = NOPARITY;
  else if (tio.c_cflag & CMSPAR)
    dcb.Parity = (tio.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
  else
    dcb.Parity = (tio.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
  // Parity checking shows only while line events are watched; else it stays as set.
  if ((tio.c_cflag & PARENB) && (tio.c_iflag & PARMRK)) dcb.fParity = (tio.c_iflag & INPCK) ? 1 : 0;
  if (!(tio.c_cflag & CSTOPB))
    dcb.StopBits = ONESTOPBIT;
  else if (dcb.StopBits != ONE5STOPBITS)
    dcb.StopBits = TWOSTOPBITS;
  dcb.fOutX = (tio.c_iflag & IXON) ? 1 : 0;
  dcb.fInX = (tio.c_iflag & IXOFF) ? 1 : 0;
  if (tio.c_cflag & CRTSCTS) {
    if (!dcb.fOutxCtsFlow && dcb.fRtsControl != RTS_CONTROL_HANDSHAKE) dcb.fOutxCtsFlow = 1;
  } else {
    dcb.fOutxCtsFlow = 0;
    if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) dcb.fRtsControl = RTS_CONTROL_ENABLE;
  }
  // A DCB character of 0 stands for the default the line uses (XON 0x11, XOFF 0x13).
  if (dcb.XonChar != 0 || tio.c_cc[VSTART] != 0x11) dcb.XonChar = static_cast<char>(tio.c_cc[VSTART]);
  if (dcb.XoffChar != 0 || tio.c_cc[VSTOP] != 0x13) dcb.XoffChar = static_cast<char>(tio.c_cc[VSTOP]);
  dcb.fBinary = 1;
}

}  // namespace platform::linuxdev

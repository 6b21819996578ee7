// Fuzz target: the PARMRK mark parser of the Linux serial line. The first byte
// chooses parity checking and where the input is cut into two reads; the rest
// is the raw stream. Whatever the cut, the data bytes and events must be those
// of feeding the stream whole, and of feeding it one byte at a time (a mark may
// be split over reads anywhere).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "platform/linux/parmrk.h"

namespace {

struct Result {
  std::deque<BYTE> data;
  platform::LineInput in;
};

bool Same(const Result& a, const Result& b) {
  return a.data == b.data && a.in.errors == b.in.errors && a.in.breakSeen == b.in.breakSeen;
}

// One read through the parser, its data bytes appended to the result.
void Feed(platform::linuxdev::MarkParser& parser, const BYTE* raw, std::size_t size, bool parity, Result& r) {
  std::vector<BYTE> out(size + 1);
  const std::size_t n = parser.Feed(raw, size, out.data(), parity, r.in);
  r.data.insert(r.data.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool parity = (data[0] & 1) != 0;
  const BYTE* raw = data + 1;
  const std::size_t n = size - 1;
  const std::size_t cut = n == 0 ? 0 : (data[0] >> 1) % (n + 1);

  Result whole;
  platform::linuxdev::MarkParser p1;
  Feed(p1, raw, n, parity, whole);

  Result split;
  platform::linuxdev::MarkParser p2;
  Feed(p2, raw, cut, parity, split);
  Feed(p2, raw + cut, n - cut, parity, split);

  Result bytewise;
  platform::linuxdev::MarkParser p3;
  for (std::size_t i = 0; i < n; ++i) Feed(p3, raw + i, 1, parity, bytewise);

  if (!Same(whole, split) || !Same(whole, bytewise)) std::abort();
  // Marks only ever remove bytes.
  if (whole.data.size() > n) std::abort();
  // Without any FF there is nothing to take out.
  bool anyFf = false;
  for (std::size_t i = 0; i < n; ++i) anyFf = anyFf || raw[i] == 0xFF;
  if (!anyFf && (whole.data.size() != n || whole.in.errors != 0 || whole.in.breakSeen)) std::abort();
  return 0;
}

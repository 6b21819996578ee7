// Fuzz target: the telnet side of the RFC 2217 line, the parser of what an
// access server sends. The first byte chooses where the input is cut into two
// reads; the rest is the raw stream. Whatever the cut, and fed one byte at a
// time, the data bytes, the line events, the server's state and the client's
// answers must be those of feeding the stream whole (a command may be split
// over reads anywhere). The same bytes taken as data instead, escaped as the
// client escapes its writes, must come through the parser unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "platform/linux/telnet_com_port.h"

namespace {

namespace telnet = platform::linuxdev::telnet;

struct Result {
  telnet::Bytes data;
  telnet::Bytes reply;
  platform::LineInput in;
};

bool Same(const Result& a, const Result& b, const telnet::Parser& pa, const telnet::Parser& pb) {
  const telnet::ServerState& sa = pa.server();
  const telnet::ServerState& sb = pb.server();
  return a.data == b.data && a.reply == b.reply && a.in.errors == b.in.errors && a.in.breakSeen == b.in.breakSeen &&
         sa.comPortGranted == sb.comPortGranted && sa.comPortRefused == sb.comPortRefused &&
         sa.modemState == sb.modemState && sa.signature == sb.signature && pa.broken() == pb.broken() &&
         std::equal(std::begin(sa.answers), std::end(sa.answers), std::begin(sb.answers),
                    [](const auto& x, const auto& y) { return x.count == y.count && x.value == y.value; });
}

// One read through the parser, its data bytes appended to the result.
void Feed(telnet::Parser& parser, const BYTE* raw, std::size_t size, Result& r) {
  std::vector<BYTE> out(size + 1);
  const std::size_t n = parser.Feed(raw, size, out.data(), r.in, r.reply);
  if (n > size) std::abort();  // never more data than raw bytes
  r.data.insert(r.data.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

// Every answer the client owes is a three-byte negotiation: IAC, a verb, an option.
bool WellFormedReplies(const telnet::Bytes& reply) {
  if (reply.size() % 3 != 0) return false;
  for (std::size_t i = 0; i < reply.size(); i += 3) {
    const BYTE verb = reply[i + 1];
    if (reply[i] != telnet::kIac ||
        (verb != telnet::kWill && verb != telnet::kWont && verb != telnet::kDo && verb != telnet::kDont))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const BYTE* raw = data + 1;
  const std::size_t n = size - 1;
  const std::size_t cut = n == 0 ? 0 : data[0] % (n + 1);

  Result whole;
  telnet::Parser p1;
  Feed(p1, raw, n, whole);

  Result split;
  telnet::Parser p2;
  Feed(p2, raw, cut, split);
  Feed(p2, raw + cut, n - cut, split);

  Result bytewise;
  telnet::Parser p3;
  for (std::size_t i = 0; i < n; ++i) Feed(p3, raw + i, 1, bytewise);

  if (!Same(whole, split, p1, p2) || !Same(whole, bytewise, p1, p3)) std::abort();
  if (!WellFormedReplies(whole.reply)) std::abort();
  // Without any IAC there is nothing to take out and nothing to answer.
  bool anyIac = false;
  for (std::size_t i = 0; i < n; ++i) anyIac = anyIac || raw[i] == telnet::kIac;
  if (!anyIac && (whole.data.size() != n || !whole.reply.empty() || whole.in.errors != 0 || whole.in.breakSeen))
    std::abort();

  // The same bytes as the module's data: escaped, then parsed, they come back whole.
  telnet::Bytes wire;
  if (telnet::EscapeData(raw, n, wire, 2 * n) != n) std::abort();
  Result echoed;
  telnet::Parser p4;
  const std::size_t wireCut = wire.empty() ? 0 : data[0] % (wire.size() + 1);
  Feed(p4, wire.data(), wireCut, echoed);
  Feed(p4, wire.data() + wireCut, wire.size() - wireCut, echoed);
  if (echoed.data != telnet::Bytes(raw, raw + n) || !echoed.reply.empty() || echoed.in.errors != 0) std::abort();
  return 0;
}

/*
 * Produces a repeatable byte stream from a seed and checks it on arrival without storing it whole.
 * Sender and verifier each regenerate the bytes from their own running offset, so both must be
 * built with the same pattern and total.
 */
#include "stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common.h"

namespace bench {

// Depends on the seed and index alone, so any part of the stream can be made without the part
// before it; unsigned overflow simply wraps.
std::uint64_t StreamPattern::Word(std::uint64_t index) const {
  std::uint64_t z = seed_ + (index + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Low byte first, as Fill also unpacks a word: offset 13 is byte 5 of word 1, a shift by 40.
std::uint8_t StreamPattern::At(std::uint64_t offset) const {
  return static_cast<std::uint8_t>(Word(offset / 8) >> (8 * (offset % 8)));
}

void StreamPattern::Fill(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t i = 0;
  // Head up to a word boundary, whole words, then the tail.
  while (i < out.size() && (offset + i) % 8 != 0) {
    out[i] = At(offset + i);
    ++i;
  }
  while (i + 8 <= out.size()) {
    std::uint64_t w = Word((offset + i) / 8);
    for (int b = 0; b < 8; ++b) out[i + b] = static_cast<std::uint8_t>(w >> (8 * b));
    i += 8;
  }
  for (; i < out.size(); ++i) out[i] = At(offset + i);
}

StreamSender::StreamSender(StreamPattern pattern, std::uint64_t total, std::size_t chunk)
    : pattern_(pattern), total_(total), buf_(chunk) {}

std::span<const std::uint8_t> StreamSender::Pending() {
  // Refills only once the whole buffer is sent, so after a short write the next call returns the
  // rest: 1000 of 4096 written leaves 3096.
  if (sent_ >= buf_offset_ + buf_len_) {
    buf_offset_ = sent_;
    buf_len_ = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), total_ - sent_));
    pattern_.Fill(buf_offset_, std::span(buf_.data(), buf_len_));
  }
  const std::size_t skip = static_cast<std::size_t>(sent_ - buf_offset_);
  return std::span<const std::uint8_t>(buf_.data() + skip, buf_len_ - skip);
}

void StreamSender::Advance(std::size_t written) { sent_ += written; }

StreamVerifier::StreamVerifier(std::string name, StreamPattern pattern, std::uint64_t total)
    : name_(std::move(name)), pattern_(pattern), total_(total) {}

void StreamVerifier::Accept(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // Checked before the contents: with 98 of 100 received, 5 more bytes fail as 3 beyond the end.
  if (received_ + bytes.size() > total_) {
    throw BenchFailure(name_ + ": " + std::to_string(received_ + bytes.size() - total_) + " bytes arrived beyond the " +
                       std::to_string(total_) + " sent");
  }
  expected_.resize(bytes.size());
  pattern_.Fill(received_, expected_);
  if (std::memcmp(expected_.data(), bytes.data(), bytes.size()) != 0) {
    // memcmp has found a difference, so the search needs no bound.
    std::size_t i = 0;
    while (expected_[i] == bytes[i]) ++i;
    char detail[96];
    std::snprintf(detail, sizeof detail, ": expected 0x%02X, got 0x%02X", expected_[i], bytes[i]);
    throw BenchFailure(name_ + ": byte " + std::to_string(received_ + i) + " of " + std::to_string(total_) +
                       " differs" + detail);
  }
  received_ += bytes.size();
}

}  // namespace bench

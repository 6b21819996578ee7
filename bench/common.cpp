/*
 * File and directory helpers that turn a failed read or write into a BenchFailure naming the path,
 * plus a scratch directory tied to an object's lifetime.
 */
#include "common.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace bench {

void FreshDir(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BenchFailure("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open is caught here too, because output to a failed stream leaves it failed.
  if (!out) throw BenchFailure("cannot write " + path.string());
}

ScratchDir::ScratchDir(const std::filesystem::path& parent, const std::string& prefix) {
  std::filesystem::create_directories(parent);
  std::string templ = (parent / (prefix + ".XXXXXX")).string();
  // mkdtemp fills in the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw SysError("cannot make a scratch directory in " + parent.string());
  path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace bench

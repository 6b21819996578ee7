// Replaceable resources from files; SHA-256 from OpenSSL's libcrypto.
//
// The replacements are installed once, before the update can run, and never
// change afterwards; a mutex still guards the table so that a test may install
// a set while nothing reads.
#include "platform/core/image_files.h"

#include <openssl/evp.h>

#include <deque>
#include <mutex>

#include "platform/core/regular_file.h"
#include "platform/core/trace_internal.h"
#include "platform/resource_table.h"
#include "platform/resources.h"
#include "platform/wide_utf8.h"

namespace platform {
namespace {

struct Replacement {
  std::vector<unsigned char> bytes;
  ResourceEntry entry;
  std::string file;
};

struct Replaced {
  std::mutex mutex;
  std::filesystem::path dir;  // empty: built in
  std::deque<Replacement> all;
};
Replaced& TheReplaced() {
  static Replaced r;
  return r;
}

bool SameName(LPCWSTR a, LPCWSTR b) {
  if (IS_INTRESOURCE(a) || IS_INTRESOURCE(b)) return a == b;
  return EqualNoCase(a, b);
}

const ResourceEntry* Embedded(const ReplaceableResource& r) {
  for (const ResourceEntry& e : ProgramResources())
    if (SameName(e.type, r.type) && SameName(e.name, r.name)) return &e;
  return nullptr;
}

std::string Sha256(const void* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) return "(unavailable)";
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string Line(const std::string& file, const void* data, std::size_t size) {
  return file + " " + std::to_string(size) + " " + Sha256(data, size);
}

}  // namespace

void UseImageDirectory(const std::filesystem::path& dir) {
  std::deque<Replacement> loaded;
  for (const ReplaceableResource& r : ReplaceableResources()) {
    const std::filesystem::path path = dir / r.file;
    const ResourceEntry* embedded = Embedded(r);
    if (embedded == nullptr) throw ImageFileError(path.string() + ": the program has no image of this name");
    // Each image must have its resource's exact length: that is also the
    // bound of the read, so no file can cost more than the image it replaces.
    const std::uintmax_t expected = embedded->size;
    const RegularFileRules rules{"image file", "an", expected, [expected](std::uintmax_t length) {
                                   return length == expected ? std::string()
                                                             : std::to_string(length) + " bytes, the image must be " +
                                                                   std::to_string(expected) + " bytes";
                                 }};
    std::string text;
    try {
      text = ReadRegularFile(path, rules);
    } catch (const RegularFileError& e) {
      throw ImageFileError(e.what());
    }
    std::vector<unsigned char> bytes(text.begin(), text.end());
    Replacement& rep = loaded.emplace_back();
    rep.bytes = std::move(bytes);
    rep.entry = ResourceEntry{embedded->type, embedded->name, rep.bytes.data(), static_cast<DWORD>(rep.bytes.size())};
    rep.file = r.file;
  }
  Replaced& t = TheReplaced();
  std::lock_guard lock(t.mutex);
  t.dir = dir;
  // Entries handed out before stay valid: the old set is kept (it is at most
  // one set per start of the program, or per test).
  for (auto& rep : loaded) t.all.push_front(std::move(rep));
}

std::vector<std::string> ImageSetLines() {
  Replaced& t = TheReplaced();
  std::lock_guard lock(t.mutex);
  std::vector<std::string> lines{t.dir.empty() ? "images in use: built in" : "images in use: " + t.dir.string()};
  for (const ReplaceableResource& r : ReplaceableResources()) {
    const ResourceEntry* e = nullptr;
    for (const Replacement& rep : t.all)
      if (SameName(rep.entry.type, r.type) && SameName(rep.entry.name, r.name)) {
        e = &rep.entry;
        break;
      }
    if (e == nullptr) e = Embedded(r);
    if (e != nullptr) lines.push_back(Line(r.file, e->data, e->size));
  }
  return lines;
}

void TraceImageSet() {
  for (const std::string& line : ImageSetLines()) WriteTrace(FromUtf8(line) + L"\r\n");
}

namespace internal {

const ResourceEntry* ReplacedResource(const wchar_t* type, const wchar_t* name) {
  Replaced& t = TheReplaced();
  std::lock_guard lock(t.mutex);
  for (const Replacement& rep : t.all)
    if (SameName(rep.entry.type, type) && SameName(rep.entry.name, name)) return &rep.entry;
  return nullptr;
}

bool IsReplacement(const ResourceEntry* entry) {
  Replaced& t = TheReplaced();
  std::lock_guard lock(t.mutex);
  for (const Replacement& rep : t.all)
    if (&rep.entry == entry) return true;
  return false;
}

}  // namespace internal
}  // namespace platform

// The image set in use; SHA-256 and Ed25519 from OpenSSL's libcrypto, the
// manifest read with toml++.
//
// The set is installed once, before the update can run, and never changes
// afterwards; a mutex still guards it so that a test may install a set while
// nothing reads. Until a set is installed the built-in one is in use, judged
// on first use.
#include "platform/core/image_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <toml++/toml.h>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/core/regular_file.h"
#include "platform/core/settings.h"
#include "platform/core/trace_internal.h"
#include "platform/resource_table.h"
#include "platform/resources.h"
#include "platform/wide_utf8.h"

namespace platform {
namespace {

constexpr const char* kManifestFile = "manifest.toml";
constexpr const char* kSignatureFile = "manifest.toml.sig";
constexpr std::uintmax_t kMaxManifestBytes = 64 * 1024;
constexpr std::uintmax_t kSignatureBytes = 64;  // a raw Ed25519 signature
constexpr std::uintmax_t kMaxKeyBytes = 16 * 1024;

struct Replacement {
  std::vector<unsigned char> bytes;
  ResourceEntry entry;
};

// One image of the set in use, as the reports show it.
struct ImageFacts {
  std::string file;
  std::uint64_t length = 0;
  std::string sha256;
};

// The set in use. Phases: none installed yet (the built-in set is judged on
// first use), then installed for good (a test may install another).
struct InstalledSet {
  std::mutex mutex;
  bool judged = false;
  ImageSetInfo info;
  std::string verifiedWhy;  // why not verified, for the report
  std::vector<ImageFacts> facts;
  std::deque<Replacement> all;                // every replacement ever installed: handed-out entries stay valid
  std::vector<const ResourceEntry*> current;  // those of the set in use, in `all`
};
InstalledSet& TheSet() {
  static InstalledSet s;
  return s;
}

bool SameName(LPCWSTR a, LPCWSTR b) {
  if (IS_INTRESOURCE(a) || IS_INTRESOURCE(b)) return a == b;
  return EqualNoCase(a, b);
}

const ResourceEntry* Embedded(LPCWSTR type, LPCWSTR name) {
  for (const ResourceEntry& e : ProgramResources())
    if (SameName(e.type, type) && SameName(e.name, name)) return &e;
  return nullptr;
}

std::string_view EmbeddedText(LPCWSTR name) {
  const ResourceEntry* e = Embedded(kTextResourceType, name);
  if (e == nullptr || e->size == 0) return {};
  return {static_cast<const char*>(e->data), e->size};
}

// A set's bytes, before it is installed.
struct CandidateImage {
  const ReplaceableResource* resource;
  std::string_view bytes;
};
struct Candidate {
  std::string source;  // "built in" or the folder
  std::optional<std::filesystem::path> dir;
  std::vector<CandidateImage> images;
  std::deque<Replacement> replacements;  // the folder's bytes
  std::optional<std::string> manifest;
  std::optional<std::string> signature;
};

std::string ReadOne(const std::filesystem::path& path, std::string_view kind, std::string_view article,
                    std::uintmax_t maxBytes, std::function<std::string(std::uintmax_t)> lengthRefused) {
  const RegularFileRules rules{kind, article, maxBytes, std::move(lengthRefused)};
  try {
    return ReadRegularFile(path, rules);
  } catch (const RegularFileError& e) {
    throw ImageFileError(e.what());
  }
}

bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

Candidate FromFolder(const std::filesystem::path& dir) {
  Candidate c;
  c.source = dir.string();
  c.dir = dir;
  for (const ReplaceableResource& r : ReplaceableResources()) {
    const std::filesystem::path path = dir / r.file;
    // Each image must have its exact length: that is also the bound of the
    // read, so no file can cost more than the image it replaces.
    const std::uintmax_t expected = r.length;
    std::string text = ReadOne(path, "image file", "an", expected, [expected](std::uintmax_t length) {
      return length == expected
                 ? std::string()
                 : std::to_string(length) + " bytes, the image must be " + std::to_string(expected) + " bytes";
    });
    Replacement& rep = c.replacements.emplace_back();
    rep.bytes.assign(text.begin(), text.end());
    const ResourceEntry* embedded = Embedded(r.type, r.name);
    rep.entry =
        ResourceEntry{embedded != nullptr ? embedded->type : r.type, embedded != nullptr ? embedded->name : r.name,
                      rep.bytes.data(), static_cast<DWORD>(rep.bytes.size())};
  }
  for (std::size_t i = 0; i < ReplaceableResources().size(); ++i) {
    const Replacement& rep = c.replacements[i];
    c.images.push_back(
        {&ReplaceableResources()[i], {reinterpret_cast<const char*>(rep.bytes.data()), rep.bytes.size()}});
  }
  if (Exists(dir / kManifestFile))
    c.manifest = ReadOne(dir / kManifestFile, "manifest", "a", kMaxManifestBytes, [](std::uintmax_t length) {
      return length <= kMaxManifestBytes ? std::string()
                                         : "larger than " + std::to_string(kMaxManifestBytes) + " bytes";
    });
  if (Exists(dir / kSignatureFile))
    c.signature = ReadOne(dir / kSignatureFile, "signature file", "a", kSignatureBytes, [](std::uintmax_t length) {
      return length == kSignatureBytes ? std::string()
                                       : std::to_string(length) + " bytes, an Ed25519 signature is 64 bytes";
    });
  return c;
}

// The built-in set; none when the build carries no images.
std::optional<Candidate> BuiltIn() {
  Candidate c;
  c.source = "built in";
  for (const ReplaceableResource& r : ReplaceableResources()) {
    const ResourceEntry* e = Embedded(r.type, r.name);
    if (e == nullptr || e->size != r.length) return std::nullopt;
    c.images.push_back({&r, {static_cast<const char*>(e->data), e->size}});
  }
  if (const std::string_view m = EmbeddedText(kManifestResource); !m.empty()) c.manifest = std::string(m);
  if (const std::string_view s = EmbeddedText(kManifestSignatureResource); !s.empty()) c.signature = std::string(s);
  return c;
}

// The folder a build without built-in images looks in when no setting names
// one: used when it holds any image of the set.
std::optional<std::filesystem::path> DefaultFolder() {
  const std::string_view dir = EmbeddedText(kDefaultImageDirResource);
  if (dir.empty()) return std::nullopt;
  for (const ReplaceableResource& r : ReplaceableResources())
    if (Exists(std::filesystem::path(dir) / r.file)) return std::filesystem::path(dir);
  return std::nullopt;
}

std::string Where(const Candidate& c, const char* file) {
  return c.dir ? (*c.dir / file).string() : std::string("the built-in ") + file;
}

// The manifest against the images: every file listed, with its length and SHA-256.
void CheckAgainstManifest(const Candidate& c, const Manifest& m, const std::vector<ImageFacts>& facts) {
  const std::string where = Where(c, kManifestFile);
  for (const ImageFacts& f : facts) {
    const auto listed =
        std::find_if(m.images.begin(), m.images.end(), [&](const ManifestImage& i) { return i.file == f.file; });
    if (listed == m.images.end()) throw ImageFileError(where + ": lists no " + f.file);
    const std::string image = c.dir ? (*c.dir / f.file).string() : "the built-in " + f.file;
    if (listed->length != f.length)
      throw ImageFileError(image + ": " + std::to_string(f.length) + " bytes, " + where + " says " +
                           std::to_string(listed->length));
    if (listed->sha256 != f.sha256)
      throw ImageFileError(image + ": SHA-256 " + f.sha256 + ", " + where + " says " + listed->sha256);
  }
}

// The key files of `keys`, by name: *.pem.
std::vector<std::filesystem::path> KeyFiles(const std::filesystem::path& keys) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(keys, ec);
  if (ec) throw ImageFileError("[images] keys: " + keys.string() + ": " + SystemReason(ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) throw ImageFileError("[images] keys: " + keys.string() + ": " + SystemReason(ec.value()));
    if (it->path().extension() == ".pem") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) throw ImageFileError("[images] keys: " + keys.string() + " holds no public key (*.pem)");
  return files;
}

// The key file that verifies the set's signature; ImageFileError when none does.
std::string Verify(const Candidate& c, const std::filesystem::path& keys) {
  const std::vector<std::filesystem::path> files = KeyFiles(keys);
  if (!c.manifest)
    throw ImageFileError(Where(c, kManifestFile) + ": no such file; [images] keys = \"" + keys.string() +
                         "\" takes only a signed set");
  if (!c.signature)
    throw ImageFileError(Where(c, kSignatureFile) + ": no such file; [images] keys = \"" + keys.string() +
                         "\" takes only a signed set");
  for (const std::filesystem::path& file : files) {
    const std::string pem = ReadOne(file, "key file", "a", kMaxKeyBytes, [](std::uintmax_t length) {
      return length <= kMaxKeyBytes ? std::string() : "larger than " + std::to_string(kMaxKeyBytes) + " bytes";
    });
    if (SignatureVerifies(*c.manifest, *c.signature, pem, file.string())) return file.string();
  }
  throw ImageFileError(Where(c, kSignatureFile) + ": no key in " + keys.string() + " verifies the signature of " +
                       Where(c, kManifestFile));
}

// Whether the images are the generated stand-ins: the same SHA-256 as the
// stand-ins' manifest gives for each.
bool AreStandIns(const std::vector<ImageFacts>& facts) {
  const std::string_view text = EmbeddedText(kStandInManifestResource);
  if (text.empty()) return false;
  Manifest standIns;
  try {
    standIns = ParseManifest(text, "the stand-ins' manifest");
  } catch (const ImageFileError&) {
    return false;
  }
  for (const ImageFacts& f : facts) {
    const auto it = std::find_if(standIns.images.begin(), standIns.images.end(),
                                 [&](const ManifestImage& i) { return i.file == f.file; });
    if (it == standIns.images.end() || it->sha256 != f.sha256) return false;
  }
  return !facts.empty();
}

struct Judged {
  ImageSetInfo info;
  std::string verifiedWhy;
  std::vector<ImageFacts> facts;
};

Judged Judge(const Candidate& c, const std::optional<std::filesystem::path>& keys) {
  Judged j;
  j.info.source = c.source;
  for (const CandidateImage& i : c.images)
    j.facts.push_back({i.resource->file, i.bytes.size(), Sha256Hex(i.bytes.data(), i.bytes.size())});
  // The signature first: a manifest no key vouches for is refused as such,
  // whatever it says.
  if (keys) {
    j.info.verifiedBy = Verify(c, *keys);
    j.info.verified = true;
  } else {
    j.verifiedWhy = c.signature ? "the signature is not checked without [images] keys" : "no [images] keys";
  }
  if (c.manifest) {
    const Manifest m = ParseManifest(*c.manifest, Where(c, kManifestFile));
    CheckAgainstManifest(c, m, j.facts);
    j.info.version = m.version;
  }
  j.info.standIns = AreStandIns(j.facts);
  return j;
}

Judged NoImages() {
  Judged j;
  j.info.present = false;
  j.info.source = "none";
  j.verifiedWhy = "no images";
  return j;
}

// The built-in set (or the default folder, or none) judged without keys: the
// set in use of a program that installed none.
void JudgeDefaultLocked(InstalledSet& s) {
  if (s.judged) return;
  s.judged = true;
  Judged j = NoImages();
  try {
    if (const std::optional<Candidate> c = BuiltIn()) j = Judge(*c, std::nullopt);
  } catch (const ImageFileError& e) {
    // A built-in set that differs from its own manifest is a broken build;
    // UseImageSet, which every start calls, refuses it with the reason.
    j = NoImages();
    j.verifiedWhy = e.what();
  }
  s.info = j.info;
  s.verifiedWhy = j.verifiedWhy;
  s.facts = j.facts;
}

}  // namespace

std::string Sha256Hex(const void* data, std::size_t size) {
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

Manifest ParseManifest(std::string_view text, const std::string& where) {
  auto fail = [&where](const toml::source_region& at, const std::string& why) -> ImageFileError {
    return ImageFileError(where + ": line " + std::to_string(at.begin.line) + ": " + why);
  };
  toml::table table;
  try {
    table = toml::parse(text, where);
  } catch (const toml::parse_error& e) {
    throw ImageFileError(where + ": line " + std::to_string(e.source().begin.line) + ": " +
                         std::string(e.description()));
  }
  Manifest m;
  bool haveVersion = false;
  for (auto&& [key, node] : table) {
    if (key.str() == "version") {
      const auto* v = node.as_string();
      if (v == nullptr || v->get().empty()) throw fail(node.source(), "version: expected a string that is not empty");
      m.version = v->get();
      haveVersion = true;
    } else if (key.str() == "image") {
      const auto* array = node.as_array();
      if (array == nullptr || !array->is_array_of_tables())
        throw fail(node.source(), "image: expected [[image]] tables");
      for (const toml::node& entry : *array) {
        const toml::table& t = *entry.as_table();
        ManifestImage image;
        bool file = false, length = false, sha = false;
        for (auto&& [k, v] : t) {
          if (k.str() == "file" && v.is_string()) {
            image.file = v.as_string()->get();
            file = true;
          } else if (k.str() == "length" && v.is_integer() && v.as_integer()->get() >= 0) {
            image.length = static_cast<std::uint64_t>(v.as_integer()->get());
            length = true;
          } else if (k.str() == "sha256" && v.is_string()) {
            image.sha256 = v.as_string()->get();
            if (image.sha256.size() != 64 || image.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
              throw fail(v.source(), "sha256: expected 64 lower-case hex digits");
            sha = true;
          } else if (k.str() == "file" || k.str() == "length" || k.str() == "sha256") {
            throw fail(v.source(), std::string(k.str()) +
                                       (k.str() == "length" ? ": expected a length in bytes" : ": expected a string"));
          } else {
            throw fail(k.source(), "image." + std::string(k.str()) + ": unknown key");
          }
        }
        if (!file || !length || !sha) throw fail(t.source(), "an [[image]] needs file, length and sha256");
        const auto& files = ReplaceableResources();
        if (std::none_of(files.begin(), files.end(),
                         [&](const ReplaceableResource& r) { return image.file == r.file; }))
          throw fail(t.source(), "\"" + image.file + "\" is no image of the set");
        if (std::any_of(m.images.begin(), m.images.end(), [&](const ManifestImage& i) { return i.file == image.file; }))
          throw fail(t.source(), "\"" + image.file + "\" is listed twice");
        m.images.push_back(std::move(image));
      }
    } else {
      throw fail(key.source(), std::string(key.str()) + ": unknown key");
    }
  }
  if (!haveVersion) throw ImageFileError(where + ": no version");
  return m;
}

bool SignatureVerifies(std::string_view message, std::string_view signature, std::string_view publicKeyPem,
                       const std::string& where) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())), &BIO_free);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    ERR_clear_error();
    throw ImageFileError(where + ": not an Ed25519 public key in PEM form");
  }
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 signs the message itself: no digest is named.
  const bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

void UseImageSet(const ImageSetChoice& choice) {
  std::optional<std::filesystem::path> dir = choice.dir;
  std::optional<Candidate> candidate;
  if (!dir && !BuiltIn()) dir = DefaultFolder();
  if (dir)
    candidate = FromFolder(*dir);
  else
    candidate = BuiltIn();
  Judged j = candidate ? Judge(*candidate, choice.keys) : NoImages();

  InstalledSet& s = TheSet();
  std::lock_guard lock(s.mutex);
  s.judged = true;
  s.info = j.info;
  s.verifiedWhy = j.verifiedWhy;
  s.facts = j.facts;
  s.current.clear();
  if (candidate) {
    for (Replacement& rep : candidate->replacements) {
      s.all.push_front(std::move(rep));
      s.current.push_back(&s.all.front().entry);
    }
  }
}

ImageSetInfo ImageSetInUse() {
  InstalledSet& s = TheSet();
  std::lock_guard lock(s.mutex);
  JudgeDefaultLocked(s);
  return s.info;
}

std::string ImagesRefusal() {
  const ImageSetInfo info = ImageSetInUse();
  if (!info.present || (info.standIns && !CurrentSettings().imagesStandIns)) return kStandInRefusal;
  return {};
}

std::vector<std::string> ImageSetLines() {
  InstalledSet& s = TheSet();
  std::lock_guard lock(s.mutex);
  JudgeDefaultLocked(s);
  std::vector<std::string> lines{"images in use: " + s.info.source};
  for (const ImageFacts& f : s.facts) lines.push_back(f.file + " " + std::to_string(f.length) + " " + f.sha256);
  return lines;
}

std::vector<std::string> ImageSetTrustLines() {
  InstalledSet& s = TheSet();
  std::lock_guard lock(s.mutex);
  JudgeDefaultLocked(s);
  std::vector<std::string> lines;
  if (!s.info.present) {
    lines.push_back("images: this build carries none; give --images DIR or [images] dir");
    return lines;
  }
  lines.push_back("images version: " +
                  (s.info.version.empty() ? std::string("unknown (no manifest.toml)") : s.info.version));
  lines.push_back(s.info.verified ? "images verified: signature by " + s.info.verifiedBy
                                  : "images verified: no (" + s.verifiedWhy + ")");
  if (s.info.standIns) lines.push_back("images are the generated stand-ins: for a simulator, never for a module");
  return lines;
}

void TraceImageSet() {
  const std::vector<std::string> lines = ImageSetLines();
  WriteTrace(FromUtf8(lines.front()) + L"\r\n");
  for (const std::string& line : ImageSetTrustLines()) WriteTrace(FromUtf8(line) + L"\r\n");
  for (std::size_t i = 1; i < lines.size(); ++i) WriteTrace(FromUtf8(lines[i]) + L"\r\n");
}

namespace internal {

const ResourceEntry* ReplacedResource(const wchar_t* type, const wchar_t* name) {
  InstalledSet& s = TheSet();
  std::lock_guard lock(s.mutex);
  for (const ResourceEntry* entry : s.current)
    if (SameName(entry->type, type) && SameName(entry->name, name)) return entry;
  return nullptr;
}

bool IsReplacement(const ResourceEntry* entry) {
  InstalledSet& s = TheSet();
  std::lock_guard lock(s.mutex);
  for (const Replacement& rep : s.all)
    if (&rep.entry == entry) return true;
  return false;
}

}  // namespace internal
}  // namespace platform

// The image set in use: a folder's set checked against its manifest, the
// manifest's signature against the keys of [images] keys, the generated
// stand-ins known wherever they are read from, and the manifest's format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "platform/core/image_files.h"
#include "platform/core/settings.h"
#include "platform/images.h"
#include "support/platform_test_util.h"

namespace {

using platform_test::TempDir;
using ::testing::HasSubstr;

// Binary mode keeps each byte as it is on disk, which the lengths and hashes need. A file that
// cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The braces still pick the iterator-range constructor, since stream iterators do not convert to
  // char.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// line may read the file back.
void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// An Ed25519 key pair, as `openssl genpkey -algorithm ed25519` makes one.
class Key {
 public:
  // Each object generates its own pair, so two Key objects never stand for the same signer.
  Key() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}
  std::string PublicPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The data pointer leads into memory the BIO owns, so the string must copy it here, before
    // `bio` is freed on return.
    return {data, static_cast<std::size_t>(size)};
  }
  // The raw 64-byte signature, as `openssl pkeyutl -sign -rawin` writes it.
  std::string Sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest stays null, and the message must go through the
    // one-shot EVP_DigestSign instead of update and final calls.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    std::string sig(64, '\0');
    // In and out: the room in the buffer before the call, the length of the signature after it.
    std::size_t length = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    sig.resize(length);
    return sig;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

const char* const kImages[] = {"boot1.bin", "boot2.bin", "file_size.bin", "firmware.bin"};

std::string ManifestFor(const std::filesystem::path& dir, const std::string& version) {
  std::string m = "version = \"" + version + "\"\n";
  for (const char* name : kImages) {
    const std::string bytes = ReadFile(dir / name);
    m += "\n[[image]]\nfile = \"" + std::string(name) + "\"\nlength = " + std::to_string(bytes.size()) +
         "\nsha256 = \"" + platform::Sha256Hex(bytes.data(), bytes.size()) + "\"\n";
  }
  return m;
}

class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override { platform::InstallSettings(platform::Settings{}); }
  void TearDown() override {
    // The built-in set again for whatever runs next in this process.
    platform::UseImageSet({});
    platform::InstallSettings(platform::Settings{});
  }
  // A vendor's set: the build's images with other contents, its manifest
  // signed with `vendor_`, whose public key is the one file of keys/.
  std::filesystem::path VendorSet() {
    // Returns the set's folder with everything in it valid, so a test can break one thing at a
    // time. It may be called again in a test: `vendor_` lives as long as the fixture, so the key
    // stays the same.
    const std::filesystem::path dir = tmp_.path() / "set";
    std::filesystem::create_directories(dir);
    for (const char* name : kImages) {
      std::string bytes = ReadFile(std::filesystem::path(DUPLINK_IMAGE_DIR) / name);
      // Flips bits in bytes 0, 11, 22 and so on. XOR with a value other than zero changes each of
      // them but keeps the length, so the hashes differ from the build's images and the lengths do
      // not. file_size.bin is copied unchanged.
      if (std::string(name) != "file_size.bin")
        for (std::size_t i = 0; i < bytes.size(); i += 11) bytes[i] = static_cast<char>(bytes[i] ^ 0x3C);
      WriteFile(dir / name, bytes);
    }
    // One string is both written and signed: the signature covers the manifest's exact bytes, and
    // a second rendering that differed by a blank would not verify.
    const std::string manifest = ManifestFor(dir, "vendor 2.1");
    WriteFile(dir / "manifest.toml", manifest);
    WriteFile(dir / "manifest.toml.sig", vendor_.Sign(manifest));
    std::filesystem::create_directories(keys());
    WriteFile(keys() / "vendor.pem", vendor_.PublicPem());
    return dir;
  }
  // Beside the set's folder, not in it, so the keys are no part of the set they vouch for.
  std::filesystem::path keys() const { return tmp_.path() / "keys"; }

  TempDir tmp_;
  Key vendor_;
};

// Every case starts from a fresh valid set, makes one change and loads it with the key folder. The
// expected text is only a part of the message, since the full one also carries temporary paths.
TEST_F(ImageFiles, SignedSets) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& set, const std::filesystem::path& keys)> change;
    const char* refusal;  // empty: taken, verified
  };
  // Its public half is in the key folder only where a case writes it there.
  const Key other;
  const Case cases[] = {
      {"a good signature", [](auto&, auto&) {}, ""},
      {"a changed image",
       [](const std::filesystem::path& set, auto&) {
         std::string fw = ReadFile(set / "firmware.bin");
         // One flipped bit leaves the length and the signed manifest as they were, so the image's
         // hash alone can give this set away.
         fw[1000] = static_cast<char>(fw[1000] ^ 1);
         WriteFile(set / "firmware.bin", fw);
       },
       "firmware.bin: SHA-256 "},
      {"a changed manifest",
       [](const std::filesystem::path& set, auto&) {
         // A comment changes nothing the TOML parser reports, yet the set is refused: the
         // signature is over bytes, not over meaning.
         WriteFile(set / "manifest.toml", ReadFile(set / "manifest.toml") + "# edited\n");
       },
       "manifest.toml.sig: no key in "},
      {"a key not in the folder",
       [&other](const std::filesystem::path& set, auto&) {
         // The signature itself is sound and fits the manifest; only its signer is unknown to the
         // folder.
         WriteFile(set / "manifest.toml.sig", other.Sign(ReadFile(set / "manifest.toml")));
       },
       "manifest.toml.sig: no key in "},
      {"a second key that verifies",
       [&other](const std::filesystem::path& set, const std::filesystem::path& keys) {
         // vendor.pem stays in the folder and does not match this signature: one matching key is
         // enough.
         WriteFile(keys / "a-other.pem", other.PublicPem());
         WriteFile(set / "manifest.toml.sig", other.Sign(ReadFile(set / "manifest.toml")));
       },
       ""},
      {"no signature",
       [](const std::filesystem::path& set, auto&) { std::filesystem::remove(set / "manifest.toml.sig"); },
       "manifest.toml.sig: no such file; [images] keys = "},
      {"no manifest", [](const std::filesystem::path& set, auto&) { std::filesystem::remove(set / "manifest.toml"); },
       "manifest.toml: no such file; [images] keys = "},
      {"a signature of another length",
       [](const std::filesystem::path& set, auto&) {
         // 64 bytes and one more make the 65 of the message.
         WriteFile(set / "manifest.toml.sig", ReadFile(set / "manifest.toml.sig") + "x");
       },
       "manifest.toml.sig: 65 bytes, an Ed25519 signature is 64 bytes"},
      {"no key in the folder",
       [](auto&, const std::filesystem::path& keys) { std::filesystem::remove(keys / "vendor.pem"); },
       "holds no public key (*.pem)"},
      {"a key file that is no key",
       [](auto&, const std::filesystem::path& keys) { WriteFile(keys / "0-notes.pem", "not a key\n"); },
       "0-notes.pem: not an Ed25519 public key in PEM form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the files of one case would reach the next, such as a-other.pem, whose key
    // would still be accepted.
    std::filesystem::remove_all(tmp_.path());
    std::filesystem::create_directories(tmp_.path());
    const std::filesystem::path set = VendorSet();
    c.change(set, keys());
    // Back to the built-in set, because an accepted case leaves its own in use. Otherwise the last
    // check of a refused case could see the set of an earlier one.
    platform::UseImageSet({});
    if (std::string(c.refusal).empty()) {
      ASSERT_NO_THROW(platform::UseImageSet({set, keys()}));
      const platform::ImageSetInfo info = platform::ImageSetInUse();
      EXPECT_EQ(info.source, set.string());
      EXPECT_EQ(info.version, "vendor 2.1");
      EXPECT_TRUE(info.verified);
      EXPECT_FALSE(info.standIns);
      EXPECT_THAT(platform::ImageSetTrustLines(), ::testing::Contains(HasSubstr("images verified: signature by")));
      continue;
    }
    try {
      platform::UseImageSet({set, keys()});
      // Records the failure and goes on, so the remaining cases still run.
      ADD_FAILURE() << "the set was taken";
    } catch (const platform::ImageFileError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.refusal));
    }
    // Nothing of the refused set is in use.
    EXPECT_EQ(platform::ImageSetInUse().source, "built in");
  }
}

TEST_F(ImageFiles, AManifestIsCheckedWithoutKeys) {
  const std::filesystem::path set = VendorSet();
  // With no key folder the manifest is still compared with the files, but nothing is verified; the
  // signature file lying there makes no difference.
  ASSERT_NO_THROW(platform::UseImageSet({set, std::nullopt}));
  EXPECT_EQ(platform::ImageSetInUse().version, "vendor 2.1");
  EXPECT_FALSE(platform::ImageSetInUse().verified);

  std::string manifest = ReadFile(set / "manifest.toml");
  // The 13 characters of "length = 7414" are replaced by as many. This relies on boot2.bin being
  // 7414 bytes long: if the image changes size, find() returns npos and replace() throws, so both
  // numbers here and the message below must follow it.
  manifest.replace(manifest.find("length = 7414"), 13, "length = 7415");
  WriteFile(set / "manifest.toml", manifest);
  try {
    platform::UseImageSet({set, std::nullopt});
    ADD_FAILURE() << "a set that differs from its manifest was taken";
  } catch (const platform::ImageFileError& e) {
    EXPECT_THAT(e.what(), HasSubstr("boot2.bin: 7414 bytes, " + (set / "manifest.toml").string() + " says 7415"));
  }

  // No manifest: taken, of no known version.
  std::filesystem::remove(set / "manifest.toml");
  ASSERT_NO_THROW(platform::UseImageSet({set, std::nullopt}));
  EXPECT_EQ(platform::ImageSetInUse().version, "");
  EXPECT_THAT(platform::ImageSetTrustLines(), ::testing::Contains("images version: unknown (no manifest.toml)"));
}

TEST_F(ImageFiles, TheStandInsAreKnownWhereverTheyComeFrom) {
  // Only the images are copied, no manifest, so they must be recognised by what they hold.
  const std::filesystem::path copy = tmp_.path() / "copy";
  std::filesystem::create_directories(copy);
  for (const char* name : kImages)
    std::filesystem::copy_file(std::filesystem::path(DUPLINK_IMAGE_DIR) / name, copy / name);
  struct Case {
    const char* name;
    platform::ImageSetChoice choice;
    bool standIns;
  };
  // VendorSet() runs once, while the table is built; the empty choice means the built-in set.
  const Case cases[] = {
      {"built in", {}, true},
      {"a copy in a folder", {copy, std::nullopt}, true},
      {"a vendor's set", {VendorSet(), std::nullopt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::UseImageSet(c.choice);
    EXPECT_EQ(platform::ImageSetInUse().standIns, c.standIns);
    // An empty string means that the images may be used.
    EXPECT_EQ(platform::ImagesRefusal(), c.standIns ? platform::kStandInRefusal : "");
    platform::Settings allowed;
    allowed.imagesStandIns = true;
    platform::InstallSettings(allowed);
    EXPECT_EQ(platform::ImagesRefusal(), "") << "with [images] stand_ins = true";
    // The next case expects the default refusal again.
    platform::InstallSettings(platform::Settings{});
  }
  platform::UseImageSet({});
  EXPECT_EQ(platform::ImageSetInUse().version, "stand-in 1");
}

TEST(ImageManifest, Format) {
  // Parsing looks at the form of a hash only, so 64 equal digits will do.
  const std::string sha(64, 'a');
  const std::string image = "[[image]]\nfile = \"boot1.bin\"\nlength = 184\nsha256 = \"" + sha + "\"\n";
  const platform::Manifest m = platform::ParseManifest("version = \"2.1\"\n" + image, "m.toml");
  EXPECT_EQ(m.version, "2.1");
  // Fatal, because the lines below index the first image.
  ASSERT_EQ(m.images.size(), 1u);
  EXPECT_EQ(m.images[0].file, "boot1.bin");
  EXPECT_EQ(m.images[0].length, 184u);
  EXPECT_EQ(m.images[0].sha256, sha);

  struct Bad {
    const char* name;
    std::string text;
    const char* why;
  };
  const Bad cases[] = {
      {"no version", image, "m.toml: no version"},
      {"an empty version", "version = \"\"\n", "m.toml: line 1: version: expected a string that is not empty"},
      {"a number for a version", "version = 2\n", "line 1: version: expected a string"},
      {"an unknown key", "version = \"1\"\nname = \"x\"\n", "m.toml: line 2: name: unknown key"},
      {"image as a table", "version = \"1\"\n[image]\nfile = \"boot1.bin\"\n", "image: expected [[image]] tables"},
      {"an image without its hash", "version = \"1\"\n[[image]]\nfile = \"boot1.bin\"\nlength = 184\n",
       "an [[image]] needs file, length and sha256"},
      {"a hash in capitals",
       "version = \"1\"\n[[image]]\nfile = \"boot1.bin\"\nlength = 184\nsha256 = \"" + std::string(64, 'A') + "\"\n",
       "line 5: sha256: expected 64 lower-case hex digits"},
      {"a short hash", "version = \"1\"\n[[image]]\nfile = \"boot1.bin\"\nlength = 184\nsha256 = \"abc\"\n",
       "sha256: expected 64 lower-case hex digits"},
      {"a length as text",
       "version = \"1\"\n[[image]]\nfile = \"boot1.bin\"\nlength = \"184\"\nsha256 = \"" + sha + "\"\n",
       "line 4: length: expected a length in bytes"},
      {"a file of no image", "version = \"1\"\n[[image]]\nfile = \"boot3.bin\"\nlength = 1\nsha256 = \"" + sha + "\"\n",
       "\"boot3.bin\" is no image of the set"},
      {"a file twice", "version = \"1\"\n" + image + image, "\"boot1.bin\" is listed twice"},
      {"an unknown image key", "version = \"1\"\n[[image]]\nfile = \"boot1.bin\"\nsize = 1\n",
       "image.size: unknown key"},
      {"not TOML", "version = \n", "m.toml: line 1: "},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      platform::ParseManifest(c.text, "m.toml");
      ADD_FAILURE() << "taken";
    } catch (const platform::ImageFileError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.why));
    }
  }
}

}  // namespace

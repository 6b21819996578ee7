// The image set: stage numbers, traces, and the images against the build's files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/errors.h"
#include "platform/test/test_platform.h"
#include "update/image_set.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A file that cannot be opened yields an empty vector rather than an error, because the iterator
// of a failed stream equals the end iterator; callers notice it by the size.
std::vector<BYTE> ReadImageFile(const char* name) {
  std::ifstream in(std::string(DUPLINK_IMAGE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ImageSetTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::test::Reset(); }
};

TEST_F(ImageSetTest, StagesOutsideTheSetGiveNullAndNoTrace) {
  // Valid stages are 1 to 4, so 0 and 5 are the nearest misses; 0xFFFFFFFF is also what 0 - 1
  // wraps to in a UINT.
  for (UINT stage : {0u, 5u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(stage);
    EXPECT_EQ(LoadStageImage(stage), nullptr);
  }
  EXPECT_THAT(platform::test::TraceLines(), IsEmpty());
}

TEST_F(ImageSetTest, EachStageGivesItsImageWithItsTraces) {
  struct Case {
    UINT stage;
    const char* file;
    std::size_t length;
    const wchar_t* trace;
  };
  const Case cases[] = {
      {1, "boot1.bin", 184, L"get resource IDR_BOOT1 succeed!!!!\r\n"},
      {2, "boot2.bin", 7414, L"get resource IDR_BOOT2 succeed!!!!\r\n"},
      {3, "file_size.bin", 3, L"get resource IDR_FILE_SIZE succeed!!!!\r\n"},
      {4, "firmware.bin", 2528240, L"get resource IDR_FW succeed!!!!\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Each pass expects exactly its own two lines, so those of the stage before must go first.
    platform::test::ClearTrace();
    const BYTE* image = LoadStageImage(c.stage);
    ASSERT_NE(image, nullptr);
    const std::vector<BYTE> expected = ReadImageFile(c.file);
    // Fatal on purpose: the comparison below takes its length from the file, so an empty one would
    // match anything and an overlong one would read past the image.
    ASSERT_EQ(expected.size(), c.length);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image));
    // Stages count from 1 and the array from 0: stage 4 is ImageSet[3].
    EXPECT_EQ(ImageSet[c.stage - 1].length, c.length);
    EXPECT_THAT(platform::test::TraceLines(), ElementsAre(c.trace, L"Yes, we lock resources!!!!\r\n"));
  }
  EXPECT_EQ(ReadImageFile("file_size.bin"), (std::vector<BYTE>{0x3F, 0xA0, 0x00}));
}

TEST_F(ImageSetTest, SameStageGivesTheSameBytesInPlace) {
  const BYTE* first = LoadStageImage(4);
  const BYTE* second = LoadStageImage(4);
  ASSERT_NE(first, nullptr);
  // Equal addresses, not just equal contents: a repeated load hands out no fresh copy.
  EXPECT_EQ(first, second);
  EXPECT_TRUE(std::equal(first, first + 2528240, second));
}

TEST_F(ImageSetTest, MissingOrUnloadableImageGivesNull) {
  platform::test::FailCall("FindResourceW", ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(LoadStageImage(1), nullptr);
  EXPECT_THAT(platform::test::TraceLines(), IsEmpty());  // not found: no look-up trace

  // The look-up failure was spent on stage 1, so stage 2 is found and traced; the missing lock
  // trace shows that it stopped at the load.
  platform::test::FailCall("LoadResource", ERROR_RESOURCE_DATA_NOT_FOUND);
  EXPECT_EQ(LoadStageImage(2), nullptr);
  EXPECT_THAT(platform::test::TraceLines(), ElementsAre(L"get resource IDR_BOOT2 succeed!!!!\r\n"));
}

}  // namespace

#include <gtest/gtest.h>

#include <vector>

#include "res/resource.h"
#include "tests/ui/UiTestUtil.h"
#include "ui/SkinImage.h"

namespace {

struct ImageCase {
  UINT id;
  int width;
  int height;
};
const ImageCase kImages[] = {
    {IDB_PNG_BG, 391, 170},
    {IDB_PNG_LOGO, 89, 75},
    {IDB_PNG_GLOW, 297, 88},
    {IDB_PNG_BUTTON, 168, 128},
    {IDB_PNG_PROGRESS_FRAME, 285, 24},
    {IDB_PNG_PROGRESS_FILL, 285, 24},
};

using SkinImageTest = GdiPlusFixture;

TEST_F(SkinImageTest, EachWindowImageLoadsAtItsSizeFromTheChineseLanguageResource) {
  for (const ImageCase& c : kImages) {
    SCOPED_TRACE(c.id);
    // Stored under language 2052 only, as the kit looks them up.
    EXPECT_NE(FindResourceExW(NULL, L"PNG", MAKEINTRESOURCEW(c.id), SkinImage::kLanguage),
              (HRSRC)NULL);
    SkinImage image;
    ASSERT_TRUE(image.LoadFromResource(c.id));
    EXPECT_EQ(image.Width(), c.width);
    EXPECT_EQ(image.Height(), c.height);
  }
}

TEST_F(SkinImageTest, TheGlowIsTranslucentAndTheBackgroundOpaque) {
  SkinImage glow, bg;
  ASSERT_TRUE(glow.LoadFromResource(IDB_PNG_GLOW));
  ASSERT_TRUE(bg.LoadFromResource(IDB_PNG_BG));
  int first = -1, last = -1;
  // The glow fades out before its lower edge, or it would show a hard line on the window.
  ASSERT_TRUE(glow.OpaqueRows(&first, &last));
  EXPECT_LT(last, glow.Height() - 1);
  ASSERT_TRUE(bg.OpaqueRows(&first, &last));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(last, bg.Height() - 1);
}

// The icon group holds exactly the sizes the shell asks for, each at 32 bits.
TEST_F(SkinImageTest, IconGroupHoldsSixteenToOneHundredTwentyEightPixelsAtThirtyTwoBits) {
  HRSRC found = FindResourceExW(NULL, MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */,
                                MAKEINTRESOURCEW(IDR_MAINFRAME), SkinImage::kLanguage);
  ASSERT_NE(found, (HRSRC)NULL);
  const BYTE* dir = static_cast<const BYTE*>(LockResource(LoadResource(NULL, found)));
  ASSERT_NE(dir, (const BYTE*)NULL);
  WORD count = *reinterpret_cast<const WORD*>(dir + 4);
  std::vector<int> sizes;
  for (WORD i = 0; i < count; ++i) {
    const BYTE* entry = dir + 6 + 14 * i;  // width, height, colours, 0, planes, bits, bytes, id
    int width = entry[0] == 0 ? 256 : entry[0];
    EXPECT_EQ(entry[0], entry[1]);
    EXPECT_EQ(*reinterpret_cast<const WORD*>(entry + 6), 32) << width;
    sizes.push_back(width);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 128}));
  EXPECT_NE(LoadIconW(GetModuleHandleW(NULL), MAKEINTRESOURCEW(IDR_MAINFRAME)), (HICON)NULL);
}

struct FrameCase {
  const char* name;
  int frames;  // as given to SetFrames
  int index;
  RECT want;
};
const FrameCase kFrames[] = {
    {"four states, first", 4, 0, {0, 0, 168, 32}},
    {"four states, second", 4, 1, {0, 32, 168, 64}},
    {"four states, third", 4, 2, {0, 64, 168, 96}},
    {"four states, last", 4, 3, {0, 96, 168, 128}},
    {"past the last", 4, 4, {0, 0, 0, 0}},
    {"negative index", 4, -1, {0, 0, 0, 0}},
    {"three frames: the last takes the rest", 3, 2, {0, 84, 168, 128}},
    {"zero frames mean one", 0, 0, {0, 0, 168, 128}},
    {"negative frames mean one", -4, 0, {0, 0, 168, 128}},
};

TEST_F(SkinImageTest, FramesAreCutTopToBottom) {
  SkinImage image;
  ASSERT_TRUE(image.LoadFromResource(IDB_PNG_BUTTON));
  for (const FrameCase& c : kFrames) {
    SCOPED_TRACE(c.name);
    image.SetFrames(c.frames);
    RECT got = image.FrameRect(c.index);
    EXPECT_TRUE(EqualRect(&got, &c.want))
        << got.left << "," << got.top << "," << got.right << "," << got.bottom;
  }
}

TEST_F(SkinImageTest, MissingResourceOrNoGdiPlusLoadsNothingAndDrawsNothing) {
  SkinImage missing;
  EXPECT_FALSE(missing.LoadFromResource(999));
  EXPECT_FALSE(missing.IsLoaded());
  EXPECT_EQ(missing.Width(), 0);
  int first = 0, last = 0;
  EXPECT_FALSE(missing.OpaqueRows(&first, &last));
  HDC dc = CreateCompatibleDC(NULL);
  missing.Draw(dc, 0, 0);
  DeleteDC(dc);

  GdiPlus::Stop();
  SkinImage withoutGdiPlus;
  EXPECT_FALSE(withoutGdiPlus.LoadFromResource(IDB_PNG_BG));
  ASSERT_TRUE(GdiPlus::Start(&LoadFromSystemFolder));
}

TEST(GdiPlusTest, ALoaderThatFindsNothingLeavesTheKitWithoutImages) {
  EXPECT_FALSE(GdiPlus::Start([](const wchar_t*) -> HMODULE { return NULL; }));
  EXPECT_EQ(GdiPlus::Get(), nullptr);
  EXPECT_FALSE(GdiPlus::Start(NULL));
}

}  // namespace

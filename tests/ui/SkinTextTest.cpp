#include <gtest/gtest.h>

#include <string>

#include "res/resource.h"
#include "tests/ui/UiTestUtil.h"
#include "ui/SkinImage.h"
#include "ui/SkinProgressBar.h"
#include "ui/SkinText.h"

namespace {

const int kLineWidth = 391 - 40;

// Every text the window's status line can show.
const wchar_t* const kStatusTexts[] = {
    L"Initializing...",
    L"File corrupted! Please re-download installer.",
    L"Initialization failed! Please close the installer and try again.",
    L"Initialization failed! Please close the dialog and try again.",
    L"Download interrupted! Please check your internet connection and try again.",
    L"Insufficient disk space!",
    L"Another instance of Orvo setup is already running. Please wait till it's finished and "
    L"then try again.",
    L"Internal error, please try again.",
};

void SetUpStatus(SkinText* text, const wchar_t* value) {
  text->SetFont(L"Open Sans", 13, FALSE);
  text->SetLineWidth(kLineWidth);
  text->SetAlign(SkinText::kAlignCenter);
  text->SetText(value);
}

// fonts-open-sans is installed by the set-up; Wine finds it through fontconfig.
TEST(SkinTextTest, OpenSansIsFoundAndAMissingFaceFallsBackAtTheSameHeight) {
  SkinText open, missing;
  open.SetFont(L"Open Sans", 13, FALSE);
  missing.SetFont(L"No Such Face Anywhere", 13, FALSE);
  open.SetText(L"Cancel");
  missing.SetText(L"Cancel");
  EXPECT_TRUE(open.HasRequestedFace());
  EXPECT_FALSE(missing.HasRequestedFace());
  for (SkinText* t : {&open, &missing}) {
    EXPECT_GT(t->Width(), 0);
    // A 13-pixel em: a line of 13 to 20 pixels, whatever the face.
    EXPECT_GE(t->LineHeight(), 13);
    EXPECT_LE(t->LineHeight(), 20);
  }
}

TEST(SkinTextTest, EveryStatusTextWrapsWithinTheLineWidthInWholeLines) {
  for (const wchar_t* value : kStatusTexts) {
    SCOPED_TRACE(testing::Message() << std::wstring(value).size() << " characters");
    SkinText text;
    SetUpStatus(&text, value);
    EXPECT_GT(text.Width(), 0);
    EXPECT_LE(text.Width(), kLineWidth);
    ASSERT_GT(text.LineHeight(), 0);
    EXPECT_EQ(text.Height() % text.LineHeight(), 0);
  }
  SkinText shortText, longText;
  SetUpStatus(&shortText, kStatusTexts[0]);
  SetUpStatus(&longText, kStatusTexts[6]);
  EXPECT_EQ(shortText.Height(), shortText.LineHeight());
  EXPECT_GT(longText.Height(), longText.LineHeight());
}

TEST(SkinTextTest, AWordLongerThanTheLineIsBrokenInsteadOfRunningOut) {
  SkinText text;
  SetUpStatus(&text, std::wstring(120, L'W').c_str());
  EXPECT_LE(text.Width(), kLineWidth);
  EXPECT_GT(text.Height(), text.LineHeight());
}

TEST(SkinTextTest, SingleLineAndUnboundedTextsNeverWrap) {
  std::wstring value(kStatusTexts[6]);
  SkinText single, unbounded;
  SetUpStatus(&single, value.c_str());
  single.SetSingleLine(TRUE);
  unbounded.SetText(value);
  EXPECT_EQ(single.Height(), single.LineHeight());
  EXPECT_EQ(unbounded.Height(), unbounded.LineHeight());
  EXPECT_GT(unbounded.Width(), kLineWidth);
}

TEST(SkinTextTest, ChangingTextOrFontLaysItOutAgain) {
  SkinText text;
  SetUpStatus(&text, L"Cancel");
  int narrow = text.Width();
  text.SetText(L"Cancel Cancel");
  EXPECT_GT(text.Width(), narrow);
  int small = text.Width();
  text.SetFont(L"Open Sans", 26, TRUE);
  EXPECT_GT(text.Width(), small);
  text.SetText(L"");
  EXPECT_EQ(text.Width(), 0);
  EXPECT_EQ(text.Height(), 0);
}

struct PlaceCase {
  const char* name;
  const wchar_t* text;
  int preferredTop, bottomLimit, topLimit;
  bool atPreferred;
};

TEST(SkinTextTest, PlacementCentresAndMovesUpOnlyWhenTheTextWouldReachTheLimit) {
  SkinText one, two;
  SetUpStatus(&one, kStatusTexts[0]);
  SetUpStatus(&two, kStatusTexts[6]);
  ASSERT_GT(two.Height(), one.Height());

  POINT p = one.PlaceCentered(391, 80, 129, 25);
  EXPECT_EQ(p.x, (391 - one.Width()) / 2);
  EXPECT_EQ(p.y, 80);
  p = two.PlaceCentered(391, 80, 100, 25);  // would reach 100: ends there instead
  EXPECT_EQ(p.y + two.Height(), 100);
  p = two.PlaceCentered(391, 80, 30, 25);  // never above the top limit
  EXPECT_EQ(p.y, 25);
}

// The window's own layout: status at y 80, the bar's frame at y 94, the 90 x 30 button at
// y 129. "Initializing..." shows above the bar; every failure text (the bar hidden) fits
// between the logo's bottom (75) and the button without moving.
class StatusLayoutTest : public GdiPlusFixture {};

TEST_F(StatusLayoutTest, StatusTextsKeepClearOfTheBarAndTheButton) {
  SkinImage frame;
  ASSERT_TRUE(frame.LoadFromResource(IDB_PNG_PROGRESS_FRAME));
  int first = 0, last = 0;
  ASSERT_TRUE(frame.OpaqueRows(&first, &last));
  const int barTop = 94 + first;
  const RECT button = {150, 129, 240, 159};

  SkinText init;
  SetUpStatus(&init, kStatusTexts[0]);
  POINT p = init.PlaceCentered(391, 80, barTop - 1, 25);
  EXPECT_EQ(p.y, 80) << "Initializing... had to move";
  EXPECT_LT(p.y + init.Height(), barTop);

  for (const wchar_t* value : kStatusTexts) {
    SCOPED_TRACE(testing::Message() << std::wstring(value).size() << " characters");
    SkinText text;
    SetUpStatus(&text, value);
    p = text.PlaceCentered(391, 80, button.top - 2, 25);
    EXPECT_EQ(p.y, 80);
    RECT box = {p.x, p.y, p.x + text.Width(), p.y + text.Height()};
    RECT overlap;
    EXPECT_FALSE(IntersectRect(&overlap, &box, &button));
    EXPECT_GE(box.left, 20);
    EXPECT_LE(box.right, 371);
  }
}

}  // namespace

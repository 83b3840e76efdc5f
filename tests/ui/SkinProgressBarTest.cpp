#include <gtest/gtest.h>

#include <thread>

#include "res/resource.h"
#include "tests/ui/UiTestUtil.h"
#include "ui/SkinImage.h"
#include "ui/SkinProgressBar.h"

namespace {

// The window's bar: x 15, y 94, 361 wide, from the 285-pixel frame and fill images.
class SkinProgressBarTest : public SkinnedWindowFixture {
 protected:
  void SetUp() override {
    SkinnedWindowFixture::SetUp();
    ASSERT_TRUE(m_frame.LoadFromResource(IDB_PNG_PROGRESS_FRAME));
    ASSERT_TRUE(m_fill.LoadFromResource(IDB_PNG_PROGRESS_FILL));
    m_pBar = new SkinProgressBar(&m_skin);
    m_pBar->SetRange(0, 100);
    m_pBar->SetPos(0);
    ASSERT_TRUE(m_pBar->Create(15, 94, 361, &m_frame, &m_fill));
    m_pBar->Show(TRUE, TRUE);
  }
  void TearDown() override {
    delete m_pBar;
    SkinnedWindowFixture::TearDown();
  }

  SkinImage m_frame, m_fill;
  SkinProgressBar* m_pBar = nullptr;
};

TEST_F(SkinProgressBarTest, APositionFromAnotherThreadTakesEffectOnTheWindowsThread) {
  std::thread([this] {
    m_pBar->SetPos(10);
    m_pBar->SetPos(57);
  }).join();
  // Handed over, not written from the other thread.
  EXPECT_EQ(m_pBar->GetPos(), 0);
  EXPECT_TRUE(PumpUntil([this] { return m_pBar->GetPos() == 57; }));
  ASSERT_TRUE(PumpPending());
  EXPECT_EQ(m_pBar->GetPos(), 57);  // the later value stays the last one
}

TEST_F(SkinProgressBarTest, APositionPostedToABarThatIsGoneIsDropped) {
  std::thread([this] { m_pBar->SetPos(80); }).join();
  // A second bar made while the first lives has another address; the stale message names
  // the first, which is gone by the time it arrives.
  SkinProgressBar* other = new SkinProgressBar(&m_skin);
  ASSERT_TRUE(other->Create(15, 60, 361, &m_frame, &m_fill));
  delete m_pBar;
  m_pBar = other;
  ASSERT_TRUE(PumpPending());
  EXPECT_EQ(m_pBar->GetPos(), 0);
}

struct PosCase {
  int set;
  int pos;
  int fill;  // of 361 pixels
};
const PosCase kPositions[] = {
    {0, 0, 0},       {1, 1, 3},       {50, 50, 180}, {99, 99, 357},
    {100, 100, 361}, {150, 100, 361}, {-5, 0, 0},
};

TEST_F(SkinProgressBarTest, PositionsAreClampedToTheRangeAndFillTheirShareOfTheWidth) {
  for (const PosCase& c : kPositions) {
    SCOPED_TRACE(c.set);
    m_pBar->SetPos(c.set);  // on the window's thread: at once
    EXPECT_EQ(m_pBar->GetPos(), c.pos);
    EXPECT_EQ(m_pBar->FillWidth(), c.fill);
  }
}

TEST_F(SkinProgressBarTest, TheBarSitsWhereTheLayoutSaysAndShowsAndHides) {
  RECT r = m_pBar->Rect();
  EXPECT_EQ(r.left, 15);
  EXPECT_EQ(r.top, 94);
  EXPECT_EQ(r.right, 15 + 361);  // wider than its images: they are stretched
  EXPECT_EQ(r.bottom, 94 + 24);
  // The frame's transparent rows above the bar keep the status line clear of it.
  RECT content = m_pBar->ContentRect();
  EXPECT_GT(content.top, r.top);
  EXPECT_LE(content.bottom, r.bottom);
  EXPECT_TRUE(m_pBar->IsVisible());
  m_pBar->Show(FALSE, TRUE);
  EXPECT_FALSE(m_pBar->IsVisible());
  HDC dc = CreateCompatibleDC(NULL);
  m_pBar->Draw(dc);  // hidden: draws nothing, fails nothing
  DeleteDC(dc);
}

TEST(SkinProgressBarNoWindowTest, WithoutAWindowTheBarHoldsItsPositionAndRefusesCreate) {
  SkinProgressBar bar(nullptr);
  bar.SetRange(0, 100);
  std::thread([&bar] { bar.SetPos(42); }).join();
  EXPECT_EQ(bar.GetPos(), 42);
  EXPECT_FALSE(bar.Create(15, 94, 361, nullptr, nullptr));
}

}  // namespace

#include <gtest/gtest.h>

#include "res/resource.h"
#include "tests/ui/UiTestUtil.h"
#include "ui/SkinButton.h"
#include "ui/SkinImage.h"
#include "ui/SkinWindow.h"

namespace {

// The window's Cancel button: 90 x 30 at (150, 129), from the 168 x 128 four-state image.
class SkinButtonTest : public SkinnedWindowFixture {
 protected:
  void SetUp() override {
    SkinnedWindowFixture::SetUp();
    ASSERT_TRUE(m_image.LoadFromResource(IDB_PNG_BUTTON));
    m_pButton = new SkinButton(&m_skin);
    m_pButton->SetImage(&m_image);
    m_pButton->SetSize(90, 30);
    m_pButton->Label().SetText(L"Cancel");
    m_pButton->SetClickHandler([this] {
      ++m_nClicks;
      m_clickThread = GetCurrentThreadId();
    });
    HDC dc = CreateCompatibleDC(NULL);
    m_pButton->Draw(dc, 150, 129);
    DeleteDC(dc);
  }
  void TearDown() override {
    delete m_pButton;
    SkinnedWindowFixture::TearDown();
  }

  SkinImage m_image;
  SkinButton* m_pButton = nullptr;
  int m_nClicks = 0;
  DWORD m_clickThread = 0;
};

TEST_F(SkinButtonTest, TheImageIsCutIntoFourStatesOfTheButtonsOwnSize) {
  EXPECT_EQ(m_image.FrameCount(), SkinButton::kFrameCount);
  RECT r = m_pButton->Rect();
  EXPECT_EQ(r.right - r.left, 90);
  EXPECT_EQ(r.bottom - r.top, 30);
  // The state names the frame drawn, top to bottom: normal, hover, pressed, disabled.
  EXPECT_EQ(SkinButton::kNormal, 0);
  EXPECT_EQ(SkinButton::kHover, 1);
  EXPECT_EQ(SkinButton::kPressed, 2);
  EXPECT_EQ(SkinButton::kDisabled, 3);
}

TEST_F(SkinButtonTest, HoverPressAndReleaseInsideClicksOnceOnTheWindowsThread) {
  EXPECT_EQ(m_pButton->GetState(), SkinButton::kNormal);
  Mouse(WM_MOUSEMOVE, 160, 140);
  EXPECT_EQ(m_pButton->GetState(), SkinButton::kHover);
  Mouse(WM_LBUTTONDOWN, 160, 140);
  EXPECT_EQ(m_pButton->GetState(), SkinButton::kPressed);
  EXPECT_EQ(m_nClicks, 0);
  Mouse(WM_LBUTTONUP, 161, 141);
  EXPECT_EQ(m_nClicks, 1);
  EXPECT_EQ(m_clickThread, GetCurrentThreadId());
  EXPECT_EQ(m_pButton->GetState(), SkinButton::kHover);
  Mouse(WM_MOUSELEAVE, 0, 0);
  EXPECT_EQ(m_pButton->GetState(), SkinButton::kNormal);
}

struct PressCase {
  const char* name;
  POINT down, move, up;
  int clicks;
};
const PressCase kPresses[] = {
    {"press and release inside", {160, 140}, {170, 150}, {200, 150}, 1},
    {"dragged out and released outside", {160, 140}, {300, 60}, {300, 60}, 0},
    {"dragged out and back in", {160, 140}, {10, 140}, {235, 155}, 1},
    {"pressed outside, released inside", {100, 140}, {160, 140}, {160, 140}, 0},
    {"just past the right edge", {240, 140}, {240, 140}, {240, 140}, 0},
};

TEST_F(SkinButtonTest, OnlyAPressAndAReleaseBothInsideClick) {
  for (const PressCase& c : kPresses) {
    SCOPED_TRACE(c.name);
    m_nClicks = 0;
    Mouse(WM_MOUSEMOVE, c.down.x, c.down.y);
    Mouse(WM_LBUTTONDOWN, c.down.x, c.down.y);
    Mouse(WM_MOUSEMOVE, c.move.x, c.move.y);
    Mouse(WM_LBUTTONUP, c.up.x, c.up.y);
    EXPECT_EQ(m_nClicks, c.clicks);
    EXPECT_NE(m_pButton->GetState(), SkinButton::kPressed);
  }
}

TEST_F(SkinButtonTest, ADisabledButtonShowsItsStateAndNeverClicks) {
  m_pButton->Enable(FALSE);
  Mouse(WM_MOUSEMOVE, 160, 140);
  Mouse(WM_LBUTTONDOWN, 160, 140);
  Mouse(WM_LBUTTONUP, 160, 140);
  EXPECT_EQ(m_nClicks, 0);
  EXPECT_EQ(m_pButton->GetState(), SkinButton::kDisabled);
  m_pButton->Enable(TRUE);
  EXPECT_NE(m_pButton->GetState(), SkinButton::kDisabled);
}

// Cancel destroys the window, the button and the skin from inside the click.
TEST_F(SkinButtonTest, TheClickHandlerMayDestroyTheButtonAndTheWindow) {
  HWND window = m_hWnd;
  m_pButton->SetClickHandler([this, window] {
    ++m_nClicks;
    delete m_pButton;
    m_pButton = nullptr;
    DestroyWindow(window);
  });
  Mouse(WM_LBUTTONDOWN, 160, 140);
  Mouse(WM_LBUTTONUP, 160, 140);
  EXPECT_EQ(m_nClicks, 1);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(m_skin.Hwnd(), (HWND)NULL);  // detached on the way out
}

TEST_F(SkinButtonTest, TheTitleBandDragsTheWindowExceptOverAButton) {
  LONG_PTR style = GetWindowLongPtrW(m_hWnd, GWL_STYLE);
  EXPECT_EQ(style & WS_CAPTION, 0);
  RECT client, window;
  GetClientRect(m_hWnd, &client);
  GetWindowRect(m_hWnd, &window);
  EXPECT_EQ(client.right, window.right - window.left);  // no frame left
  EXPECT_EQ(client.bottom, 170);

  auto hit = [this](int x, int y) {
    POINT p = {x, y};
    ClientToScreen(m_hWnd, &p);
    return SendMessageW(m_hWnd, WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y));
  };
  EXPECT_EQ(hit(5, 0), HTCAPTION);
  EXPECT_EQ(hit(200, 24), HTCAPTION);
  EXPECT_EQ(hit(200, 25), HTCLIENT);
  EXPECT_EQ(hit(160, 140), HTCLIENT);
  HDC dc = CreateCompatibleDC(NULL);
  m_pButton->Draw(dc, 150, 5);  // a button inside the band takes its clicks
  DeleteDC(dc);
  EXPECT_EQ(hit(160, 10), HTCLIENT);
}

}  // namespace

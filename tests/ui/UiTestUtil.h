#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include "tests/support/TestWait.h"
#include "ui/GdiPlus.h"
#include "ui/SkinImage.h"
#include "ui/SkinWindow.h"

// GDI+ from the system folder, as the program loads it.
inline HMODULE LoadFromSystemFolder(const wchar_t* name) {
  return LoadLibraryExW(name, NULL, 0x00000800 /* LOAD_LIBRARY_SEARCH_SYSTEM32 */);
}

class GdiPlusFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(GdiPlus::Start(&LoadFromSystemFolder)); }
  void TearDown() override { GdiPlus::Stop(); }
};

// Dispatches this thread's messages until done() holds or the scaled bound of ms has passed.
template <typename Done>
bool PumpUntil(Done done, DWORD ms = 20000) {
  const DWORD bound = Scaled(ms);
  const DWORD start = GetTickCount();
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    if (GetTickCount() - start >= bound) return done();
    MsgWaitForMultipleObjects(0, NULL, FALSE, 10, QS_ALLINPUT);
  }
}

// Dispatches everything posted to this thread before the call: posted messages come out in
// order, so a marker posted behind them comes out after all of them.
inline bool PumpPending() {
  static const UINT marker = RegisterWindowMessageW(L"UiTest.PumpMarker");
  if (!PostThreadMessageW(GetCurrentThreadId(), marker, 0, 0)) return false;
  bool seen = false;
  const DWORD bound = Scaled(20000);
  const DWORD start = GetTickCount();
  while (!seen && GetTickCount() - start < bound) {
    MSG msg;
    while (!seen && PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
      if (msg.hwnd == NULL && msg.message == marker) {
        seen = true;
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (!seen) MsgWaitForMultipleObjects(0, NULL, FALSE, 10, QS_ALLINPUT);
  }
  return seen;
}

// A plain captioned popup of the window's size, skinned, on this thread.
class SkinnedWindowFixture : public GdiPlusFixture {
 protected:
  void SetUp() override {
    GdiPlusFixture::SetUp();
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(NULL);
    wc.lpszClassName = L"UiTestWindow";
    RegisterClassW(&wc);  // fails harmlessly once registered
    m_hWnd = CreateWindowExW(0, L"UiTestWindow", L"UiTest", WS_POPUP | WS_CAPTION, 0, 0, 391, 170,
                             NULL, NULL, GetModuleHandleW(NULL), NULL);
    ASSERT_NE(m_hWnd, (HWND)NULL);
    ASSERT_TRUE(m_skin.Attach(m_hWnd, NULL, 25, 1));
    SetWindowPos(m_hWnd, NULL, 0, 0, 391, 170, SWP_NOMOVE | SWP_NOZORDER);
  }
  void TearDown() override {
    if (m_hWnd != NULL && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
    m_skin.Detach();
    GdiPlusFixture::TearDown();
  }
  LRESULT Mouse(UINT message, int x, int y) {
    return SendMessageW(m_hWnd, message, message == WM_LBUTTONDOWN ? MK_LBUTTON : 0,
                        MAKELPARAM(x, y));
  }

  HWND m_hWnd = NULL;
  SkinWindow m_skin;
};

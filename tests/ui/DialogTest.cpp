#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "res/resource.h"
#include "ui/Dialog.h"

namespace {

const UINT kMsgProbe = WM_USER + 101;

// Template 102 of the program, run by the framework; each test posts its input from
// OnInitDialog, and records which handlers ran.
class ProbeDialog : public Dialog {
 public:
  explicit ProbeDialog(std::vector<MSG> input) : Dialog(IDD_KESTRIN_DIALOG), m_input(input) {}

  std::vector<std::string> calls;
  LRESULT probeResult = 0;
  HICON icon = LoadIconW(GetModuleHandleW(NULL), MAKEINTRESOURCEW(IDR_MAINFRAME));
  HICON dragIcon = NULL;
  bool okEnds = true;

 protected:
  BOOL OnInitDialog() override {
    calls.push_back("init");
    dragIcon = reinterpret_cast<HICON>(SendMessageW(m_hWnd, WM_QUERYDRAGICON, 0, 0));
    probeResult = SendMessageW(m_hWnd, kMsgProbe, 7, 0);
    for (const MSG& m : m_input) PostMessageW(m_hWnd, m.message, m.wParam, m.lParam);
    // Bounded: a test that posts nothing that ends the dialog still ends.
    SetTimer(m_hWnd, 1, 1000, NULL);
    return TRUE;
  }
  void OnDestroy() override { calls.push_back("destroy"); }
  HICON OnQueryDragIcon() override { return icon; }
  void OnOK() override {
    calls.push_back("ok");
    if (okEnds) EndDialog(IDOK);
  }
  void OnCancel() override {
    calls.push_back("cancel");
    EndDialog(IDCANCEL);
  }
  BOOL OnMessage(UINT message, WPARAM wParam, LPARAM, LRESULT* result) override {
    if (message == kMsgProbe) {
      *result = static_cast<LRESULT>(wParam) * 6;
      return TRUE;
    }
    if (message == WM_TIMER) {
      calls.push_back("timeout");
      EndDialog(-2);
      return TRUE;
    }
    return FALSE;
  }

 private:
  std::vector<MSG> m_input;
};

MSG Input(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
  MSG m = {};
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  return m;
}

TEST(DialogTest, RunsTheTemplateModallyWithItsHandlersAndEndsWithTheCode) {
  ProbeDialog dlg({Input(WM_COMMAND, IDCANCEL)});
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_EQ(dlg.calls, (std::vector<std::string>{"init", "cancel", "destroy"}));
  EXPECT_EQ(dlg.probeResult, 42);  // a handled message's own result
  EXPECT_EQ(dlg.dragIcon, dlg.icon);
  EXPECT_EQ(dlg.GetSafeHwnd(), (HWND)NULL);
}

struct KeyCase {
  const char* name;
  std::vector<MSG> input;
  INT_PTR result;
  std::vector<std::string> calls;
};

// Esc, Enter and the window's Close reach the dialog as its Cancel and OK commands.
TEST(DialogTest, EscEnterAndCloseBecomeTheCancelAndOkCommands) {
  const KeyCase cases[] = {
      {"Esc", {Input(WM_KEYDOWN, VK_ESCAPE, 1)}, IDCANCEL, {"init", "cancel", "destroy"}},
      {"Enter", {Input(WM_KEYDOWN, VK_RETURN, 1)}, IDOK, {"init", "ok", "destroy"}},
      {"Close", {Input(WM_CLOSE)}, IDCANCEL, {"init", "cancel", "destroy"}},
      {"Alt+F4", {Input(WM_SYSCOMMAND, SC_CLOSE)}, IDCANCEL, {"init", "cancel", "destroy"}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeDialog dlg(c.input);
    EXPECT_EQ(dlg.DoModal(), c.result);
    EXPECT_EQ(dlg.calls, c.calls);
  }
}

TEST(DialogTest, AnOkHandlerThatIgnoresEnterKeepsTheDialog) {
  ProbeDialog dlg({Input(WM_KEYDOWN, VK_RETURN, 1), Input(WM_COMMAND, IDOK)});
  dlg.okEnds = false;
  EXPECT_EQ(dlg.DoModal(), -2);  // only the time-out ended it
  EXPECT_EQ(dlg.calls, (std::vector<std::string>{"init", "ok", "ok", "timeout", "destroy"}));
}

TEST(DialogTest, AQuitMessageEndsTheRunDestroysTheWindowAndStaysForTheOuterLoop) {
  ProbeDialog dlg({Input(WM_NULL)});
  PostQuitMessage(3);
  dlg.DoModal();
  EXPECT_EQ(dlg.calls.back(), "destroy");
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, NULL, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 3u);
}

TEST(DialogTest, AMissingTemplateFailsWithoutAWindow) {
  class Missing : public Dialog {
   public:
    Missing() : Dialog(9999) {}
  } dlg;
  EXPECT_EQ(dlg.DoModal(), -1);
}

}  // namespace

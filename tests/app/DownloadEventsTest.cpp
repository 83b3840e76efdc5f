#include <gtest/gtest.h>
#include <limits.h>

#include "app/DownloadEvents.h"

namespace {

TEST(DownloadEvents, ProgressValueToBarPosition) {
  struct Case {
    int value, position;
  };
  const Case kCases[] = {
      {0, 0},       {99, 0},     {100, 1}, {9999, 99},    {10000, 100},
      {10099, 100}, {10100, -1}, {-1, -1}, {INT_MIN, -1}, {INT_MAX, -1},
  };
  for (const Case& c : kCases) EXPECT_EQ(ProgressBarPosition(c.value), c.position) << c.value;
}

TEST(DownloadEvents, ErrorCodeToUserText) {
  const wchar_t* const kNet =
      L"Download interrupted! Please check your internet connection and try again.";
  const wchar_t* const kDisk = L"Insufficient disk space!";
  const wchar_t* const kOther =
      L"Another instance of Orvo setup is already running. Please wait till it's finished and "
      L"then try again.";
  const wchar_t* const kInternal = L"Internal error, please try again.";
  struct Case {
    int code;
    const wchar_t* text;
  };
  const Case kCases[] = {
      {0, NULL},       {1, kInternal},  {2, kNet},       {3, kInternal},  {4, kInternal},
      {5, kInternal},  {6, kInternal},  {7, kInternal},  {8, kNet},       {9, kDisk},
      {10, kOther},    {11, kInternal}, {12, kInternal}, {13, kInternal}, {14, kInternal},
      {15, kInternal}, {16, NULL},      {17, NULL},      {18, NULL},      {19, NULL},
      {20, kNet},      {21, NULL},      {-1, NULL},      {-2, NULL},      {INT_MIN, NULL},
      {INT_MAX, NULL}, {256 + 2, NULL},
  };
  for (const Case& c : kCases) {
    const wchar_t* got = UserTextForError(c.code);
    if (c.text == NULL)
      EXPECT_EQ(got, nullptr) << c.code;
    else
      EXPECT_STREQ(got, c.text) << c.code;
  }
}

}  // namespace

#pragma once

// The fixed English texts of the task error codes, with codes that have none: what both the
// task's own tests and the end-to-end tests hold GetErrorText to.
struct ErrorTextCase {
  int code;
  const wchar_t* text;
};

const ErrorTextCase kErrorTexts[] = {
    {0, L"Success"},
    {1, L"Invalid URL"},
    {2, L"Connect failed"},
    {3, L"Need Auth Cert"},
    {4, L"Login failure"},
    {5, L"File not found"},
    {6, L"file modified"},
    {7, L"Server forbidden"},
    {8, L"Timeout"},
    {9, L"Insufficient disk space"},
    {10, L"File access denied"},
    {11, L"Disk Error"},
    {12, L"MD5 File not found"},
    {13, L"MD5 File Error"},
    {14, L"Insufficient memory"},
    {15, L"Create thread failed"},
    {16, L""},
    {19, L""},
    {20, L"Name not resolved"},
    {21, L""},
    {-1, L""},
};

#pragma once
#include <windows.h>
#include <stdint.h>

#include "httpdown/store/IFileOps.h"

// Readers and writers of the ".idx" header fields at the current position of an open file.
// Each returns 0, or 21 when fewer bytes than asked moved (a failed call counts as none);
// on success *consumed is the field's size. Any thread, on its own handle.

const uint32_t kIdxSignatureLength = 29;  // "VESK copywrite v=1.0 fileidx" and its zero byte
extern const char kIdxSignature[kIdxSignatureLength];

// *length: capacity of buffer in bytes (A) or UTF-16 units (W) on entry, the stored length on
// success. A stored length above the capacity answers 21 before any character is read.
int ReadStringA(IFileOps& ops, HANDLE file, char* buffer, uint32_t* length, uint32_t* consumed);
int ReadStringW(IFileOps& ops, HANDLE file, wchar_t* buffer, uint32_t* length, uint32_t* consumed);
int ReadSystemTime(IFileOps& ops, HANDLE file, SYSTEMTIME* value, uint32_t* consumed);
int ReadUInt64(IFileOps& ops, HANDLE file, uint64_t* value, uint32_t* consumed);

int WriteSignature(IFileOps& ops, HANDLE file, uint32_t* consumed);
int WriteStringW(IFileOps& ops, HANDLE file, const wchar_t* text, uint32_t n, uint32_t* consumed);
int WriteSystemTime(IFileOps& ops, HANDLE file, const SYSTEMTIME* value, uint32_t* consumed);
int WriteUInt64(IFileOps& ops, HANDLE file, const uint64_t* value, uint32_t* consumed);

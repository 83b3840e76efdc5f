/*
 * Moves single header fields between memory and an open file, each call starting where the one
 * before left the file position. ReadAll and WriteAll turn a short transfer into a failure, and
 * the other functions build on them. The caller keeps the field order and adds up the consumed
 * sizes to find where the header ends. After a failure the position may lie inside a field.
 */
#include "httpdown/store/IdxFields.h"

#include "httpdown/store/IdxFileResult.h"

const char kIdxSignature[kIdxSignatureLength] = "VESK copywrite v=1.0 fileidx";

namespace {

// A Windows file read at the end of the file succeeds with 0 bytes, so the count is checked as
// well.
bool ReadAll(IFileOps& ops, HANDLE file, void* data, DWORD size) {
  DWORD done = 0;
  return ops.Read(file, data, size, &done) && done == size;
}

bool WriteAll(IFileOps& ops, HANDLE file, const void* data, DWORD size) {
  DWORD done = 0;
  return ops.Write(file, data, size, &done) && done == size;
}

}  // namespace

int ReadStringA(IFileOps& ops, HANDLE file, char* buffer, uint32_t* length, uint32_t* consumed) {
  uint32_t n = 0;
  if (!ReadAll(ops, file, &n, 4) || n > *length) return kIdxShortIo;
  if (n != 0 && !ReadAll(ops, file, buffer, n)) return kIdxShortIo;
  *length = n;
  *consumed = n + 4;
  return kIdxOk;
}

// No zero is appended, so the caller must go by *length. A name of 5 units takes 14 bytes: 4 for
// the count, 10 for the text.
int ReadStringW(IFileOps& ops, HANDLE file, wchar_t* buffer, uint32_t* length, uint32_t* consumed) {
  uint32_t n = 0;
  if (!ReadAll(ops, file, &n, 4) || n > *length) return kIdxShortIo;
  if (n != 0 && !ReadAll(ops, file, buffer, n * 2)) return kIdxShortIo;
  *length = n;
  *consumed = 2 * n + 4;
  return kIdxOk;
}

int ReadSystemTime(IFileOps& ops, HANDLE file, SYSTEMTIME* value, uint32_t* consumed) {
  if (!ReadAll(ops, file, value, sizeof(SYSTEMTIME))) return kIdxShortIo;
  *consumed = sizeof(SYSTEMTIME);
  return kIdxOk;
}

int ReadUInt64(IFileOps& ops, HANDLE file, uint64_t* value, uint32_t* consumed) {
  if (!ReadAll(ops, file, value, 8)) return kIdxShortIo;
  *consumed = 8;
  return kIdxOk;
}

// Takes 33 bytes: the 4-byte count, then 29 characters including the closing zero.
int WriteSignature(IFileOps& ops, HANDLE file, uint32_t* consumed) {
  const uint32_t n = kIdxSignatureLength;
  if (!WriteAll(ops, file, &n, 4) || !WriteAll(ops, file, kIdxSignature, n)) return kIdxShortIo;
  *consumed = n + 4;
  return kIdxOk;
}

// n counts UTF-16 units, not bytes; 0 writes the count alone.
int WriteStringW(IFileOps& ops, HANDLE file, const wchar_t* text, uint32_t n, uint32_t* consumed) {
  if (!WriteAll(ops, file, &n, 4)) return kIdxShortIo;
  if (n != 0 && !WriteAll(ops, file, text, n * 2)) return kIdxShortIo;
  *consumed = 2 * n + 4;
  return kIdxOk;
}

// Stored as the raw 16-byte structure, the form ReadSystemTime expects.
int WriteSystemTime(IFileOps& ops, HANDLE file, const SYSTEMTIME* value, uint32_t* consumed) {
  if (!WriteAll(ops, file, value, sizeof(SYSTEMTIME))) return kIdxShortIo;
  *consumed = sizeof(SYSTEMTIME);
  return kIdxOk;
}

int WriteUInt64(IFileOps& ops, HANDLE file, const uint64_t* value, uint32_t* consumed) {
  if (!WriteAll(ops, file, value, 8)) return kIdxShortIo;
  *consumed = 8;
  return kIdxOk;
}

/*
 * Loads a digest file and hands out its contents only after the block size, file length and
 * trailing MD5 have passed. The header's size field determines the expected length, and the mapped
 * bytes are then hashed. Refusals log the thread's last error, so checks that fail without a
 * failing system call set one first.
 */
#include "httpdown/store/Md5File.h"

#include <string.h>

#include <new>

#include "httpdown/log/ScopedHandle.h"
#include "httpdown/store/IdxFileResult.h"
#include "httpdown/store/MD5.h"
#include "httpdown/store/ScopedMapView.h"
#include "httpdown/store/Section.h"
#include "httpdown/store/StoreLog.h"

namespace {

const uint32_t kDigestBlockKiB = kSectionSize / 1024;

// A read that hits the end of the file still succeeds with a smaller count, so a short read is
// turned into an error here.
bool ReadExact(IFileOps& ops, HANDLE file, void* data, DWORD size) {
  DWORD done = 0;
  if (!ops.Read(file, data, size, &done)) return false;
  if (done != size) {
    SetLastError(ERROR_HANDLE_EOF);
    return false;
  }
  return true;
}

// The caller passes its own line, as __LINE__ here would be the same for every refusal. The error
// is fetched before logging can overwrite it.
int Refuse(const wchar_t* what, int line) {
  const DWORD err = GetLastError();
  LogW(LOG_WARN, L"%s %u lines. LoadMd5File, %s. errno: %u", StoreSourceName(__FILE__).c_str(),
       line, what, static_cast<unsigned>(err));
  return kIdxMd5Bad;
}

}  // namespace

int LoadMd5File(IFileOps& ops, const wchar_t* path, uint64_t* fileSize,
                std::vector<Md5Digest>* digests) {
  ScopedHandle file(ops.Open(path, OPEN_EXISTING));
  if (!file.IsValid()) {
    const DWORD err = GetLastError();
    STORE_LOGW(LOG_WARN, L" %u lines. LoadMd5File, the digest file does not open. errno: %u",
               static_cast<unsigned>(err));
    return kIdxMd5Missing;
  }
  uint64_t size = 0;
  uint32_t blockKiB = 0;
  if (!ReadExact(ops, file.Get(), &size, sizeof(size)) ||
      !ReadExact(ops, file.Get(), &blockKiB, sizeof(blockKiB)))
    return Refuse(L"header unreadable", __LINE__);
  if (blockKiB != kDigestBlockKiB) {
    SetLastError(ERROR_INVALID_DATA);
    return Refuse(L"block size is not 512 KiB", __LINE__);
  }
  const uint64_t blocks = (size + kSectionSize - 1) / kSectionSize;
  // 12 header bytes, 16 per block and 16 for the trailing digest: a size of 524289 rounds up to 2
  // blocks and a length of 60.
  const uint64_t length = 28 + 16 * blocks;
  uint64_t actual = 0;
  if (!ops.GetSize(file.Get(), &actual)) return Refuse(L"no file length", __LINE__);
  if (actual != length || length > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_DATA);
    return Refuse(L"length does not fit the size", __LINE__);
  }
  ScopedHandle mapping(ops.CreateMapping(file.Get(), length, TRUE));
  if (!mapping.IsValid()) return Refuse(L"no mapping", __LINE__);
  // Declared after the mapping and the file, so it is destroyed before them.
  ScopedMapView view(ops.MapView(mapping.Get(), FALSE));
  if (view.Get() == NULL) return Refuse(L"no view", __LINE__);

  const uint32_t hashed = static_cast<uint32_t>(12 + 16 * blocks);
  uint8_t check[16];
  MD5::Digest(view.Bytes(), hashed, check);
  if (memcmp(check, view.Bytes() + hashed, 16) != 0) {
    SetLastError(ERROR_CRC);
    return Refuse(L"trailing digest differs", __LINE__);
  }
  // Filled locally and swapped in at the end, so a failed allocation leaves the caller's outputs
  // untouched.
  std::vector<Md5Digest> loaded;
  try {
    loaded.resize(static_cast<size_t>(blocks));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return Refuse(L"no memory for the digests", __LINE__);
  }
  if (blocks != 0) memcpy(loaded.data(), view.Bytes() + 12, static_cast<size_t>(16 * blocks));
  *fileSize = size;
  digests->swap(loaded);
  return kIdxOk;
}

BOOL CheckMd5File(const wchar_t* path, IFileOps& ops) {
  uint64_t size = 0;
  std::vector<Md5Digest> digests;
  return LoadMd5File(ops, path, &size, &digests) == kIdxOk ? TRUE : FALSE;
}

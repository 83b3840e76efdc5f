#include "httpdown/store/IdxFile.h"

#include <string.h>

#include <algorithm>

#include "httpdown/log/CScopedLock.h"
#include "httpdown/store/IdxFields.h"
#include "httpdown/store/IdxFileResult.h"
#include "httpdown/store/MD5.h"
#include "httpdown/store/StoreLog.h"

namespace {

const uint32_t kNameCapacity = 260;  // UTF-16 units of a stored name
const uint32_t kSignatureCapacity = 260;

unsigned LastError() {
  return static_cast<unsigned>(GetLastError());
}

// Errors that say "nothing there yet": only then may a file be created in its place.
bool IsMissing(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

}  // namespace

IdxFile::IdxFile(IFileOps& ops, ICacheMemory& memory) : m_ops(ops), m_cacheFS(ops, memory) {}

IdxFile::~IdxFile() {
  CScopedLock lock(&m_lock);
  if (m_hIdxFile.IsValid()) Close();
}

void IdxFile::ApplyPathRule(const wchar_t* path) {
  const std::wstring full = path != NULL ? path : L"";
  const size_t slash = full.rfind(L'\\');
  m_strDir = slash == std::wstring::npos ? std::wstring() : full.substr(0, slash + 1);
  m_strFileName = slash == std::wstring::npos ? full : full.substr(slash + 1);
  m_strIdxName = m_strFileName + L".idx";
  // The given path itself: joining with a second separator would turn a bare name into a
  // path at the root of the drive.
  m_strDataPath = m_strDir + m_strFileName;
  m_strIdxPath = m_strDir + m_strIdxName;
}

int IdxFile::Init(const wchar_t* path, const SYSTEMTIME* lastModified, uint64_t fileSize,
                  BOOL md5Mode) {
  m_md5Mode = md5Mode;
  ApplyPathRule(path);
  if (m_fileSize != 0 && m_fileSize == m_downloadedSize) return kIdxComplete;

  if (md5Mode) {
    uint64_t digestSize = 0;
    std::vector<Md5Digest> digests;
    int r = LoadMd5File(m_ops, (m_strDataPath + L".md5").c_str(), &digestSize, &digests);
    if (r != kIdxOk) return r;
    m_digests.swap(digests);
    fileSize = digestSize;
  }
  // The index counts blocks in 32 bits; a wrapped count would read as complete.
  if (BlockCountFor(fileSize) > 0xFFFFFFFFull) {
    LogA(LOG_ERROR, "IdxFile::Init, %I64u bytes need more blocks than an index holds. errno: %u",
         fileSize, static_cast<unsigned>(ERROR_FILE_TOO_LARGE));
    return kIdxSizeFailed;
  }

  Close();
  switch (TryResume(lastModified, fileSize)) {
    case kResumed:
      return kIdxResumed;
    case kHeldElsewhere:
      Close();
      return kIdxAccessDenied;
    case kRecreate:
      break;
  }
  if (HasIoError()) return kIdxFailed;
  Close();
  // A resume that got as far as the old header took its name; the new one names this file.
  ApplyPathRule(path);
  return Create(lastModified, fileSize);
}

BOOL ServerTimesTellApart(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  if (a.wYear == 0 || b.wYear == 0) return FALSE;
  // The header keeps whole seconds; the weekday and milliseconds say nothing.
  return a.wYear != b.wYear || a.wMonth != b.wMonth || a.wDay != b.wDay || a.wHour != b.wHour ||
         a.wMinute != b.wMinute || a.wSecond != b.wSecond;
}

IdxFile::ResumeOutcome IdxFile::TryResume(const SYSTEMTIME* lastModified, uint64_t fileSize) {
  m_hIdxFile.Reset(m_ops.Open(m_strIdxPath.c_str(), OPEN_EXISTING));
  if (!m_hIdxFile.IsValid()) {
    const DWORD err = GetLastError();
    // No index yet is how every first download starts: no error for the log file.
    LogA(IsMissing(err) ? LOG_INFO : LOG_ERROR, "Create idx failed. errno: %u, line:%u",
         static_cast<unsigned>(err), __LINE__);
    // Held by another copy (sharing violation) or refused: creating would destroy its work.
    return IsMissing(err) ? kRecreate : kHeldElsewhere;
  }
  m_hDataFile.Reset(m_ops.Open(m_strDataPath.c_str(), OPEN_EXISTING));
  if (!m_hDataFile.IsValid()) {
    const DWORD err = GetLastError();
    LogA(LOG_ERROR, "Create data failed. errno: %u, line:%u", static_cast<unsigned>(err), __LINE__);
    return IsMissing(err) ? kRecreate : kHeldElsewhere;
  }
  uint32_t headerSize = 0;
  if (ReadHeader(&headerSize) != kIdxOk) {
    LogA(LOG_ERROR, "Load failed. errno: %u, line:%u", LastError(), __LINE__);
    return kRecreate;
  }
  // The header is local state that anything may have damaged: nothing is mapped or built
  // from it before it shows that it belongs to this data file at the server's size.
  if (!HeaderFitsDataFile(m_hDataFile.Get()) || m_fileSize != fileSize) {
    LogA(LOG_ERROR, "Check failed. errno: %u, line:%u", LastError(), __LINE__);
    return kRecreate;
  }
  // A file replaced on the server at the same size: its old blocks would mix two files. Only
  // two known times tell files apart; a server that sends none leaves the index as it is.
  if (lastModified != NULL && ServerTimesTellApart(m_lastModified, *lastModified)) {
    LogA(LOG_WARN, "Server time differs from the index, line:%u", __LINE__);
    return kRecreate;
  }
  // A block area that cannot be listed is replaced like any damaged index; a failed mapping
  // or no buffers leave the object failed, and Init reports that instead.
  if (MapIndex(headerSize) != kIdxOk) {
    LogA(LOG_ERROR, "Load failed. errno: %u, line:%u", LastError(), __LINE__);
    return kRecreate;
  }
  m_downloadedSize = GetDownloadedSize();
  return kResumed;
}

int IdxFile::Create(const SYSTEMTIME* lastModified, uint64_t fileSize) {
  m_hIdxFile.Reset(m_ops.Open(m_strIdxPath.c_str(), CREATE_ALWAYS));
  if (!m_hIdxFile.IsValid()) {
    LogA(LOG_ERROR, "Create idx file failed. errno: %u, line:%u", LastError(), __LINE__);
    return kIdxCreateFailed;
  }
  m_ops.Passed(StoreStep::kIndexCreated);
  m_hDataFile.Reset(m_ops.Open(m_strDataPath.c_str(), CREATE_ALWAYS));
  if (!m_hDataFile.IsValid()) {
    LogA(LOG_ERROR, "Create data file failed. errno: %u, line:%u", LastError(), __LINE__);
    return kIdxCreateFailed;
  }
  m_ops.Passed(StoreStep::kDataCreated);
  if (!m_ops.Seek(m_hDataFile.Get(), fileSize)) {
    LogA(LOG_ERROR, "SetFilePointerEx failed. errno: %u", LastError());
    return kIdxSizeFailed;
  }
  if (!m_ops.SetEnd(m_hDataFile.Get())) {
    LogA(LOG_ERROR, "SetEndOfFile failed. errno: %u", LastError());
    return kIdxSizeFailed;
  }
  m_ops.Passed(StoreStep::kDataSized);

  if (lastModified != NULL)
    m_lastModified = *lastModified;
  else
    m_lastModified = SYSTEMTIME();
  m_fileSize = fileSize;
  m_downloadedSize = 0;
  uint32_t headerSize = 0;
  // A header cut short would put the block area at the wrong offset: map only a whole one.
  if (Save(&headerSize) != kIdxOk) return kIdxFailed;
  m_ops.Passed(StoreStep::kHeaderSaved);
  if (MapIndex(headerSize) != kIdxOk) Fail();
  return HasIoError() ? kIdxFailed : kIdxCreated;
}

int IdxFile::Save(uint32_t* headerSize) {
  if (HasIoError()) return kIdxFailed;
  HANDLE idx = m_hIdxFile.Get();
  // The data file's time is read first, so a failure there leaves the header as it was.
  FILETIME written;
  if (!m_ops.GetWriteTime(m_hDataFile.Get(), &written) ||
      !FileTimeToSystemTime(&written, &m_dataFileTime)) {
    LogA(LOG_ERROR, "IdxFile::Save, GetFileTime failed. errno: %u", LastError());
    Fail();
    return kIdxFailed;
  }
  if (!m_ops.Seek(idx, 0)) {
    LogA(LOG_ERROR, "IdxFile::Save, SetFilePointerEx failed. errno: %u", LastError());
    Fail();
    return kIdxFailed;
  }
  uint32_t n = 0;
  int r = WriteSignature(m_ops, idx, &n);
  if (r == kIdxOk) {
    *headerSize += n;
    r = WriteStringW(m_ops, idx, m_strFileName.c_str(), static_cast<uint32_t>(m_strFileName.size()),
                     &n);
  }
  if (r == kIdxOk) {
    *headerSize += n;
    r = WriteSystemTime(m_ops, idx, &m_lastModified, &n);
  }
  if (r == kIdxOk) {
    *headerSize += n;
    r = WriteSystemTime(m_ops, idx, &m_dataFileTime, &n);
  }
  if (r == kIdxOk) {
    *headerSize += n;
    r = WriteUInt64(m_ops, idx, &m_fileSize, &n);
  }
  if (r == kIdxOk) {
    *headerSize += n;
    if (m_pMapView.Get() != NULL) m_downloadedSize = GetDownloadedSize();
    r = WriteUInt64(m_ops, idx, &m_downloadedSize, &n);
  }
  if (r != kIdxOk) {
    LogA(LOG_ERROR, "IdxFile::Save, header write failed. errno: %u", LastError());
    Fail();
    return kIdxFailed;
  }
  *headerSize += n;
  return kIdxOk;
}

int IdxFile::Load(BOOL map) {
  if (HasIoError()) return kIdxFailed;
  uint32_t headerSize = 0;
  int r = ReadHeader(&headerSize);
  if (r != kIdxOk || !map) return r;
  if ((r = MapIndex(headerSize)) != kIdxOk) return r;
  m_downloadedSize = GetDownloadedSize();
  return kIdxOk;
}

int IdxFile::ReadHeader(uint32_t* headerSize) {
  HANDLE idx = m_hIdxFile.Get();
  if (!m_ops.Seek(idx, 0)) return kIdxShortIo;

  uint32_t n = 0;
  char signature[kSignatureCapacity];
  uint32_t signatureLength = kSignatureCapacity;
  int r = ReadStringA(m_ops, idx, signature, &signatureLength, &n);
  if (r != kIdxOk) return r;
  // Save writes 29 bytes; with any other length a later Save would shift the header into
  // the block area.
  if (signatureLength != kIdxSignatureLength) return kIdxShortIo;
  *headerSize = n;

  wchar_t name[kNameCapacity];
  uint32_t nameLength = kNameCapacity;
  if ((r = ReadStringW(m_ops, idx, name, &nameLength, &n)) != kIdxOk) return r;
  *headerSize += n;
  SYSTEMTIME lastModified, dataFileTime;
  uint64_t fileSize = 0, downloadedSize = 0;
  if ((r = ReadSystemTime(m_ops, idx, &lastModified, &n)) != kIdxOk) return r;
  *headerSize += n;
  if ((r = ReadSystemTime(m_ops, idx, &dataFileTime, &n)) != kIdxOk) return r;
  *headerSize += n;
  if ((r = ReadUInt64(m_ops, idx, &fileSize, &n)) != kIdxOk) return r;
  *headerSize += n;
  if ((r = ReadUInt64(m_ops, idx, &downloadedSize, &n)) != kIdxOk) return r;
  *headerSize += n;
  if (BlockCountFor(fileSize) > 0xFFFFFFFFull) return kIdxShortIo;

  m_signatureIsOurs = memcmp(signature, kIdxSignature, kIdxSignatureLength) == 0;
  m_strFileName.assign(name, nameLength);
  m_lastModified = lastModified;
  m_dataFileTime = dataFileTime;
  m_fileSize = fileSize;
  m_downloadedSize = downloadedSize;
  return kIdxOk;
}

bool IdxFile::HeaderFitsDataFile(HANDLE dataFile) {
  if (!m_signatureIsOurs) return false;
  // The file system's own rule: a name differing only in case names the same file.
  const std::wstring own = m_strDataPath.substr(m_strDir.size());
  if (CompareStringOrdinal(m_strFileName.c_str(), static_cast<int>(m_strFileName.size()),
                           own.c_str(), static_cast<int>(own.size()), TRUE) != CSTR_EQUAL)
    return false;
  uint64_t dataLength = 0;
  return m_ops.GetSize(dataFile, &dataLength) && dataLength == m_fileSize;
}

uint64_t IdxFile::MarkedBytes(uint32_t headerSize) {
  const uint64_t total = BlockCountFor(m_fileSize);
  uint64_t marked = 0;
  // Read in slices, nothing sized by the stored length, which only the data file vouches for.
  uint8_t slice[4096];
  uint64_t block = 0;
  if (!m_ops.Seek(m_hIdxFile.Get(), uint64_t(headerSize) + 8)) return 0;
  while (block < total) {
    const uint64_t wanted = std::min<uint64_t>((total - block + 7) / 8, sizeof(slice));
    DWORD got = 0;
    if (!m_ops.Read(m_hIdxFile.Get(), slice, static_cast<DWORD>(wanted), &got) || got == 0)
      break;  // bytes past the end of the index read as clear, as the mapping would add them
    for (DWORD i = 0; i < got && block < total; ++i) {
      const uint8_t bits = slice[i];
      if (total - block >= 8) {
        marked += static_cast<unsigned>(__builtin_popcount(bits));
        block += 8;
        continue;
      }
      for (uint32_t b = 0; block < total; ++b, ++block)  // bits past the last block do not count
        if (bits & (0x80u >> b)) ++marked;
    }
  }
  return std::min(marked * kBlockSize, m_fileSize);
}

int IdxFile::MapIndex(uint32_t headerSize) {
  const uint64_t total = BlockCountFor(m_fileSize);
  const uint64_t bitmapBytes = (total + 7) >> 3;
  const uint64_t length = headerSize + 8 + bitmapBytes;
  if (total > 0xFFFFFFFFull) {
    LogA(LOG_ERROR, "IdxFile::MapIndex, %I64u blocks do not fit the index. errno: %u", total,
         static_cast<unsigned>(ERROR_FILE_TOO_LARGE));
    Fail();
    return kIdxFailed;
  }
  m_hMapping.Reset(m_ops.CreateMapping(m_hIdxFile.Get(), length, TRUE));
  if (!m_hMapping.IsValid()) {
    LogA(LOG_ERROR, "IdxFile::MapIndex, CreateFileMapping failed. errno: %u", LastError());
    Fail();
    return kIdxFailed;
  }
  m_pMapView.Reset(m_ops.MapView(m_hMapping.Get(), TRUE));
  if (m_pMapView.Get() == NULL) {
    LogA(LOG_ERROR, "IdxFile::MapIndex, MapViewOfFile failed. errno: %u", LastError());
    Fail();
    return kIdxFailed;
  }
  uint8_t* area = m_pMapView.Bytes() + headerSize;
  const uint32_t total32 = static_cast<uint32_t>(total);
  memcpy(area, &total32, 4);
  const int started =
      m_cacheFS.Init(m_fileSize, area, static_cast<uint32_t>(8 + bitmapBytes), m_md5Mode);
  if (started != kIdxOk) {
    LogA(LOG_ERROR, "IdxFile::MapIndex, the section scheduler did not start. errno: %u",
         LastError());
    // Without buffers no section could ever be handed out: fail here, not with 103 for ever.
    // Missing ranges too many to list are the block area's fault: its owner may replace it.
    if (started == kIdxNoBuffer) Fail();
    return kIdxFailed;
  }
  m_cacheFS.SetFiles(m_hDataFile.Get(), m_hIdxFile.Get());
  return kIdxOk;
}

uint64_t IdxFile::Query(const wchar_t* path, uint64_t* downloaded) {
  ApplyPathRule(path);
  *downloaded = 0;
  m_hIdxFile.Reset(m_ops.Open(m_strIdxPath.c_str(), OPEN_EXISTING));
  if (!m_hIdxFile.IsValid()) return 0;
  uint32_t headerSize = 0;
  if (ReadHeader(&headerSize) != kIdxOk) {
    m_hIdxFile.Reset();
    return 0;
  }
  // Bytes count only from an index that belongs to the data file beside it, and never above
  // what its block area marks: a damaged header alone must not make a download complete.
  ScopedHandle data(m_ops.Open(m_strDataPath.c_str(), OPEN_EXISTING));
  if (data.IsValid() && HeaderFitsDataFile(data.Get()))
    *downloaded = std::min(m_downloadedSize, MarkedBytes(headerSize));
  m_hIdxFile.Reset();
  return m_fileSize;
}

int IdxFile::Finish() {
  CScopedLock lock(&m_lock);
  if (!m_hIdxFile.IsValid()) return kIdxShortIo;
  if (HasIoError()) return kIdxFailed;
  m_cacheFS.Flush();
  uint32_t headerSize = 0;
  Save(&headerSize);
  if (m_cacheFS.GetBitmap().IsFull() && m_lastModified.wYear != 0) {
    FILETIME ft;
    if (!SystemTimeToFileTime(&m_lastModified, &ft) || !m_ops.SetWriteTime(m_hDataFile.Get(), &ft))
      LogA(LOG_ERROR, "IdxFile::Finish, SetFileTime failed. errno: %u", LastError());
  }
  return kIdxOk;
}

int IdxFile::GetSection(Section* section, BYTE** buffer) {
  if (HasIoError()) return kIdxFailed;
  CScopedLock lock(&m_lock);
  return m_cacheFS.GetSection(section, buffer);
}

int IdxFile::CheckSection(const BYTE* buffer, Section section) {
  const uint64_t k = section.start / kSectionSize;
  const uint64_t blockEnd = std::min<uint64_t>((k + 1) * kSectionSize, m_fileSize);
  // Only a whole digest block can be compared with its digest.
  if (k >= m_digests.size() || section.start != k * kSectionSize || section.end != blockEnd) {
    STORE_LOGW(LOG_ERROR,
               L" %u lines. IdxFile::WriteSection, [%I64u, %I64u) is no digest block. "
               L"errno: %u",
               section.start, section.end, static_cast<unsigned>(ERROR_INVALID_DATA));
    return kIdxMd5Bad;
  }
  uint8_t digest[16];
  MD5::Digest(buffer, static_cast<uint32_t>(section.end - section.start), digest);
  if (memcmp(digest, m_digests[static_cast<size_t>(k)].bytes, 16) != 0) {
    STORE_LOGW(LOG_ERROR,
               L" %u lines. IdxFile::WriteSection, MD5 of [%I64u, %I64u) differs. "
               L"errno: %u",
               section.start, section.end, static_cast<unsigned>(ERROR_CRC));
    return kIdxMd5Bad;
  }
  return kIdxOk;
}

int IdxFile::WriteSection(BYTE* buffer, Section section) {
  if (m_md5Mode) {
    const int r = CheckSection(buffer, section);
    if (r != kIdxOk) return r;
  }
  CScopedLock lock(&m_lock);
  return m_cacheFS.WriteSection(buffer, section);
}

int IdxFile::ReturnSection(BYTE* buffer, Section section) {
  CScopedLock lock(&m_lock);
  return m_cacheFS.ReturnSection(buffer, section);
}

uint64_t IdxFile::GetDownloadedSize() {
  CScopedLock lock(&m_lock);
  const uint64_t bytes = static_cast<uint64_t>(m_cacheFS.GetBitmap().GetFilledBit()) * kBlockSize;
  return std::min(bytes, m_fileSize);
}

BOOL IdxFile::IsFull() {
  CScopedLock lock(&m_lock);
  return m_cacheFS.GetBitmap().IsFull();
}

BOOL IdxFile::HasIoError() {
  return (m_failed.load() || m_cacheFS.IsFatal()) ? TRUE : FALSE;
}

DWORD IdxFile::GetIoErrorCode() {
  return m_cacheFS.FatalError();
}

uint64_t IdxFile::GetFileSize() {
  return m_fileSize;
}

void IdxFile::Close() {
  m_pMapView.Reset();
  m_hMapping.Reset();
  m_hIdxFile.Reset();
  m_hDataFile.Reset();
  m_cacheFS.Clear();
}

BOOL DeleteIdxFile(const wchar_t* path, BOOL deleteData) {
  STORE_LOGW(LOG_INFO, L" %u lines. FS delete idx file. ");
  if (deleteData) DeleteFileW(path);
  DeleteFileW((std::wstring(path) + L".idx").c_str());
  return TRUE;
}

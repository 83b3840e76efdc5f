#pragma once
#include <windows.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "httpdown/log/CCriticalSection.h"
#include "httpdown/log/ScopedHandle.h"
#include "httpdown/store/ICacheMemory.h"
#include "httpdown/store/IFileOps.h"
#include "httpdown/store/IdxCacheFS.h"
#include "httpdown/store/Md5File.h"
#include "httpdown/store/ScopedMapView.h"
#include "httpdown/store/Section.h"
#include "httpdown/store/WinFileOps.h"

// The block store of one target file: the data file at full length, its ".idx" index (one
// bit per 16 KiB block, mapped) and the section scheduler. Both files are held open without
// sharing; a file another holder keeps open answers access denied and is left as it is.
// Thread-safe as the download threads use it: sections, Finish and the counters take m_lock;
// Init, Close and the header operations run on the owner's thread while no download runs.
class IdxFile {
 public:
  explicit IdxFile(IFileOps& ops = DefaultFileOps(), ICacheMemory& memory = DefaultCacheMemory());
  virtual ~IdxFile();
  IdxFile(const IdxFile&) = delete;
  IdxFile& operator=(const IdxFile&) = delete;

  // 27 resumed, 28 created (also in place of an index that does not fit the data file or the
  // server's size), 30 already complete; 1, 2 (also: held elsewhere), 4, 5 or 26.
  int Init(const wchar_t* path, const SYSTEMTIME* lastModified, uint64_t fileSize, BOOL md5Mode);
  int GetSection(Section* section, BYTE** buffer);   // 0, 101, 102, 103 or 26
  int WriteSection(BYTE* buffer, Section section);   // 0, 5 (digest differs) or 25
  int ReturnSection(BYTE* buffer, Section section);  // always 0
  int Finish();  // writes back, rewrites the header, stamps a complete file with the server time
  BOOL IsFull();
  BOOL HasIoError();
  // The platform's error of the failed write-back (ERROR_DISK_FULL, ...); 0 when none failed.
  DWORD GetIoErrorCode();
  uint64_t GetDownloadedSize();
  uint64_t GetFileSize();
  void Close();

  // Header operations on the open index file.
  int Save(uint32_t* headerSize);
  int Load(BOOL map);
  int MapIndex(uint32_t headerSize);
  // Stored size of the index beside path (0 when none can be read) and its downloaded size:
  // the header's, but never more than the block area marks, and 0 unless the index carries
  // this system's signature and the data file's name and the data file has the stored size.
  uint64_t Query(const wchar_t* path, uint64_t* downloaded);

 private:
  enum ResumeOutcome { kResumed, kHeldElsewhere, kRecreate };

  void ApplyPathRule(const wchar_t* path);
  ResumeOutcome TryResume(const SYSTEMTIME* lastModified, uint64_t fileSize);
  int ReadHeader(uint32_t* headerSize);  // the fields into the object; H through headerSize
  // Whether the header just read is this system's and names dataFile at its own length.
  bool HeaderFitsDataFile(HANDLE dataFile);
  uint64_t MarkedBytes(uint32_t headerSize);  // what the block area on disk marks, in bytes
  int Create(const SYSTEMTIME* lastModified, uint64_t fileSize);
  int CheckSection(const BYTE* buffer, Section section);
  void Fail() { m_failed.store(true); }

  IFileOps& m_ops;  // seam: tests fail any file step here
  CCriticalSection m_lock;
  IdxCacheFS m_cacheFS;
  ScopedHandle m_hDataFile;
  ScopedHandle m_hIdxFile;
  ScopedHandle m_hMapping;
  ScopedMapView m_pMapView;  // the whole index file from offset 0
  std::wstring m_strDir;     // up to and including the last backslash
  std::wstring m_strDataPath;
  std::wstring m_strIdxPath;
  std::wstring m_strFileName;  // the name written into the header
  std::wstring m_strIdxName;
  SYSTEMTIME m_lastModified = {};
  SYSTEMTIME m_dataFileTime = {};
  uint64_t m_fileSize = 0;
  uint64_t m_downloadedSize = 0;
  bool m_signatureIsOurs = false;     // of the header last read
  std::atomic<bool> m_failed{false};  // a header write or the mapping failed; read unlocked
  std::vector<Md5Digest> m_digests;
  BOOL m_md5Mode = FALSE;
};

// Whether two server times name two different files: only when both are known (a server
// may send none) and differ.
BOOL ServerTimesTellApart(const SYSTEMTIME& a, const SYSTEMTIME& b);

// Removes the index of path (and with deleteData the data file); missing files are no error.
BOOL DeleteIdxFile(const wchar_t* path, BOOL deleteData);

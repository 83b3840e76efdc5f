#pragma once
#include <windows.h>

#include <map>

#include "httpdown/http/CHTTPBlockDownload.h"
#include "httpdown/http/CSpeedTester.h"

class CHTTPTaskStatistics;

// The block downloaders of one download pass, one per asking thread, sharing one speed
// tester and the pass's speed limit. Thread-safe: m_hMutex guards the map and m_dwSpeed.
// DisconnectAll may come from any thread; ReleaseAll only after every user has ended.
class CHTTPDownloaderManager {
 public:
  // hook: the owning task's request-option hook, given to every downloader it creates.
  // api: the WinHTTP seam for the downloaders (NULL: the platform's).
  explicit CHTTPDownloaderManager(RequestConfigHook hook = NULL, IWinHttp* api = NULL);
  ~CHTTPDownloaderManager();
  CHTTPDownloaderManager(const CHTTPDownloaderManager&) = delete;
  CHTTPDownloaderManager& operator=(const CHTTPDownloaderManager&) = delete;

  // The calling thread's downloader, created on its first call. *out untouched on FALSE.
  BOOL GetHttpBlockDownloader(CHTTPBlockDownload** out, void* hookContext);
  BOOL SetControlledSpeed(DWORD kibPerSecond);  // 0 = none
  void DisconnectAll();
  void ReleaseAll();
  DWORD GetSpeed();

  CSpeedTester* SpeedTester() const { return m_pRecord; }
  size_t DownloaderCount();

 private:
  friend class CHTTPTaskStatistics;  // reads m_pRecord, writes m_dwSpeed under m_hMutex

  RequestConfigHook m_pfnHook;
  IWinHttp* m_api;
  CSpeedTester* m_pRecord;  // owned
  DWORD m_dwSpeed;          // bytes in the last full second
  HANDLE m_hMutex;
  std::map<DWORD, CHTTPBlockDownload*> m_mapDownloaders;  // owned
};

/*
 * Gives each asking thread its own HTTP downloader, keyed by thread id and built on first use, and
 * tears them all down when the pass ends. The first request also creates the mutex and the speed
 * tester, so the other methods have to cope with both being null. DisconnectAll stops the
 * transfers but keeps the objects, while ReleaseAll deletes them.
 */
#include "httpdown/http/CHTTPDownloaderManager.h"

#include <new>

#include "httpdown/log/Log.h"

CHTTPDownloaderManager::CHTTPDownloaderManager(RequestConfigHook hook, IWinHttp* api)
    : m_pfnHook(hook), m_api(api), m_pRecord(NULL), m_dwSpeed(0), m_hMutex(NULL) {}

CHTTPDownloaderManager::~CHTTPDownloaderManager() {
  // ReleaseAll has run; this only frees what a caller left behind.
  for (auto& entry : m_mapDownloaders) delete entry.second;
  m_mapDownloaders.clear();
  delete m_pRecord;
  m_pRecord = NULL;
  if (m_hMutex != NULL) CloseHandle(m_hMutex);
  m_hMutex = NULL;
}

// hookContext counts only on the call that creates the downloader; later calls from the same
// thread return the stored object and ignore the argument.
BOOL CHTTPDownloaderManager::GetHttpBlockDownloader(CHTTPBlockDownload** out, void* hookContext) {
  if (out == NULL) return FALSE;
  if (m_hMutex == NULL) {
    m_hMutex = CreateMutexW(NULL, FALSE, NULL);
    if (m_hMutex == NULL) {
      // Without the mutex two threads could reach the map at once: refuse instead.
      LogW(LOG_ERROR, L"[CZDQDownload] [GetHttpBlockDownloader] mem not enough1");
      return FALSE;
    }
  }
  if (m_pRecord == NULL) {
    try {
      m_pRecord = new CSpeedTester();
    } catch (...) {
      m_pRecord = NULL;
    }
    if (m_pRecord == NULL)
      LogW(LOG_ERROR, L"[CZDQDownload] [GetHttpBlockDownloader] mem not enough2");
  }
  DWORD id = GetCurrentThreadId();
  WaitForSingleObject(m_hMutex, INFINITE);
  BOOL result = FALSE;
  auto found = m_mapDownloaders.find(id);
  if (found != m_mapDownloaders.end()) {
    *out = found->second;
    result = TRUE;
  } else {
    CHTTPBlockDownload* downloader = new (std::nothrow) CHTTPBlockDownload(m_api);
    if (downloader == NULL) {
      LogW(LOG_ERROR, L"[CZDQDownload] [GetHttpBlockDownloader] mem not enough3");
    } else if (!downloader->Init(m_pRecord, m_pfnHook, hookContext)) {
      LogW(LOG_ERROR, L"[CZDQDownload] [GetHttpBlockDownloader] downloader init fail");
      delete downloader;
    } else {
      // Inserting the map node may throw. Nobody else holds the downloader yet, so the handler
      // deletes it, and the mutex is still released below.
      try {
        m_mapDownloaders[id] = downloader;
        *out = downloader;
        result = TRUE;
      } catch (...) {
        LogW(LOG_ERROR, L"[CZDQDownload] [GetHttpBlockDownloader] mem not enough3");
        delete downloader;
      }
    }
  }
  ReleaseMutex(m_hMutex);
  return result;
}

// Works only once the tester exists, that is after the first GetHttpBlockDownloader. Before that
// the limit is not remembered and the caller gets FALSE.
BOOL CHTTPDownloaderManager::SetControlledSpeed(DWORD kibPerSecond) {
  if (m_pRecord == NULL) {
    LogW(LOG_ERROR, L"[CHTTPDownloaderManager] [SetControlledSpeed] record is null");
    return FALSE;
  }
  m_pRecord->m_limitKB = kibPerSecond;
  return TRUE;
}

// The entries stay in the map, so the pointers that threads hold remain valid while their
// transfers end.
void CHTTPDownloaderManager::DisconnectAll() {
  if (m_hMutex != NULL) WaitForSingleObject(m_hMutex, INFINITE);
  for (auto& entry : m_mapDownloaders) {
    if (entry.second->Request() != NULL) entry.second->Disconnect();
  }
  if (m_pRecord != NULL) m_pRecord->Reset();
  if (m_hMutex != NULL) ReleaseMutex(m_hMutex);
}

void CHTTPDownloaderManager::ReleaseAll() {
  if (m_hMutex != NULL) WaitForSingleObject(m_hMutex, INFINITE);
  // The downloaders go before the tester because each was given its pointer in Init.
  for (auto& entry : m_mapDownloaders) delete entry.second;
  m_mapDownloaders.clear();
  if (m_hMutex != NULL) {
    ReleaseMutex(m_hMutex);
    CloseHandle(m_hMutex);
    m_hMutex = NULL;
  }
  if (m_pRecord != NULL) {
    m_pRecord->Reset();
    delete m_pRecord;
    m_pRecord = NULL;
  }
}

DWORD CHTTPDownloaderManager::GetSpeed() {
  if (m_hMutex == NULL) return 0;
  WaitForSingleObject(m_hMutex, INFINITE);
  DWORD speed = m_dwSpeed;
  ReleaseMutex(m_hMutex);
  return speed;
}

size_t CHTTPDownloaderManager::DownloaderCount() {
  if (m_hMutex == NULL) return m_mapDownloaders.size();
  WaitForSingleObject(m_hMutex, INFINITE);
  size_t n = m_mapDownloaders.size();
  ReleaseMutex(m_hMutex);
  return n;
}

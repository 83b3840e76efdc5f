#include "httpdown/http/CSpeedTester.h"

#include "httpdown/log/Log.h"

CSpeedTester::CSpeedTester()
    : m_limitKB(0),
      m_bStarted(0),
      m_recordNum(0),
      m_records(),
      m_recordPos(0),
      m_hRecordMutex(NULL) {}

CSpeedTester::~CSpeedTester() {
  if (m_hRecordMutex != NULL) CloseHandle(m_hRecordMutex);
}

DWORD* CSpeedTester::CurrentSlot() {
  if (m_recordNum == 0) return NULL;
  if (m_recordNum < kSlots) return &m_records[m_recordNum - 1];
  return &m_records[m_recordPos == 0 ? kSlots - 1 : m_recordPos - 1];
}

DWORD CSpeedTester::ComputeSpeed() {
  // Callers serialise ComputeSpeed (the statistics list mutex), so one creation at most.
  if (m_hRecordMutex == NULL) {
    m_hRecordMutex = CreateMutexW(NULL, FALSE, NULL);
    if (m_hRecordMutex == NULL) {
      LogW(LOG_INFO, L"[CSpeedTester] [ComputeSpeed] mem not enough");
      return 0;
    }
  }
  WaitForSingleObject(m_hRecordMutex, INFINITE);
  DWORD value = 0;
  if (!m_bStarted.load()) {
    m_recordNum = 1;
    m_recordPos = 0;
    for (DWORD& r : m_records) r = 0;
    m_bStarted.store(1);
  } else {
    DWORD* cur = CurrentSlot();
    value = cur != NULL ? *cur : 0;
    if (m_recordNum == kSlots) {
      m_records[m_recordPos] = 0;
      m_recordPos = (m_recordPos + 1) % kSlots;
    } else {
      ++m_recordNum;
    }
  }
  ReleaseMutex(m_hRecordMutex);
  return value;
}

void CSpeedTester::ModifyRecord(DWORD bytes) {
  if (!m_bStarted.load()) return;
  if (m_hRecordMutex == NULL) {
    LogW(LOG_INFO, L"[CSpeedTester] [ModifyRecord] please create mutex first");
    return;
  }
  WaitForSingleObject(m_hRecordMutex, INFINITE);
  DWORD* cur = CurrentSlot();
  if (cur == NULL) {
    ReleaseMutex(m_hRecordMutex);
    LogW(LOG_INFO, L"[CSpeedTester] [ModifyRecord] leave mutex (m_recordNum<1)");
    return;
  }
  *cur += bytes;
  ReleaseMutex(m_hRecordMutex);
}

DWORD CSpeedTester::GetAllowedBytes() {
  if (!m_bStarted.load()) return 0;
  DWORD limit = m_limitKB.load();
  if (limit == 0) return 0xFFFFFFFF;
  WaitForSingleObject(m_hRecordMutex, INFINITE);
  DWORD result = 0;
  DWORD* cur = CurrentSlot();
  if (cur != NULL) {
    DWORD budget = limit * 1024;
    result = *cur >= budget ? 0 : budget - *cur;
  }
  ReleaseMutex(m_hRecordMutex);
  return result;
}

void CSpeedTester::Reset() {
  m_limitKB.store(0);
  if (m_hRecordMutex == NULL) {
    m_bStarted.store(0);
    return;
  }
  WaitForSingleObject(m_hRecordMutex, INFINITE);
  m_bStarted.store(0);
  m_recordNum = 0;
  m_recordPos = 0;
  for (DWORD& r : m_records) r = 0;
  ReleaseMutex(m_hRecordMutex);
}

DWORD CSpeedTester::RecordNum() {
  if (m_hRecordMutex == NULL) return m_recordNum;
  WaitForSingleObject(m_hRecordMutex, INFINITE);
  DWORD n = m_recordNum;
  ReleaseMutex(m_hRecordMutex);
  return n;
}

DWORD CSpeedTester::RecordPos() {
  if (m_hRecordMutex == NULL) return m_recordPos;
  WaitForSingleObject(m_hRecordMutex, INFINITE);
  DWORD n = m_recordPos;
  ReleaseMutex(m_hRecordMutex);
  return n;
}

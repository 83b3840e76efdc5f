#include "httpdown/http/CSpeedTester.h"

#include "httpdown/log/CScopedLock.h"

CSpeedTester::CSpeedTester()
    : m_limitKB(0), m_bStarted(0), m_recordNum(0), m_records(), m_recordPos(0) {}

CSpeedTester::~CSpeedTester() {}

DWORD* CSpeedTester::CurrentSlot() {
  if (m_recordNum == 0) return NULL;
  if (m_recordNum < kSlots) return &m_records[m_recordNum - 1];
  return &m_records[m_recordPos == 0 ? kSlots - 1 : m_recordPos - 1];
}

DWORD CSpeedTester::ComputeSpeed() {
  CScopedLock lock(&m_recordLock);
  if (!m_bStarted.load()) {
    m_recordNum = 1;
    m_recordPos = 0;
    for (DWORD& r : m_records) r = 0;
    m_bStarted.store(1);
    return 0;
  }
  DWORD* cur = CurrentSlot();
  DWORD value = cur != NULL ? *cur : 0;
  if (m_recordNum == kSlots) {
    m_records[m_recordPos] = 0;
    m_recordPos = (m_recordPos + 1) % kSlots;
  } else {
    ++m_recordNum;
  }
  return value;
}

void CSpeedTester::ModifyRecord(DWORD bytes) {
  if (!m_bStarted.load()) return;
  CScopedLock lock(&m_recordLock);
  DWORD* cur = CurrentSlot();
  if (cur == NULL) return;  // reset meanwhile
  *cur += bytes;
}

DWORD CSpeedTester::GetAllowedBytes() {
  if (!m_bStarted.load()) return 0;
  DWORD limit = m_limitKB.load();
  if (limit == 0) return 0xFFFFFFFF;
  CScopedLock lock(&m_recordLock);
  DWORD* cur = CurrentSlot();
  if (cur == NULL) return 0;
  DWORD budget = limit * 1024;
  return *cur >= budget ? 0 : budget - *cur;
}

void CSpeedTester::Reset() {
  m_limitKB.store(0);
  CScopedLock lock(&m_recordLock);
  m_bStarted.store(0);
  m_recordNum = 0;
  m_recordPos = 0;
  for (DWORD& r : m_records) r = 0;
}

DWORD CSpeedTester::RecordNum() {
  CScopedLock lock(&m_recordLock);
  return m_recordNum;
}

DWORD CSpeedTester::RecordPos() {
  CScopedLock lock(&m_recordLock);
  return m_recordPos;
}

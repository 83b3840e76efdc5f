#pragma once
#include <windows.h>

// Owns one mapped view and unmaps it when it goes away. One owner, one thread at a time.
class ScopedMapView {
 public:
  ScopedMapView() = default;
  explicit ScopedMapView(void* view) : m_view(view) {}
  ~ScopedMapView() { Reset(); }
  ScopedMapView(const ScopedMapView&) = delete;
  ScopedMapView& operator=(const ScopedMapView&) = delete;

  void* Get() const { return m_view; }
  BYTE* Bytes() const { return static_cast<BYTE*>(m_view); }
  void Reset(void* view = NULL) {
    if (m_view != NULL) UnmapViewOfFile(m_view);
    m_view = view;
  }

 private:
  void* m_view = NULL;
};

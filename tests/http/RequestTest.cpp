#include "httpdown/http/CHTTPRequest.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/http/HttpTestUtil.h"
#include "tests/support/TestHttpServer.h"

namespace {

class RequestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearProxyEnvironment();
    m_tester.ComputeSpeed();  // started, no limit
    ASSERT_TRUE(m_request.Init(&TestRequestHook, &m_tester, &m_hook));
    ASSERT_EQ(m_request.Connect(L"127.0.0.1", m_server.Port()), 0);
  }

  LogCapture m_log;
  TestHttpServer m_server;
  HookConfig m_hook;
  CSpeedTester m_tester;
  RecordingWinHttp m_api;
  CHTTPRequest m_request{&m_api};
};

TEST_F(RequestFixture, Smoke) {
  ServerReply reply;
  reply.size = 4 << 20;
  reply.seed = 7;
  m_server.SetReply(reply);
  std::vector<BYTE> buf(524288);
  DWORD more = 5;
  ULONGLONG got = 0;
  EXPECT_EQ(m_request.Get(L"/file.bin", 1048576, buf.size(), &more, buf.data(), &got), 0);
  EXPECT_EQ(got, buf.size());
  EXPECT_EQ(more, 0u);
  EXPECT_EQ(TestHttpServer::FirstMismatch(7, 1048576, buf.data(), buf.size()), -1);
  ULONGLONG size = 0;
  SYSTEMTIME lm = {};
  EXPECT_EQ(m_request.GetDownloadFileInfo(L"/file.bin", &size, &lm), 1);
  EXPECT_EQ(size, 4u << 20);
  EXPECT_EQ(lm.wYear, 2015);
  std::wstring ip = m_request.GetServerIp();
  printf("server ip '%ls' requests %d\n", ip.c_str(), m_server.RequestCount());
  for (auto& r : m_server.Requests()) printf("%s %s [%s] conn %d\n%s\n", r.method.c_str(), r.path.c_str(), r.range.c_str(), r.connection, r.headers.c_str());
  for (auto& l : m_log.Lines()) printf("%s\n", l.c_str());
}

}  // namespace

// The test server's own promises that other tests build on: when its handlers have ended, and
// what each connection was sent.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestHttpServer.h"
#include "tests/support/TestWait.h"

namespace {

// A plain socket to the server, so the test decides when the peer goes.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    m_s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    m_connected = m_s != INVALID_SOCKET &&
                  connect(m_s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    const DWORD bound = Scaled(30000);  // a server that never answers fails the read
    if (m_s != INVALID_SOCKET)
      setsockopt(m_s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&bound),
                 sizeof(bound));
  }
  ~RawClient() {
    Close();
    WSACleanup();
  }
  bool Connected() const { return m_connected; }
  bool Send(const std::string& text) {
    return send(m_s, text.data(), static_cast<int>(text.size()), 0) ==
           static_cast<int>(text.size());
  }
  // Reads until the received text holds want bytes after the headers.
  bool ReadBody(size_t want, std::string* body) {
    std::string in;
    for (;;) {
      const size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos && in.size() - end - 4 >= want) {
        *body = in.substr(end + 4, want);
        return true;
      }
      char buf[4096];
      const int n = recv(m_s, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      in.append(buf, n);
    }
  }
  void Close() {
    if (m_s != INVALID_SOCKET) closesocket(m_s);
    m_s = INVALID_SOCKET;
  }

 private:
  SOCKET m_s = INVALID_SOCKET;
  bool m_connected = false;
};

std::string RangeGet(const char* range) {
  return std::string("GET /file.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=") + range +
         "\r\n\r\n";
}

TEST(TestServer, CountsOpenConnectionsUntilTheirHandlersEnd) {
  TestHttpServer server;
  EXPECT_EQ(server.OpenConnections(), 0u);
  RawClient a(server.Port());
  RawClient b(server.Port());
  ASSERT_TRUE(a.Connected());
  ASSERT_TRUE(b.Connected());
  std::string body;
  ASSERT_TRUE(a.Send(RangeGet("0-99")));
  ASSERT_TRUE(a.ReadBody(100, &body));
  ASSERT_TRUE(b.Send(RangeGet("100-149")));
  ASSERT_TRUE(b.ReadBody(50, &body));
  // Both answered and kept alive: their handlers still wait for a next request.
  EXPECT_EQ(server.OpenConnections(), 2u);
  a.Close();
  ASSERT_TRUE(WaitUntil([&] { return server.OpenConnections() == 1; }, 30000));
  b.Close();
  ASSERT_TRUE(WaitUntil([&] { return server.OpenConnections() == 0; }, 30000));
  EXPECT_EQ(server.ConnectionCount(), 2);
  EXPECT_EQ(server.BodyBytesSent(), 150u);
}

TEST(TestServer, CountsTheBodyBytesOfEachConnection) {
  TestHttpServer server;
  RawClient a(server.Port());
  ASSERT_TRUE(a.Connected());
  std::string body;
  ASSERT_TRUE(a.Send(RangeGet("0-99")));
  ASSERT_TRUE(a.ReadBody(100, &body));
  EXPECT_EQ(TestHttpServer::FirstMismatch(1, 0, body.data(), body.size()), -1);
  ASSERT_TRUE(a.Send(RangeGet("10-19")));
  ASSERT_TRUE(a.ReadBody(10, &body));
  RawClient b(server.Port());
  ASSERT_TRUE(b.Connected());
  ASSERT_TRUE(b.Send(RangeGet("0-6")));
  ASSERT_TRUE(b.ReadBody(7, &body));
  // A chunk is counted once handed over, which may be after the client has read it.
  a.Close();
  b.Close();
  ASSERT_TRUE(WaitUntil([&] { return server.OpenConnections() == 0; }, 30000));
  const std::vector<RequestRecord> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(server.ConnectionBodyBytes(requests[0].connection), 110u);
  EXPECT_EQ(server.ConnectionBodyBytes(requests[2].connection), 7u);
  EXPECT_EQ(server.ConnectionBodyBytes(99), 0u);
  EXPECT_EQ(server.BodyBytesSent(), 117u);
}

// A stall that would last for ever ends with its client, before headers or inside the body,
// so a killed client leaves no handler behind.
TEST(TestServer, AStallEndsWhenItsClientCloses) {
  TestHttpServer server;
  for (ServerReply::Fault fault :
       {ServerReply::Fault::StallBeforeHeaders, ServerReply::Fault::StallInBody}) {
    SCOPED_TRACE(static_cast<int>(fault));
    ServerReply r;
    r.fault = fault;
    r.faultAfter = 40;  // stallMs stays "until the server stops"
    server.SetReply(r);
    server.ClearLog();
    RawClient c(server.Port());
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(RangeGet("0-99")));
    if (fault == ServerReply::Fault::StallInBody) {
      std::string body;
      ASSERT_TRUE(c.ReadBody(40, &body));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return server.RequestCount("GET") == 1; }, 30000));
    }
    EXPECT_EQ(server.OpenConnections(), 1u);
    c.Close();
    EXPECT_TRUE(WaitUntil([&] { return server.OpenConnections() == 0; }, 30000));
  }
}

}  // namespace

// The transport: body and head limits, malformed input, HEAD, HTTPS, binding errors and
// graceful shutdown with idle connections and streams.
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/file_tree.h"
#include "http/frontend.h"
#include "http_test_util.h"

namespace tw::http {
namespace {

using testing::LiveServer;
using testing::TestRouter;

const std::string kIndex = "<!doctype html><title>front</title>";
const EmbeddedFile kFiles[] = {{"index.html", kIndex}};
const FileTree& Tree() {
  static const FileTree tree{std::span<const EmbeddedFile>(kFiles)};
  return tree;
}

// /echo answers the body size; more routes come from extra; the front end goes last.
std::shared_ptr<Router> EchoRouter(const std::function<void(Router&)>& extra = nullptr) {
  auto r = TestRouter();
  r->POST("/echo", [](Context& c) { c.Data(200, "text/plain", "got " + std::to_string(c.body().size())); });
  if (extra) extra(*r);
  AddFrontend(*r, Tree());
  return r;
}

// A raw connection for requests no well-behaved client sends.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawConn() { ::close(fd_); }
  // Sends as much of data as the peer takes; false when it stopped taking.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Up to the end of the first answer's head (or until the peer closes).
  std::string ReadHead() {
    std::string out;
    char ch;
    while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &ch, 1, 0) == 1) out.push_back(ch);
    return out;
  }
  // Everything until the peer closes (or 10 s pass).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

TEST(ServerTest, HeadAndNoCompression) {
  LiveServer srv(EchoRouter());
  auto cli = srv.Client();
  auto res = cli.Get("/", {{"Accept-Encoding", "gzip, br"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, kIndex);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  res = cli.Head("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(kIndex.size()));
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

TEST(ServerTest, OversizedBodiesAreRefusedAndServingGoesOn) {
  ASSERT_EQ(kMaxBodyBytes, size_t{64} * 1024 * 1024);
  LiveServer srv(EchoRouter());
  {
    // A declared length above the limit is refused before the body is sent at all.
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n{\"a\":"));
    const std::string answer = conn.ReadAll();  // the server closes after answering
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    EXPECT_NE(answer.find("request body is larger"), std::string::npos) << answer;
  }
  auto cli = srv.Client();
  auto res = cli.Post("/echo", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "got 2");

  // Chunked bodies are cut when they pass the limit (a small limit keeps the test quick).
  ServerOptions small;
  small.max_body_bytes = 1 << 20;
  LiveServer limited(EchoRouter(), small);
  auto lcli = limited.Client();
  res = lcli.Post("/echo", std::string(1 << 20, 'a'), "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "got 1048576");  // exactly the limit is fine
  res = lcli.Post("/echo", [](size_t offset, httplib::DataSink& sink) {
    if (offset >= (3u << 20)) {
      sink.done();
      return true;
    }
    const std::string chunk(64 * 1024, 'b');
    return sink.write(chunk.data(), chunk.size());
  }, "text/plain");
  if (res) {
    EXPECT_EQ(res->status, 413) << res->body;  // or the connection was dropped while sending
  }
  res = limited.Client().Post("/echo", "x", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "got 1");
}

TEST(ServerTest, MalformedRequestsGetSaneAnswers) {
  LiveServer srv(EchoRouter());
  struct Case {
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"FOO / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414"},
      {"TRACE /x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
      {"GET /%zz%00/../x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 200"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},  // no length: no body
      {"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffff\r\nab", "HTTP/1.1 200"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, 40));
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.Send(tc.request));
    const std::string answer = conn.ReadHead();
    EXPECT_EQ(answer.rfind(tc.status_line, 0), 0u) << answer.substr(0, 200);
  }
  // A request head beyond the limit: refused (or cut), and the server goes on.
  {
    RawConn conn(srv.port());
    conn.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kMaxHeaderBytes + 4096, 'a') + "\r\n\r\n");
    const std::string answer = conn.ReadAll();
    if (!answer.empty()) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer.substr(0, 100);
    }
  }
  auto res = srv.Client().Post("/echo", "abc", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "got 3");
}


TEST(ServerTest, BindReportsFailures) {
  LiveServer srv(EchoRouter());
  Server second(EchoRouter(), std::optional<TlsFiles>());
  Status s = second.Bind("127.0.0.1", srv.port());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find(std::to_string(srv.port())), std::string::npos) << s.message();

  const auto dir = std::filesystem::temp_directory_path() / ("tw_tls_bad_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cert.pem") << "not a certificate";
  std::ofstream(dir / "key.pem") << "not a key";
  for (const auto& files : {TlsFiles{(dir / "missing.pem").string(), (dir / "key.pem").string()},
                            TlsFiles{(dir / "cert.pem").string(), (dir / "key.pem").string()}}) {
    Server tls(EchoRouter(), files);
    Status b = tls.Bind("127.0.0.1", 0);
    EXPECT_FALSE(b.ok());
    EXPECT_NE(b.message().find("certificate"), std::string::npos) << b.message();
  }
  std::filesystem::remove_all(dir);
}

TEST(ServerTest, ServesHttpsWithPemFiles) {
  const auto dir = std::filesystem::temp_directory_path() / ("tw_tls_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" + key +
                          "' -out '" + cert + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl command not available";
  ServerOptions opts;
  opts.tls = TlsFiles{cert, key};
  LiveServer srv(EchoRouter(), opts);
  EXPECT_TRUE(srv.server().is_tls());
  httplib::SSLClient cli("127.0.0.1", srv.port());
  cli.enable_server_certificate_verification(false);
  cli.set_keep_alive(true);
  auto res = cli.Get("/");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, kIndex);
  res = cli.Post("/echo", "hello", "text/plain");  // same connection
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "got 5");
  // Plain HTTP on the HTTPS port gets nowhere, and the server goes on.
  auto plain = httplib::Client("127.0.0.1", srv.port()).Get("/");
  EXPECT_TRUE(!plain || plain->status != 200);
  EXPECT_TRUE(cli.Get("/"));
  std::filesystem::remove_all(dir);
}

TEST(ServerTest, ShutdownWaitsForStreamsAndClosesIdleConnections) {
  std::atomic<bool> stream_started{false};
  auto r = EchoRouter([&](Router& router) {
    router.POST("/stream", [&](Context& c) {
      c.Stream("text/event-stream", [&](StreamWriter& w) {
        stream_started = true;
        for (int i = 0; i < 5; ++i) {
          w.Write("data:" + std::to_string(i) + "\n\n");
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    });
  });
  Server server(r, ServerOptions{});
  ASSERT_TRUE(server.Bind("127.0.0.1", 0).ok());
  server.Start();
  const int port = server.BoundPort();

  // An idle keep-alive connection (keep-alive idle time is 5 s).
  httplib::Client idle("127.0.0.1", port);
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Get("/"));

  std::string streamed;
  std::thread client([&] {
    auto res = httplib::Client("127.0.0.1", port).Post("/stream");
    if (res) streamed = res->body;
  });
  while (!stream_started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(5)));
  const auto took = std::chrono::steady_clock::now() - start;
  client.join();
  EXPECT_EQ(streamed, "data:0\n\ndata:1\n\ndata:2\n\ndata:3\n\ndata:4\n\n");
  EXPECT_LT(took, std::chrono::seconds(2));  // the idle connection did not hold it up
  auto after = httplib::Client("127.0.0.1", port).Get("/");
  EXPECT_FALSE(after);
}

TEST(ServerTest, ShutdownGivesUpAtTheLimitAndCutsStreams) {
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  auto r = EchoRouter([&](Router& router) {
    router.POST("/endless", [&](Context& c) {
      c.Stream("text/event-stream", [&](StreamWriter& w) {
        started = true;
        while (w.Write("data:tick\n\n")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ended = true;
      });
    });
  });
  auto server = std::make_unique<Server>(r, ServerOptions{});
  ASSERT_TRUE(server->Bind("127.0.0.1", 0).ok());
  server->Start();
  std::thread client([port = server->BoundPort()] {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(std::chrono::seconds(10));
    (void)cli.Post("/endless");
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->Shutdown(std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  client.join();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ended);  // the cut made the stream's writes fail
  server.reset();
}

}  // namespace
}  // namespace tw::http

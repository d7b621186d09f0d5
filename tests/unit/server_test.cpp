// The transport: body limits per route, framing conflicts, head limits and deadline, the
// per-address connection cap, malformed input, HEAD, HTTPS, binding errors and graceful
// shutdown with idle connections and streams.
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "http/file_tree.h"
#include "http/frontend.h"
#include "http/idle_poller.h"
#include "http/worker_pool.h"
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
  int fd() const { return fd_; }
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

// A chunked body of total bytes in 64 KiB chunks.
httplib::ContentProviderWithoutLength ChunkedBody(size_t total) {
  return [total](size_t offset, httplib::DataSink& sink) {
    if (offset >= total) {
      sink.done();
      return true;
    }
    const std::string chunk(std::min<size_t>(64 * 1024, total - offset), 'b');
    return sink.write(chunk.data(), chunk.size());
  };
}

TEST(ServerTest, BodiesAreHeldToTheirRoutesLimit) {
  ASSERT_EQ(kMaxBodyBytes, size_t{64} * 1024 * 1024);
  constexpr size_t kDoc = 1 << 20;
  LiveServer srv(EchoRouter([](Router& r) {
    r.POST("/doc", BodyLimit{kDoc},
           [](Context& c) { c.Data(200, "text/plain", "got " + std::to_string(c.body().size())); });
  }));
  struct Case {
    std::string path;
    size_t bytes;
    bool chunked;
    int status;  // 413: refused, or the connection dropped while the client still sends
  };
  const Case cases[] = {
      {"/echo", kDefaultBodyBytes, false, 200},  // exactly the limit is fine
      {"/echo", kDefaultBodyBytes, true, 200},
      {"/echo", kDefaultBodyBytes + 1, false, 413},
      {"/echo", 200 * 1024, true, 413},
      {"/doc", kDoc, false, 200},
      {"/doc", kDoc, true, 200},
      {"/doc", kDoc + 1, false, 413},
      {"/doc", 3 * kDoc, true, 413},
      {"/nowhere", kDefaultBodyBytes + 1, false, 413},  // no route: the default limit
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path + " " + std::to_string(tc.bytes) + (tc.chunked ? " chunked" : ""));
    auto cli = srv.Client();
    auto res = tc.chunked ? cli.Post(tc.path, ChunkedBody(tc.bytes), "text/plain")
                          : cli.Post(tc.path, std::string(tc.bytes, 'a'), "text/plain");
    if (tc.status == 200) {
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body, "got " + std::to_string(tc.bytes));
    } else if (res) {
      EXPECT_EQ(res->status, 413) << res->body;
      EXPECT_EQ(res->get_header_value("Connection"), "close");
    }
    auto after = srv.Client().Post("/echo", "{}", "application/json");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "got 2");
  }
  {
    // A declared length above the limit is refused before the body is sent at all.
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.Send("POST /doc HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n{\"a\":"));
    const std::string answer = conn.ReadAll();  // the server closes after answering
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    EXPECT_NE(answer.find("request body is larger"), std::string::npos) << answer;
  }
  {
    // A chunk-size line that never ends is cut by the wire budget, not kept growing.
    RawConn conn(srv.port());
    conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
              std::string(3 * kDefaultBodyBytes + kBodyFramingSlackBytes, 'x'));
    const std::string answer = conn.ReadAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 100);
  }
  // The server's cap stands above every route's limit.
  ServerOptions small;
  small.max_body_bytes = 1000;
  LiveServer limited(EchoRouter(), small);
  auto res = limited.Client().Post("/echo", std::string(1001, 'a'), "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  res = limited.Client().Post("/echo", std::string(1000, 'a'), "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "got 1000");
}

TEST(ServerTest, BodyLengthStatedTwoWaysIsRefusedAndTheConnectionClosed) {
  std::atomic<int> hits{0};
  LiveServer srv(EchoRouter([&](Router& r) {
    r.GET("/smuggled", [&](Context& c) {
      ++hits;
      c.Data(200, "text/plain", "s");
    });
  }));
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string cases[] = {
      "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 44\r\n\r\n0\r\n\r\n",
      "Content-Length: 0\r\nContent-Length: 5\r\n\r\nabcde",
      "Content-Length: 5, 0\r\n\r\nabcde",
      "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      // Lengths and header names another reader could take another way.
      "Content-Length: +5\r\n\r\nabcde",
      "Content-Length: -1\r\n\r\n",
      "Content-Length:  5x\r\n\r\nabcde",
      "Content-Length: 0x10\r\n\r\n",
      "Content-Length: 5 5\r\n\r\nabcde",
      "Content-Length: %35\r\n\r\nabcde",
      "Content-Length:\r\n\r\n",
      "Transfer-Encoding :chunked\r\n\r\n0\r\n\r\n",
      "Transfer-Encoding\t: chunked\r\n\r\n0\r\n\r\n",
      "Transfer-Encoding:\r\nContent-Length: 5\r\n\r\nabcde",
      "X-A: 1\r\n Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "Transfer-Encoding chunked\r\n\r\n0\r\n\r\n",
      "Content-Length: 5\nX-A: 1\r\n\r\nabcde",  // a bare LF ends the line
  };
  for (const std::string& head : cases) {
    SCOPED_TRACE(head);
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\n" + head + smuggled));
    const std::string answer = conn.ReadAll();  // one answer, then the server closes
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  }
  EXPECT_EQ(hits, 0);
  // The same value twice is one length; the next request on the connection is served.
  RawConn conn(srv.port());
  ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc" +
                        smuggled.substr(0, smuggled.size() - 2) + "Connection: close\r\n\r\n"));
  const std::string answer = conn.ReadAll();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("got 3"), std::string::npos) << answer;
  EXPECT_EQ(hits, 1);
}

TEST(ServerTest, LargeBodiesOnlyAfterTheToken) {
  constexpr size_t kDoc = 1 << 20;
  auto r = EchoRouter([](Router& router) {
    router.POST("/doc", BodyLimit{kDoc, BodyGate::kAfterToken},
                [](Context& c) { c.Data(200, "text/plain", "got " + std::to_string(c.body().size())); });
  });
  r->SetTokenCheck([](std::string_view authorization) { return authorization == "Bearer good"; });
  LiveServer srv(r);
  struct Case {
    std::string authorization;
    size_t bytes;
    bool chunked;
    std::string answer;  // the status line's start, or the body
  };
  const Case cases[] = {
      {"", kDoc, false, "HTTP/1.1 413"},
      {"Bearer bad", kDoc, false, "HTTP/1.1 413"},
      {"Bearer bad", kDefaultBodyBytes + 1, true, "HTTP/1.1 413"},
      {"", kDefaultBodyBytes, false, "got 65536"},  // small: up to the handler, as before
      {"Bearer good", kDoc, false, "got 1048576"},
      {"Bearer good", kDoc, true, "got 1048576"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.authorization + " " + std::to_string(tc.bytes) + (tc.chunked ? " chunked" : ""));
    RawConn conn(srv.port());
    std::string head = "POST /doc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (!tc.authorization.empty()) head += "Authorization: " + tc.authorization + "\r\n";
    const std::string body(tc.bytes, 'd');
    if (tc.chunked) {
      conn.Send(head + "Transfer-Encoding: chunked\r\n\r\n");
      for (size_t off = 0; off < body.size(); off += 8192) {
        const size_t n = std::min<size_t>(8192, body.size() - off);
        char size_line[32];
        std::snprintf(size_line, sizeof(size_line), "%zx\r\n", n);
        if (!conn.Send(size_line + body.substr(off, n) + "\r\n")) break;
      }
      conn.Send("0\r\n\r\n");
      const std::string answer = conn.ReadAll();
      // A refusal may also show as the connection dropped while the client still sends.
      if (!(tc.answer.starts_with("HTTP/") && answer.empty())) {
        EXPECT_NE(answer.find(tc.answer), std::string::npos) << answer.substr(0, 200);
      }
      continue;
    }
    ASSERT_TRUE(conn.Send(head + "Content-Length: " + std::to_string(tc.bytes) + "\r\n\r\n"));
    if (tc.answer.starts_with("HTTP/")) {
      // Refused on the head alone: nothing of the body was needed.
      const std::string answer = conn.ReadAll();
      EXPECT_EQ(answer.rfind(tc.answer, 0), 0u) << answer.substr(0, 200);
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer.substr(0, 200);
    } else {
      ASSERT_TRUE(conn.Send(body));
      const std::string answer = conn.ReadAll();
      EXPECT_NE(answer.find(tc.answer), std::string::npos) << answer.substr(0, 200);
    }
  }
}

TEST(ServerTest, SlowBodiesAreCutAtTheirDeadline) {
  ServerOptions opts;
  opts.body_min_time = std::chrono::milliseconds(400);
  LiveServer srv(EchoRouter(), opts);
  struct Case {
    std::string head;
    std::string first_part;  // sent at once; the rest never comes
  };
  const Case cases[] = {
      {"Content-Length: 100", std::string(10, 'a')},
      {"Content-Length: 100", ""},
      {"Transfer-Encoding: chunked", "5\r\nabcde\r\n"},
      {"Transfer-Encoding: chunked", "5\r\nab"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.head + " / " + tc.first_part);
    RawConn conn(srv.port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\n" + tc.head + "\r\n\r\n" + tc.first_part));
    const std::string answer = conn.ReadAll();  // the server closes after its answer
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("body did not arrive in time"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_GE(took, std::chrono::milliseconds(350));
    EXPECT_LT(took, std::chrono::seconds(3));
  }
  // A body that trickles in within the floor is read, and the connection goes on.
  RawConn conn(srv.port());
  ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(conn.Send("cd"));
  EXPECT_NE(conn.ReadHead().find("HTTP/1.1 200"), std::string::npos);
  ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nConnection: close\r\n\r\nz"));
  EXPECT_NE(conn.ReadAll().find("got 1"), std::string::npos);
}

// Sends one kept-alive request on conn and reads its answer (the echo route answers "got N").
std::string KeptAliveEcho(RawConn& conn) {
  if (!conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi")) return "";
  std::string head = conn.ReadHead();
  char body[5] = {};
  const ssize_t n = ::recv(conn.fd(), body, sizeof(body), MSG_WAITALL);  // "got 2"
  return head + std::string(body, n > 0 ? static_cast<size_t>(n) : 0);
}

TEST(ServerTest, IdleConnectionsHoldNoWorker) {
  ServerOptions opts;
  opts.max_workers = 2;
  opts.keep_alive_idle = std::chrono::seconds(2);
  LiveServer srv(EchoRouter(), opts);
  // Far more idle connections than workers: kept alive after a request, or never used yet.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<RawConn>(srv.port()));
    EXPECT_NE(KeptAliveEcho(*idle.back()).find("got 2"), std::string::npos);
  }
  for (int i = 0; i < 6; ++i) idle.push_back(std::make_unique<RawConn>(srv.port()));
  const auto start = std::chrono::steady_clock::now();
  auto res = srv.Client().Post("/echo", "abc", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "got 3");
  // Well short of the 2 s an idle connection would hold a worker for, with room for a busy host.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // The parked ones are served when they speak again, new or kept alive.
  EXPECT_NE(KeptAliveEcho(*idle[0]).find("got 2"), std::string::npos);
  EXPECT_NE(KeptAliveEcho(*idle[11]).find("got 2"), std::string::npos);
  // Their idle time still ends them.
  const std::string after_idle = idle[5]->ReadAll();
  EXPECT_EQ(after_idle, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

TEST(WorkerPoolTest, GrowsOnDemandAndShrinksWhenIdle) {
  std::atomic<int> shrunk{0};
  WorkerPool pool(kMinWorkers + 4, std::chrono::milliseconds(200), [&] { ++shrunk; });
  EXPECT_EQ(pool.threads(), kMinWorkers);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0};
  std::atomic<int> done{0};
  const int jobs = static_cast<int>(kMinWorkers) + 4;
  for (int i = 0; i < jobs; ++i) {
    pool.Submit([&] {
      ++running;
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return release; });
      ++done;
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (running < jobs && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(running, jobs);  // every job at once: the pool grew to its maximum
  EXPECT_EQ(pool.threads(), kMinWorkers + 4);
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  while (pool.threads() > kMinWorkers && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pool.threads(), kMinWorkers);
  EXPECT_EQ(done, jobs);
  // Back at its minimum once: the hook ran once, not per leaving worker.
  while (shrunk == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(shrunk, 1);
  // The shrunk pool still runs work, and grows again.
  std::atomic<int> later{0};
  for (int i = 0; i < jobs; ++i) pool.Submit([&] { ++later; });
  pool.Shutdown();
  EXPECT_EQ(later, jobs);
}

TEST(IdlePollerTest, ResumesOnBytesAndGivesUpOnIdleOrStop) {
  std::atomic<bool> stopping{false};
  IdlePoller poller(&stopping, std::chrono::milliseconds(20));
  int fds[2][2];
  for (auto& p : fds) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, bool>> resumed;
  auto note = [&](int which) {
    return [&, which](bool ready) {
      std::lock_guard<std::mutex> lk(mu);
      resumed.emplace_back(which, ready);
      cv.notify_all();
    };
  };
  auto wait_for = [&](size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(3), [&] { return resumed.size() >= n; });
  };
  const auto now = IdlePoller::Clock::now();
  ASSERT_TRUE(poller.Park(fds[0][0], now + std::chrono::seconds(30), note(0)));
  ASSERT_TRUE(poller.Park(fds[1][0], now + std::chrono::milliseconds(100), note(1)));
  EXPECT_EQ(poller.parked(), 2u);
  ASSERT_EQ(::write(fds[0][1], "x", 1), 1);
  ASSERT_TRUE(wait_for(2));
  EXPECT_EQ(resumed[0], std::make_pair(0, true));   // bytes arrived
  EXPECT_EQ(resumed[1], std::make_pair(1, false));  // idle time ran out
  // Parked again once its byte is taken; the server stopping gives it up at once, and nothing
  // more is taken.
  char byte;
  ASSERT_EQ(::read(fds[0][0], &byte, 1), 1);
  ASSERT_TRUE(poller.Park(fds[0][0], IdlePoller::Clock::now() + std::chrono::seconds(30), note(2)));
  stopping = true;
  ASSERT_TRUE(wait_for(3));
  EXPECT_EQ(resumed[2], std::make_pair(2, false));
  EXPECT_FALSE(poller.Park(fds[1][0], IdlePoller::Clock::now() + std::chrono::seconds(30), note(3)));
  poller.Stop();
  EXPECT_EQ(resumed.size(), 3u);
  for (auto& p : fds) {
    ::close(p[0]);
    ::close(p[1]);
  }
}

TEST(ServerTest, SlowHeadsAreCutAtTheDeadline) {
  ServerOptions opts;
  opts.head_deadline = std::chrono::milliseconds(600);
  LiveServer srv(EchoRouter(), opts);
  // One header line every 150 ms: each read is quick, the whole head is not.
  RawConn slow(srv.port());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.Send("POST /echo HTTP/1.1\r\n"));
  bool cut = false;
  for (int i = 0; i < 40 && !cut; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cut = !slow.Send("X-Line-" + std::to_string(i) + ": v\r\n");
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) break;
  }
  const std::string answer = slow.ReadAll();
  EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  {
    // Stuck inside the request line: closed without an answer.
    RawConn stuck(srv.port());
    ASSERT_TRUE(stuck.Send("GET /ind"));
    EXPECT_EQ(stuck.ReadAll(), "");
  }
  // A head that arrives at once on a kept-alive connection gets a fresh deadline each time.
  auto cli = srv.Client();
  cli.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto res = cli.Post("/echo", "abc", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "got 3");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
}

TEST(ServerTest, ConnectionsPerAddressAreCapped) {
  ServerOptions opts;
  opts.max_connections_per_address = 3;
  opts.cap_loopback = true;  // the test's peer is the loopback
  opts.max_workers = 4;
  LiveServer srv(EchoRouter(), opts);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConn>(srv.port()));
  // Each refusal is answered at once by the accepting thread (the only free worker is not
  // needed), however many come.
  for (int i = 0; i < 5; ++i) {
    RawConn extra(srv.port());
    const std::string answer = extra.ReadAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 429", 0), 0u) << answer;
  }
  // A held connection is served as usual, and a freed slot takes a new one.
  ASSERT_TRUE(held[0]->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"));
  EXPECT_NE(held[0]->ReadAll().find("got 2"), std::string::npos);
  held.clear();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string body;
  do {
    auto res = srv.Client().Post("/echo", "abc", "text/plain");
    if (res && res->status == 200) {
      body = res->body;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(body, "got 3");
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
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400"},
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
  // Many short header lines: each costs a parsed record, so their number is capped as well.
  for (const auto& [lines, status] : {std::pair{kMaxHeaderLines, "HTTP/1.1 200"}, {kMaxHeaderLines + 1, "HTTP/1.1 431"}}) {
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (size_t i = 2; i < lines; ++i) head += "a:b\r\n";
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.Send(head + "\r\n"));
    const std::string answer = conn.ReadAll();
    EXPECT_EQ(answer.rfind(status, 0), 0u) << lines << " lines: " << answer.substr(0, 100);
  }
  auto res = srv.Client().Post("/echo", "abc", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "got 3");
}

TEST(ServerTest, BindReportsFailures) {
  LiveServer srv(EchoRouter());
  Server second(EchoRouter(), ServerOptions{});
  Status s = second.Bind("127.0.0.1", srv.port());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find(std::to_string(srv.port())), std::string::npos) << s.message();

  const auto dir = std::filesystem::temp_directory_path() / ("tw_tls_bad_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cert.pem") << "not a certificate";
  std::ofstream(dir / "key.pem") << "not a key";
  for (const auto& files : {TlsFiles{(dir / "missing.pem").string(), (dir / "key.pem").string()},
                            TlsFiles{(dir / "cert.pem").string(), (dir / "key.pem").string()}}) {
    Server tls(EchoRouter(), ServerOptions{files});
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
  opts.head_deadline = std::chrono::milliseconds(500);
  LiveServer srv(EchoRouter(), opts);
  {
    // A handshake that stalls after its first bytes is given up at the head deadline.
    RawConn stalled(srv.port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(stalled.Send(std::string("\x16\x03\x01", 3)));
    EXPECT_EQ(stalled.ReadAll(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));  // not the client's 10 s
  client.join();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ended);  // the cut made the stream's writes fail
  server.reset();
}

}  // namespace
}  // namespace tw::http

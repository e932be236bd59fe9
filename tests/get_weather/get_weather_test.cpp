/*
 * Runs the weather client against a scripted Python server on the loopback interface and compares
 * what comes back as text. A test sends a command as the address; it reaches the server as the
 * query value and selects the reply. Calls run as coroutines on the runtime's executors while the
 * test thread waits on futures. The server's standard output is a second channel: its first line
 * gives the port, and later lines tell which requests have arrived.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "get_weather/get_weather.hpp"
#include "rt/runtime.hpp"

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the child this
// process's environment.
extern char** environ;

using get_weather::fetch_weather;
using get_weather::WeatherSettings;

namespace {

// Cleared before each test, so a proxy configured on the machine cannot reroute the loopback
// requests. Both spellings are listed because environment names are case-sensitive.
const char* const kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// The scripted weather service of weather_server.py, one per test.
class WeatherServer {
 public:
  // Starts the script with its standard output tied to a pipe, then blocks until the first line
  // brings the port. With no line, port_ is -1 and SetUp stops the test.
  WeatherServer() {
    int out[2];
    // The flag closes both pipe ends in the child at exec. The copy that adddup2 makes on
    // descriptor 1 does not inherit it, so standard output stays open.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(WEATHER_SERVER),
                    nullptr};
    if (posix_spawn(&pid_, "/usr/bin/python3", &fa, nullptr, argv, environ) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    // While the parent kept this write end open, read would not report end of file after the
    // child's exit.
    close(out[1]);
    out_ = out[0];
    std::string first = line();
    port_ = first.empty() ? -1 : std::atoi(first.c_str());
  }
  // SIGKILL ends the script even in the middle of a request it never answers; waitpid then reaps
  // it, so no zombie is left behind.
  ~WeatherServer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_);
  }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next line the server printed; empty when it printed none for 20 s (a guard against
  // hanging only).
  std::string line() {
    // A line already buffered is served before the pipe is polled. One read may bring several
    // lines or part of one, so whatever follows the newline stays in buf_ for the next call.
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 20'000) <= 0) return {};
      char chunk[256];
      ssize_t n = read(out_, chunk, sizeof chunk);
      // End of file and a read error both come out as an empty line, just like the time-out above.
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int port_ = -1;
  int out_ = -1;
  std::string buf_;
};

// The outcome of one call as text, as the reply would carry it ("too large N" for a body over
// the cap).
std::string text_of(const get_weather::WeatherResult& r) {
  if (auto* t = std::get_if<std::string>(&r)) return *t;
  if (auto* e = std::get_if<rt::Err<>>(&r)) return e->error.text();
  return "too large " + std::to_string(std::get<get_weather::BodyTooLarge>(r).length);
}

// Linux keeps one directory per live thread under /proc/self/task, so the number of entries is the
// number of threads in this process.
std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

class WeatherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kProxyVars) unsetenv(v);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start.
    ASSERT_GT(server.port(), 0);
    settings.host = server.host();
    settings.appid = "31415926";
    settings.appsecret = "Zq8sEcRt";
  }
  // Blocks the test thread until the coroutine is done; get() rethrows what the coroutine threw,
  // so such a failure ends the test instead of turning into text.
  std::string fetch(std::string_view address, std::string_view language = "zh") {
    auto call = boost::asio::co_spawn(
        rt::next_executor(), fetch_weather(settings, std::string(language), std::string(address)),
        boost::asio::use_future);
    return text_of(call.get());
  }
  std::string url_base() const { return "http://" + server.host() + "/"; }

  WeatherServer server;
  WeatherSettings settings;
};

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket
// never listens and is closed at once, so a connection there is refused as long as nothing else
// takes the port meanwhile.
int closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// The search for '?' catches a query left in the message even if its values appear in
// percent-encoded form, where the first two searches could miss them.
void expect_no_credentials(const std::string& text, const WeatherSettings& s) {
  EXPECT_EQ(text.find(s.appid), std::string::npos) << text;
  EXPECT_EQ(text.find(s.appsecret), std::string::npos) << text;
  EXPECT_EQ(text.find('?'), std::string::npos) << text;
}

}  // namespace

TEST(WeatherUrl, EncodesEveryValueWhole) {
  WeatherSettings s;
  s.host = "weather.example:8080";
  s.appid = "12345678";
  s.appsecret = "ab12CD34";
  const std::string tail = "&appid=12345678&appsecret=ab12CD34";
  const std::string head = "http://weather.example:8080/?version=day&unit=m&language=";
  struct Case {
    std::string_view language, address, query;
  };
  // A space becomes %20, and a literal '+' becomes %2B so that no server reads it as a space. '&',
  // '=' and '#' are escaped because they would otherwise end the value.
  const Case cases[] = {
      {"", "", "&query="},
      {"en", "a&b=c+d#e f", "&query=a%26b%3Dc%2Bd%23e%20f"},
      {"zh", "北京", "&query=%E5%8C%97%E4%BA%AC"},
      {"A-Z_a.z~09", "%/?", "&query=%25%2F%3F"},
  };
  for (auto& c : cases)
    EXPECT_EQ(get_weather::weather_url(s, c.language, c.address),
              head + get_weather::percent_encode(c.language) + std::string(c.query) + tail);
  EXPECT_EQ(get_weather::percent_encode("A-Z_a.z~09"), "A-Z_a.z~09");
  // The explicit length keeps the NUL byte, at which a plain C string would end. The byte FF
  // checks that a char with its high bit set still gives exactly two digits.
  EXPECT_EQ(get_weather::percent_encode(std::string("\0\xff", 2)), "%00%FF");
}

TEST_F(WeatherTest, SendsOnlyHostAndAcceptOverHttp11) {
  // The empty language replaces the default "zh"; the parameter stays in the request line with
  // nothing after its equals sign.
  std::string head = fetch("echo", "");
  EXPECT_EQ(
      head,
      "GET /?version=day&unit=m&language=&query=echo&appid=31415926&appsecret=Zq8sEcRt HTTP/1.1\r\n"
      "Host: " +
          server.host() + "\r\nAccept: */*\r\n");
}

TEST_F(WeatherTest, AnswersTheBodyWhateverTheStatus) {
  EXPECT_EQ(fetch("status 404"), "status body 404");
  EXPECT_EQ(fetch("status 500"), "status body 500");
  EXPECT_EQ(fetch("empty"), "");
}

TEST_F(WeatherTest, FollowsNineRedirectsButNotTen) {
  EXPECT_EQ(fetch("redirect 9"), "arrived");
  std::string ten = fetch("redirect 10");
  EXPECT_TRUE(ten.starts_with("error following redirect for url (" + url_base() + "r)")) << ten;
  EXPECT_TRUE(ten.ends_with(": too many redirects")) << ten;
  expect_no_credentials(ten, settings);
}

TEST_F(WeatherTest, DecodesTheBodyByItsCharset) {
  EXPECT_EQ(fetch("hex c4e3bac3 text/plain; charset=gbk"), "你好");
  EXPECT_EQ(fetch("hex 636166e98081 text/html; charset=windows-1252"), "café€\u0081");
  EXPECT_EQ(fetch("hex fffe4100 text/plain; charset=gbk"), "A");  // the byte-order mark wins
  EXPECT_EQ(fetch("hex c4e3"), "\uFFFD\uFFFD");                   // no content type: UTF-8
}

TEST_F(WeatherTest, UsesTheProxyFromTheEnvironment) {
  // The test server plays the proxy. The .invalid domain is reserved and does not resolve, so an
  // answer shows that the request went through the proxy, which is also why the request line
  // carries the absolute URL.
  setenv("http_proxy", ("http://" + server.host()).c_str(), 1);
  settings.host = "weather.invalid";
  std::string head = fetch("echo");
  unsetenv("http_proxy");
  EXPECT_TRUE(head.starts_with(
      "GET http://weather.invalid/?version=day&unit=m&language=zh&query=echo&appid="))
      << head;
  EXPECT_TRUE(head.ends_with(" HTTP/1.1\r\nHost: weather.invalid\r\nAccept: */*\r\n")) << head;
}

TEST_F(WeatherTest, FailuresNameTheStageAndHideTheCredentials) {
  settings.host = "127.0.0.1:" + std::to_string(closed_port());
  std::string refused = fetch("anywhere");
  EXPECT_TRUE(
      refused.starts_with("error sending request for url (http://" + settings.host + "/): "))
      << refused;
  expect_no_credentials(refused, settings);

  settings.host = server.host();
  settings.total_timeout = std::chrono::milliseconds(300);
  std::string silent = fetch("hang");
  EXPECT_TRUE(silent.starts_with("error sending request for url (" + url_base() + "): ")) << silent;
  EXPECT_NE(silent.find("timed out"), std::string::npos) << silent;

  // Raised again so that the cases below fail at their own stage and not on the 300 ms limit.
  settings.total_timeout = std::chrono::seconds(30);

  std::string cut = fetch("short");
  EXPECT_TRUE(cut.starts_with("request or response body error for url (" + url_base() + "): "))
      << cut;
  std::string ftp = fetch("goto ftp://127.0.0.1/file");
  EXPECT_TRUE(ftp.starts_with("error following redirect for url (ftp://127.0.0.1/file)")) << ftp;
  std::string huge = fetch(std::string(8'000'001, 'a'));  // beyond what libcurl takes as a URL
  EXPECT_TRUE(huge.starts_with("builder error for url (" + url_base() + "): "))
      << huge.substr(0, 200);

  // A credential the library might quote in a cause text is masked as well.
  settings.appid = "127.0.0.1";
  // The appid now equals the address in the URL, so that address has to vanish from the quoted URL
  // as well as from the cause text.
  settings.host = "127.0.0.1:" + std::to_string(closed_port());
  std::string masked = fetch("anywhere");
  EXPECT_EQ(masked.find("127.0.0.1"), std::string::npos) << masked;
}

TEST_F(WeatherTest, ABodyOverTheCapIsReadToItsEndAndOnlyCounted) {
  // The cap is inclusive: 1000 bytes come back whole, while 1001 come back only as a count.
  settings.max_body = 1000;
  EXPECT_EQ(fetch("big 1000"), std::string(1000, 'x'));
  EXPECT_EQ(fetch("big 1001"), "too large 1001");
  EXPECT_EQ(fetch("big 300000"), "too large 300000");
  EXPECT_EQ(fetch("chunked 5000"), "too large 5000");  // no length announced: counted as it comes
}

TEST_F(WeatherTest, CallsWaitingOnTheNetworkHoldNoThreadAndEndWhenTheirCallerLeaves) {
  ASSERT_TRUE(fetch("echo").starts_with("GET "));  // the runtime and the transfer thread are up
  const std::size_t before = thread_count();
  constexpr int kCalls = 60;
  // A signal owns the handler installed through its slot, so the array has to outlive the calls.
  // One signal per call lets each be ended on its own executor.
  boost::asio::cancellation_signal leave[kCalls];
  std::vector<std::future<get_weather::WeatherResult>> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(boost::asio::co_spawn(
        rt::runtime().executor(static_cast<std::size_t>(i)), fetch_weather(settings, "zh", "hang"),
        boost::asio::bind_cancellation_slot(leave[i].slot(), boost::asio::use_future)));
  // Every request has reached the server, which never answers.
  int arrived = 0;
  while (arrived < kCalls && server.line() == "hang") ++arrived;
  EXPECT_EQ(arrived, kCalls);
  EXPECT_EQ(get_weather::transfers_in_flight(), static_cast<std::size_t>(kCalls));
  // A thread per waiting call would add 60; the margin leaves room for up to four that start for
  // other reasons.
  EXPECT_LT(thread_count(), before + 5);

  // Each signal is emitted on the call's own executor: asio's cancellation slots are not
  // thread-safe.
  for (int i = 0; i < kCalls; ++i) {
    std::promise<void> emitted;
    boost::asio::post(rt::runtime().executor(static_cast<std::size_t>(i)), [&] {
      // A coroutine started with co_spawn reacts only to terminal cancellation unless it widens
      // its filter, so a weaker type could go unnoticed.
      leave[i].emit(boost::asio::cancellation_type::terminal);
      emitted.set_value();
    });
    // The posted lambda refers to this turn's promise, so the loop must not go on before the
    // lambda has set it.
    emitted.get_future().wait();
  }
  for (auto& c : calls) {
    // use_future turns the coroutine's error into an exception from get(), so the expected path is
    // the catch; a normal return means the cancellation was lost.
    try {
      ADD_FAILURE() << "a cancelled call answered: " << text_of(c.get());
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
  }
  // Read once each future has finished, so a transfer must leave the count before its caller sees
  // the end of the call.
  EXPECT_EQ(get_weather::transfers_in_flight(), 0u);
}

TEST_F(WeatherTest, RefusesToRunWithoutAUsableHost) {
  settings.host = "";
  EXPECT_EQ(fetch("echo"), "builder error: weather service not configured");
  // Each value would shift part of the host into another piece of the URL or is not valid in a
  // host at all: in "user@host" the text before '@' would become user info. The error must not
  // quote the setting either.
  for (std::string bad : {"user@host", "host/path", "host?x", "host name", "host#f"}) {
    settings.host = bad;
    std::string t = fetch("echo");
    EXPECT_TRUE(t.starts_with("builder error: ")) << t;
    EXPECT_EQ(t.find(bad), std::string::npos) << t;
  }
}

TEST_F(WeatherTest, TheTaskRunsWithTheSettingsFromTheEnvironment) {
  // The two-argument fetch_weather takes no settings, so the variables have to be in place before
  // the call; the request line then shows all three at work.
  setenv("DRIVER_WEATHER_HOST", server.host().c_str(), 1);
  setenv("DRIVER_WEATHER_APPID", "27182818", 1);
  setenv("DRIVER_WEATHER_APPSECRET", "kEy5eCr3", 1);
  auto msg = boost::asio::co_spawn(rt::next_executor(), get_weather::fetch_weather("de", "echo"),
                                   boost::asio::use_future);
  EXPECT_TRUE(text_of(msg.get()).starts_with(
      "GET /?version=day&unit=m&language=de&query=echo&appid=27182818&appsecret=kEy5eCr3 "));
}

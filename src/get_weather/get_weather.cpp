#include "get_weather/get_weather.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "get_weather/charset.hpp"

namespace get_weather {

namespace asio = boost::asio;

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// A host setting is a name or address with an optional port: nothing that could carry a path,
// a query, credentials or a second URL.
bool valid_host(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

std::string without_query(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size()))
    s.replace(p, what.size(), with);
}

// Belt and braces: the URL in a text never has its query, but a cause text from the library
// could still quote a credential.
std::string scrub(std::string text, const WeatherSettings& s) {
  for (const std::string* secret : {&s.appsecret, &s.appid}) {
    replace_all(text, percent_encode(*secret), "***");
    replace_all(text, *secret, "***");
  }
  return text;
}

std::string failure(std::string_view kind, std::optional<std::string_view> url,
                    std::string_view cause, const WeatherSettings& s) {
  std::string t(kind);
  if (url) t += " for url (" + without_query(*url) + ")";
  if (!cause.empty()) {
    t += ": ";
    t += cause;
  }
  return scrub(std::move(t), s);
}

struct Transfer {
  std::size_t max_body = 0;
  std::string body;
  std::size_t body_len = 0;  // every byte of the body, also those past the cap
  bool too_large = false;
  // What the header callback has seen of the response heads.
  long status = 0;
  bool saw_location = false;
  bool final_head = false;     // the head whose body is the answer has arrived
  bool redirect_head = false;  // the last complete head asked for a redirect
};

// Past the cap the body is read on but not kept, only counted: its length is what the caller
// is told.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  t->body_len += len;
  if (!t->too_large && t->body_len > t->max_body) {
    t->too_large = true;
    std::string().swap(t->body);
  }
  if (!t->too_large) t->body.append(data, len);
  return len;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    t->status = sp == std::string_view::npos
                    ? 0
                    : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    t->saw_location = false;
    t->redirect_head = false;
  } else if (starts_with_nocase(line, "location:")) {
    t->saw_location = true;
  } else if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) {
      bool redirect = t->saw_location && (t->status == 301 || t->status == 302 ||
                                          t->status == 303 || t->status == 307 || t->status == 308);
      t->redirect_head = redirect;
      t->final_head = !redirect;
    }
  }
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One weather call's transfer, from its set-up on the caller's thread to its outcome.
struct Fetch {
  WeatherSettings settings;
  std::string url;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;
  // Set when the transfer is handed over; used only on the loop's thread afterwards. (Emplaced,
  // never assigned: Boost 1.81's move assignment of any_completion_handler recurses.)
  std::optional<asio::any_completion_handler<void(boost::system::error_code, WeatherResult)>>
      handler;
  rt::Executor ex;

  // The outcome once libcurl has finished with `rc`.
  WeatherResult outcome(CURLcode rc) {
    CURL* c = easy.get();
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    std::string at = effective != nullptr ? std::string(effective) : url;
    std::string cause =
        errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    const WeatherSettings& s = settings;
    if (rc == CURLE_OK) {
      if (t.too_large) return BodyTooLarge{t.body_len};
      char* ct = nullptr;
      curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
      std::optional<std::string_view> content_type;
      if (ct != nullptr) content_type = std::string_view(ct);
      return decode_body(t.body, content_type);
    }
    if (rc == CURLE_URL_MALFORMAT) return rt::Err(failure("builder error", url, cause, s));
    if (rc == CURLE_TOO_MANY_REDIRECTS)
      return rt::Err(failure("error following redirect", at, "too many redirects", s));
    if (t.redirect_head && !t.final_head)
      return rt::Err(failure("error following redirect", at, cause, s));
    if (t.final_head) return rt::Err(failure("request or response body error", at, cause, s));
    return rt::Err(failure("error sending request", at, cause, s));
  }

  // Called once, on the loop's thread; the caller resumes on its own executor.
  void complete(boost::system::error_code ec, WeatherResult r) {
    asio::post(ex, [h = std::move(*handler), ec, r = std::move(r)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec, std::move(r));
    });
  }
};

// Drives every weather transfer of the process through libcurl's multi interface on one thread
// of its own: a transfer waiting on the network costs a socket, not a thread.
class TransferLoop {
 public:
  static TransferLoop& process() {
    static auto* loop = new TransferLoop;  // never destroyed: transfers may be in flight at exit
    return *loop;
  }

  void start(std::shared_ptr<Fetch> f) {
    ++in_flight_;
    std::lock_guard l(m_);
    to_add_.push_back(std::move(f));
    curl_multi_wakeup(multi_);
  }
  // Ends the transfer if it has not ended yet; its caller gets operation_aborted.
  void cancel(std::shared_ptr<Fetch> f) {
    std::lock_guard l(m_);
    to_cancel_.push_back(std::move(f));
    curl_multi_wakeup(multi_);
  }
  // Counted from start() until the caller's outcome is on its way.
  std::size_t in_flight() const { return in_flight_.load(); }

 private:
  TransferLoop() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    if (multi_ == nullptr) throw std::runtime_error("curl_multi_init failed");
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::map<CURL*, std::shared_ptr<Fetch>> active;
    for (;;) {
      std::vector<std::shared_ptr<Fetch>> add, cancel;
      {
        std::lock_guard l(m_);
        add.swap(to_add_);
        cancel.swap(to_cancel_);
      }
      for (auto& f : add) {
        CURL* e = f->easy.get();
        if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
          --in_flight_;
          f->complete({}, rt::Err(failure("builder error", f->url, "cannot start the transfer",
                                          f->settings)));
          continue;
        }
        active.emplace(e, std::move(f));
      }
      for (auto& f : cancel) {
        auto it = active.find(f->easy.get());
        if (it == active.end()) continue;  // already finished
        curl_multi_remove_handle(multi_, it->first);
        active.erase(it);
        --in_flight_;
        f->complete(asio::error::operation_aborted, rt::Err(""));
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active.find(msg->easy_handle);
        if (it == active.end()) continue;
        std::shared_ptr<Fetch> f = std::move(it->second);
        CURLcode rc = msg->data.result;
        active.erase(it);
        curl_multi_remove_handle(multi_, f->easy.get());
        WeatherResult r = f->outcome(rc);
        --in_flight_;
        f->complete({}, std::move(r));
      }
      // libcurl shortens the wait to its own next time-out; with nothing in flight only a new
      // transfer (curl_multi_wakeup) ends it.
      curl_multi_poll(multi_, nullptr, 0, active.empty() ? 3'600'000 : 1000, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex m_;
  std::vector<std::shared_ptr<Fetch>> to_add_;
  std::vector<std::shared_ptr<Fetch>> to_cancel_;
  std::atomic<std::size_t> in_flight_{0};
};

// Hands the transfer to the loop; the caller's cancellation reaches the loop too.
struct FetchInitiation {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<Fetch> f) const {
    f->ex = asio::get_associated_executor(handler);
    f->handler.emplace(std::move(handler));
    // The slot of the type-erased handler: erasing installs a forwarding handler into the
    // original slot, which would replace one assigned before.
    auto slot = asio::get_associated_cancellation_slot(*f->handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Fetch>(f)](asio::cancellation_type t) {
        if (t == asio::cancellation_type::none) return;
        if (auto f = weak.lock()) TransferLoop::process().cancel(std::move(f));
      });
    }
    TransferLoop::process().start(std::move(f));
  }
};

}  // namespace

WeatherSettings WeatherSettings::from_env() {
  WeatherSettings s;
  s.host = env_or_empty("DRIVER_WEATHER_HOST");
  s.appid = env_or_empty("DRIVER_WEATHER_APPID");
  s.appsecret = env_or_empty("DRIVER_WEATHER_APPSECRET");
  return s;
}

const WeatherSettings& weather_settings() {
  static const WeatherSettings s = WeatherSettings::from_env();
  return s;
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string weather_url(const WeatherSettings& s, std::string_view language,
                        std::string_view address) {
  return "http://" + s.host + "/?version=day&unit=m&language=" + percent_encode(language) +
         "&query=" + percent_encode(address) + "&appid=" + percent_encode(s.appid) +
         "&appsecret=" + percent_encode(s.appsecret);
}

rt::Task<WeatherResult> fetch_weather(WeatherSettings settings, std::string language,
                                      std::string address) {
  if (settings.host.empty()) co_return rt::Err("builder error: weather service not configured");
  if (!valid_host(settings.host))
    co_return rt::Err("builder error: weather service host setting is not valid");
  auto f = std::make_shared<Fetch>();
  f->settings = std::move(settings);
  const WeatherSettings& s = f->settings;
  f->url = weather_url(s, language, address);
  TransferLoop::process();  // libcurl's global set-up comes first
  f->easy.reset(curl_easy_init());
  if (!f->easy)
    co_return rt::Err(failure("builder error", std::nullopt, "cannot create the HTTP client", s));
  CURL* c = f->easy.get();
  f->t.max_body = s.max_body;

  CURLcode set = curl_easy_setopt(c, CURLOPT_URL, f->url.c_str());
  if (set != CURLE_OK)
    co_return rt::Err(failure("builder error", f->url, curl_easy_strerror(set), s));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, f->errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Every call has a connection of its own, as if it had its own client.
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  // HTTP/1.1 even after a redirect to https, with only Host and Accept: */* on every request.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 9L);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Through a proxy libcurl would add Proxy-Connection; the request stays Host and Accept only.
  f->headers.reset(curl_slist_append(nullptr, "Proxy-Connection:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, f->headers.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f->t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &f->t);

  auto op = asio::async_initiate<decltype(asio::use_awaitable),
                                 void(boost::system::error_code, WeatherResult)>(
      FetchInitiation{}, asio::use_awaitable, std::move(f));
  co_return co_await std::move(op);
}

rt::Task<WeatherResult> fetch_weather(std::string language, std::string address) {
  WeatherSettings settings = weather_settings();
  auto op = fetch_weather(std::move(settings), std::move(language), std::move(address));
  co_return co_await std::move(op);
}

std::size_t transfers_in_flight() { return TransferLoop::process().in_flight(); }

}  // namespace get_weather

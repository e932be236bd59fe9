#include "get_weather/get_weather.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "get_weather/charset.hpp"

namespace get_weather {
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
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

std::string without_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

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

std::string failure(std::string_view kind, std::optional<std::string_view> url, std::string_view cause,
                    const WeatherSettings& s) {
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
  bool too_large = false;
  // What the header callback has seen of the response heads.
  long status = 0;
  bool saw_location = false;
  bool final_head = false;     // the head whose body is the answer has arrived
  bool redirect_head = false;  // the last complete head asked for a redirect
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.append(data, len);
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
    t->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    t->saw_location = false;
    t->redirect_head = false;
  } else if (starts_with_nocase(line, "location:")) {
    t->saw_location = true;
  } else if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) {
      bool redirect = t->saw_location && (t->status == 301 || t->status == 302 || t->status == 303 ||
                                          t->status == 307 || t->status == 308);
      t->redirect_head = redirect;
      t->final_head = !redirect;
    }
  }
  return size * n;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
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
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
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

std::string weather_url(const WeatherSettings& s, std::string_view language, std::string_view address) {
  return "http://" + s.host + "/?version=day&unit=m&language=" + percent_encode(language) +
         "&query=" + percent_encode(address) + "&appid=" + percent_encode(s.appid) +
         "&appsecret=" + percent_encode(s.appsecret);
}

rt::Result<std::string> fetch_weather_blocking(const WeatherSettings& s, std::string_view language,
                                               std::string_view address) {
  if (s.host.empty()) return rt::Err("builder error: weather service not configured");
  if (!valid_host(s.host)) return rt::Err("builder error: weather service host setting is not valid");
  const std::string url = weather_url(s, language, address);

  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return rt::Err(failure("builder error", std::nullopt, "cannot create the HTTP client", s));
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.max_body = s.max_body;

  CURLcode set = curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (set != CURLE_OK) return rt::Err(failure("builder error", url, curl_easy_strerror(set), s));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // HTTP/1.1 even after a redirect to https, with only Host and Accept: */* on every request.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 9L);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Through a proxy libcurl would add Proxy-Connection; the request stays Host and Accept only.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(curl_slist_append(nullptr, "Proxy-Connection:"),
                                                             &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  std::string at = effective != nullptr ? std::string(effective) : url;
  std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

  if (rc == CURLE_OK) {
    char* ct = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    std::optional<std::string_view> content_type;
    if (ct != nullptr) content_type = std::string_view(ct);
    return decode_body(t.body, content_type);
  }
  if (rc == CURLE_URL_MALFORMAT) return rt::Err(failure("builder error", url, cause, s));
  if (rc == CURLE_TOO_MANY_REDIRECTS) return rt::Err(failure("error following redirect", at, "too many redirects", s));
  if (t.redirect_head && !t.final_head) return rt::Err(failure("error following redirect", at, cause, s));
  if (t.too_large) return rt::Err(failure("request or response body error", at, "body too large", s));
  if (t.final_head) return rt::Err(failure("request or response body error", at, cause, s));
  return rt::Err(failure("error sending request", at, cause, s));
}

rt::Task<rt::Result<std::string>> fetch_weather(WeatherSettings settings, std::string language, std::string address) {
  auto job = [settings = std::move(settings), language = std::move(language), address = std::move(address)] {
    return fetch_weather_blocking(settings, language, address);
  };
  auto op = rt::spawn_blocking(std::move(job));
  co_return co_await std::move(op);
}

rt::Task<rt::Result<std::string>> fetch_weather(std::string language, std::string address) {
  WeatherSettings settings = weather_settings();
  auto op = fetch_weather(std::move(settings), std::move(language), std::move(address));
  co_return co_await std::move(op);
}

rt::Task<std::string> weather_msg(std::string language, std::string address) {
  auto op = fetch_weather(std::move(language), std::move(address));
  rt::Result<std::string> r = co_await std::move(op);
  co_return r ? std::move(*r) : r.error();
}

}  // namespace get_weather

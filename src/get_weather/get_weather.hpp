#pragma once
// The weather request: one plain-HTTP GET to the configured weather service per call, the body
// handed back as text. Failures come back as an error text whose first words name the stage
// that failed ("builder error", "error sending request", "error following redirect",
// "request or response body error"), followed by the URL without its query; the credentials
// never appear in it.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "rt/result.hpp"
#include "rt/runtime.hpp"

namespace get_weather {

// Where the weather service is and how to call it. Never printed.
struct WeatherSettings {
  std::string host;       // host name, with ":port" if any
  std::string appid;      // value of the query key `appid`
  std::string appsecret;  // value of the query key `appsecret`
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  std::size_t max_body = 16'777'215;  // larger bodies would not fit the reply anyway

  // DRIVER_WEATHER_HOST, DRIVER_WEATHER_APPID and DRIVER_WEATHER_APPSECRET.
  static WeatherSettings from_env();
};

// The process's settings, read from the environment on first use.
const WeatherSettings& weather_settings();

// Percent-encodes every byte but the unreserved A-Z a-z 0-9 - . _ ~ (upper-case hex).
std::string percent_encode(std::string_view value);

// http://<host>/?version=day&unit=m&language=..&query=..&appid=..&appsecret=..
std::string weather_url(const WeatherSettings& s, std::string_view language,
                        std::string_view address);

// A body longer than `max_body`: it is read to its end but not kept, and only its length in
// bytes is known. No reply could carry it.
struct BodyTooLarge {
  std::size_t length;
};

// What a weather call gives: the decoded text, the error's text, or a body over the cap.
using WeatherResult = std::variant<std::string, rt::Err<>, BodyTooLarge>;

// The whole request. Every transfer in flight is driven by one thread of its own, so a call
// waiting on the network holds no thread. A caller that is cancelled (a client that left) ends
// its transfer and gets operation_aborted.
rt::Task<WeatherResult> fetch_weather(WeatherSettings settings, std::string language,
                                      std::string address);
// The same with the process's settings.
rt::Task<WeatherResult> fetch_weather(std::string language, std::string address);

// Weather transfers in flight (tests).
std::size_t transfers_in_flight();

}  // namespace get_weather

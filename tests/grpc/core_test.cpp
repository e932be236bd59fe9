/*
 * Exercises the wire layer below a call: splitting a body into frames, undoing the base64 of the
 * text form, parsing time-outs, routing a request and writing the trailer frame. Bodies are fed in
 * pieces because the network may cut them anywhere, and the result must not depend on the cuts. A
 * decoder is fed first and finished after, since feed reports faults in the bytes seen so far and
 * finish those that only the end of the body reveals. Memory held is checked along with the
 * results.
 */
#include <gtest/gtest.h>

#include "grpc/call.hpp"
#include "grpc/core.hpp"

namespace {

// A header with no payload, so a test can announce more bytes than it sends or set a flag that a
// normal frame would not carry.
std::string header(std::uint8_t flag, std::uint32_t len) {
  std::string h(5, '\0');
  rpc::put_frame_header(h.data(), flag, len);
  return h;
}

// A deframer whose check records every frame it vets.
struct Checked {
  std::vector<std::string> seen;
  // Records the payload before judging it, so the frame that fails also shows up in seen. The
  // tests use "-" as the payload to reject.
  rt::Result<void, rpc::Status> fail_on(std::string_view p, std::string_view bad) {
    seen.emplace_back(p);
    if (p == bad) return rpc::Status{13, "bad: " + std::string(p)};
    return {};
  }
};

TEST(Deframer, FramesSplitAnywhereAreReassembled) {
  std::string body = rpc::frame("abc") + rpc::frame("") + rpc::frame("xy");
  // The body has 20 bytes: three headers of five, plus 3, 0 and 2 of payload. Step 1 cuts after
  // each byte, step 20 feeds it whole, and the steps between put a cut at each inner offset at
  // least once.
  for (std::size_t step = 1; step <= body.size(); ++step) {
    Checked c;
    rpc::Deframer d(rpc::kMaxMessage, [&](std::string_view p) { return c.fail_on(p, "-"); });
    for (std::size_t i = 0; i < body.size(); i += step) ASSERT_TRUE(d.feed(body.substr(i, step)));
    ASSERT_TRUE(d.finish());
    EXPECT_EQ(d.message(), "abc") << step;
    EXPECT_EQ(d.frame_count(), 3u);
    // The first frame is vetted once a second begins, the later ones as they complete.
    EXPECT_EQ(c.seen, (std::vector<std::string>{"abc", "", "xy"})) << step;
  }
}

TEST(Deframer, KeepsOnlyTheFirstFrameAndVetsTheOthersInBodyOrder) {
  // A thousand later frames of 1 KiB: the memory held stays that of two frames.
  rpc::Deframer d;
  ASSERT_TRUE(d.feed(rpc::frame("first")));
  std::string later = rpc::frame(std::string(1024, 'x'));
  // The largest amount held between feeds. Each later frame is 1029 bytes, so keeping all thousand
  // would pass a million, far over the 4096 allowed below.
  std::size_t most = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(d.feed(later));
    most = std::max(most, d.held());
  }
  ASSERT_TRUE(d.finish());
  EXPECT_EQ(d.message(), "first");
  EXPECT_LT(most, 4096u);
  // Faults come in body order: a first frame that does not decode is reported before a bad
  // header of the second, and a bad later frame fails the body as soon as it is complete.
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {rpc::frame("-") + header(2, 0), "bad: -"},
      {rpc::frame("-") + header(0, 1).substr(0, 2), "bad: -"},
      {rpc::frame("ok") + rpc::frame("-") + header(2, 0), "bad: -"},
      {rpc::frame("ok") + header(2, 0) + rpc::frame("-"),
       "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1), while sending request"},
  };
  for (auto& cs : cases) {
    Checked c;
    rpc::Deframer bad(rpc::kMaxMessage, [&](std::string_view p) { return c.fail_on(p, "-"); });
    // The fault may show in feed or only in finish; && skips finish once feed has failed, and
    // error() is read the same way in both cases.
    EXPECT_FALSE(bad.feed(cs.body) && bad.finish());
    ASSERT_TRUE(bad.error());
    EXPECT_EQ(bad.error()->message, cs.text);
  }
}

TEST(Deframer, HeaderFaultsAreFoundBeforeAnyPayload) {
  // Flag 1 is valid in itself but gets its own text, as no encoding was named. Length 0xFFFFFFFF
  // must be read as unsigned: 4294967295, not -1.
  struct Case {
    std::string bytes;
    int code;
    std::string text;
  } cases[] = {
      {header(1, 0), 13,
       "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
      {header(2, 0), 13,
       "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1), while sending request"},
      {header(255, 3), 13,
       "protocol error: received message with invalid compression flag: 255 (valid flags are 0 and 1), while sending request"},
      {header(0, 16'777'216), 11,
       "Error, message length too large: found 16777216 bytes, the limit is: 16777215 bytes"},
      {rpc::frame("ok") + header(0, 0xFFFFFFFF), 11,
       "Error, message length too large: found 4294967295 bytes, the limit is: 16777215 bytes"},
  };
  for (auto& c : cases) {
    rpc::Deframer d;
    EXPECT_FALSE(d.feed(c.bytes));
    ASSERT_TRUE(d.error());
    EXPECT_EQ(d.error()->code, c.code);
    EXPECT_EQ(d.error()->message, c.text);
  }
  // The limit itself is allowed: a length of 16777215 passes, while the 16777216 above fails.
  rpc::Deframer at_limit;
  EXPECT_TRUE(at_limit.feed(header(0, 16'777'215)));
}

TEST(Deframer, BodyEndings) {
  // A body with no bytes lacks its message, while one that stops inside a header or payload ended
  // too early, be it in the first frame or a later one. A header of length 0 alone is a complete,
  // empty message.
  struct Case {
    std::string body;
    std::optional<std::string> error;
  } cases[] = {
      {"", "Missing request message."},
      {header(0, 3).substr(0, 2), "Unexpected EOF decoding stream."},
      {header(0, 3) + "ab", "Unexpected EOF decoding stream."},
      {rpc::frame("a") + header(0, 1), "Unexpected EOF decoding stream."},
      {header(0, 0), std::nullopt},
  };
  for (auto& c : cases) {
    rpc::Deframer d;
    // The result is not checked because none of these bodies is wrong so far; the fault exists
    // only once finish says that nothing more will come.
    d.feed(c.body);
    EXPECT_EQ(d.finish(), !c.error);
    if (c.error) {
      EXPECT_EQ(d.error()->message, *c.error);
    }
  }
}

TEST(Base64, RoundTripAndPaddedChunksBackToBack) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 0 to 5 cover each remainder modulo 3 twice: remainder 0 needs no padding, 1 needs two
  // '=' and 2 needs one. Length 256 runs through each byte value.
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 256}) {
    std::string in = all.substr(0, n), out;
    rpc::Base64Decoder d;
    ASSERT_TRUE(d.feed(rpc::base64_encode(in), out));
    EXPECT_TRUE(d.finish());
    EXPECT_EQ(out, in);
  }
  // Clients pad every chunk they send; the pieces may also split anywhere.
  std::string text = rpc::base64_encode("a") + rpc::base64_encode("bc") + rpc::base64_encode("def");
  std::string out;
  rpc::Base64Decoder d;
  // The text is "YQ==YmM=ZGVm". Padding must end only its group of four and not the body, or "bc"
  // and "def" would be lost.
  for (char ch : text) ASSERT_TRUE(d.feed(std::string_view(&ch, 1), out));
  EXPECT_EQ(out, "abcdef");
  // Three kinds of bad text: a character outside the alphabet, and padding in second place, where
  // a group has too few bits for even one byte, both fail in feed. Three characters without
  // padding may still be completed, so only finish can reject them.
  std::string bad;
  rpc::Base64Decoder d2;
  EXPECT_FALSE(d2.feed("AA*A", bad));
  rpc::Base64Decoder d3;
  EXPECT_FALSE(d3.feed("A=AA", bad));
  rpc::Base64Decoder d4;
  EXPECT_TRUE(d4.feed("AAA", bad));
  EXPECT_FALSE(d4.finish());
}

TEST(RequestBody, TextFaultsComeInBodyOrderWhateverThePieces) {
  // The first group decodes to a frame header with flag 0x9a; a bad character follows.
  const std::string text = "mmmmmmmm\n";
  // The eight letters decode to 9A 69 A6 twice, six bytes, so the five-byte header lies wholly
  // before the bad newline. Flag 154 must win at each cut, including the first and last, where one
  // piece is empty.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    rpc::RequestBody b(rpc::Wire::WebText);
    bool ok = b.feed(text.substr(0, cut)) && b.feed(text.substr(cut));
    EXPECT_FALSE(ok || b.finish());
    ASSERT_TRUE(b.error());
    EXPECT_EQ(
        b.error()->message,
        "protocol error: received message with invalid compression flag: 154 (valid flags are 0 and 1), while sending request")
        << cut;
  }
  rpc::RequestBody bad(rpc::Wire::WebText);
  EXPECT_FALSE(bad.feed(rpc::base64_encode(rpc::frame("ok")) + "*"));
  EXPECT_EQ(bad.error()->message, "invalid base64 in the request body");
  rpc::RequestBody cut_group(rpc::Wire::WebText);
  // The frame is 7 bytes, or 12 characters in base64. Six characters are one full group and half
  // of the next, which counts as an early end and not as invalid text.
  EXPECT_TRUE(cut_group.feed(rpc::base64_encode(rpc::frame("ok")).substr(0, 6)));
  EXPECT_FALSE(cut_group.finish());
  EXPECT_EQ(cut_group.error()->message, "Unexpected EOF decoding stream.");
}

TEST(RequestBody, HeaderAloneSetsNoMemoryAside) {
  // 256 streams of a connection could otherwise hold 4 GiB against a few hundred bytes.
  rpc::RequestBody b(rpc::Wire::Grpc);
  ASSERT_TRUE(b.feed(header(0, 16'777'215)));
  // A frame counts as soon as its header is complete, before any of its payload has come.
  ASSERT_EQ(b.frame_count(), 1u);
  EXPECT_LT(b.message().capacity(), 4096u);
  EXPECT_EQ(b.frames().current_len(), 16'777'215u);
  std::string payload(100'000, 'x');
  ASSERT_TRUE(b.feed(payload));
  EXPECT_EQ(b.message(), payload);
  // Twice the payload leaves room for a buffer that doubles its capacity as it grows.
  EXPECT_LT(b.held(), 2 * payload.size() + 4096);
  // Once whole, a message takes no more room than its header announced, however it arrived.
  rpc::RequestBody c(rpc::Wire::Grpc);
  ASSERT_TRUE(c.feed(header(0, 700'000)));
  // The pieces are 170 of 4096 bytes and a last one of 3680. Growth by doubling could end well
  // above 700000, which the tight bound below rules out.
  for (std::size_t sent = 0; sent < 700'000; sent += 4096)
    ASSERT_TRUE(c.feed(std::string(std::min<std::size_t>(4096, 700'000 - sent), 'y')));
  EXPECT_LE(c.held(), 700'000u + 64);  // and the small strings' own room
}

// Flow control reads where the body stands: the frame being read, what it still misses, and what
// is held of the first and of a later frame.
TEST(Deframer, TellsWhereReadingStands) {
  rpc::Deframer d;
  ASSERT_TRUE(d.feed(header(0, 10).substr(0, 3)));
  // Stays 0 until a first header is complete, so three header bytes do not yet make a current
  // frame; from then on frames count from 1.
  EXPECT_EQ(d.current_frame(), 0u);
  EXPECT_EQ(d.header_bytes(), 3u);
  ASSERT_TRUE(d.feed(header(0, 10).substr(3) + "abcd"));
  EXPECT_EQ(d.current_frame(), 1u);
  EXPECT_TRUE(d.in_payload());
  EXPECT_EQ(d.current_len(), 10u);
  EXPECT_EQ(d.missing(), 6u);
  EXPECT_EQ(d.first_held(), 4u);
  // One piece crosses the border: six bytes finish the first frame, a whole header follows, then
  // two of its 300 payload bytes, which leaves 298 missing.
  ASSERT_TRUE(d.feed("efghij" + header(0, 300) + "xy"));
  EXPECT_EQ(d.current_frame(), 2u);
  EXPECT_EQ(d.current_len(), 300u);
  EXPECT_EQ(d.missing(), 298u);
  EXPECT_EQ(d.first_held(), 10u);
  EXPECT_EQ(d.later_held(), 2u);
  ASSERT_TRUE(d.feed(std::string(298, 'z')));
  EXPECT_FALSE(d.in_payload());
  EXPECT_EQ(d.later_held(), 0u);  // dropped once complete
}

TEST(GrpcTimeout, Units) {
  using namespace std::chrono;
  // The unit's case matters: 'm' is milliseconds and 'M' minutes.
  EXPECT_EQ(rpc::parse_grpc_timeout("100m"), nanoseconds(milliseconds(100)));
  EXPECT_EQ(rpc::parse_grpc_timeout("2S"), nanoseconds(seconds(2)));
  EXPECT_EQ(rpc::parse_grpc_timeout("1H"), nanoseconds(hours(1)));
  EXPECT_EQ(rpc::parse_grpc_timeout("3M"), nanoseconds(minutes(3)));
  EXPECT_EQ(rpc::parse_grpc_timeout("7u"), nanoseconds(microseconds(7)));
  EXPECT_EQ(rpc::parse_grpc_timeout("99999999n"), nanoseconds(99999999));
  // Past what 64-bit nanoseconds hold, a time-out saturates instead of wrapping into the past.
  EXPECT_EQ(rpc::parse_grpc_timeout("2562047H"), nanoseconds(hours(2562047)));
  // An hour is 3.6e12 ns, so 2562047 hours make 9223369200000000000, just under the 64-bit maximum
  // of 9223372036854775807. One hour more passes it.
  for (const char* huge : {"2562048H", "99999999H"})
    EXPECT_EQ(rpc::parse_grpc_timeout(huge), nanoseconds::max()) << huge;
  // No digits, no unit, an unknown unit, nine digits where eight are the most, a sign and a
  // fraction: each gives no value instead of a guess.
  for (const char* bad : {"", "m", "100", "100x", "123456789S", "-1S", "1.5S"})
    EXPECT_FALSE(rpc::parse_grpc_timeout(bad)) << bad;
}

TEST(StatusText, PercentEncoding) {
  EXPECT_EQ(rpc::percent_encode("plain text ~"), "plain text ~");
  // Spaces stay readable, but CR and LF must be escaped because they would end the header line,
  // and '%' because it starts an escape.
  EXPECT_EQ(rpc::percent_encode("100% \r\n\xC3\xBC"), "100%25 %0D%0A%C3%BC");
}

TEST(Layers, RouterThenCorsThenGrpcWeb) {
  using rpc::Route;
  // The prefix must match with its closing slash, so "/driver.DriverGrpc" alone is Outside, and
  // OPTIONS under it is Preflight whatever the content type. With h2 false, plain gRPC or no
  // content type gives 400; with h2 true, the same GET is still a Call. The grpc-web types accept
  // only POST and otherwise give 405.
  struct Case {
    bool h2;
    const char* method;
    const char* path;
    const char* ct;
    Route route;
    rpc::Wire wire;
  } cases[] = {
      {false, "POST", "/other/getVersion", "application/grpc-web", Route::Outside, rpc::Wire::Grpc},
      {true, "POST", "/driver.DriverGrpc", "application/grpc", Route::Outside, rpc::Wire::Grpc},
      {false, "OPTIONS", "/driver.DriverGrpc/x", "", Route::Preflight, rpc::Wire::Grpc},
      {true, "OPTIONS", "/driver.DriverGrpc/x", "application/grpc", Route::Preflight,
       rpc::Wire::Grpc},
      {false, "GET", "/driver.DriverGrpc/getVersion", "", Route::Status400, rpc::Wire::Grpc},
      {false, "POST", "/driver.DriverGrpc/getVersion", "application/grpc", Route::Status400,
       rpc::Wire::Grpc},
      {false, "GET", "/driver.DriverGrpc/getVersion", "application/grpc-web", Route::Status405,
       rpc::Wire::Grpc},
      {true, "PUT", "/driver.DriverGrpc/getVersion", "application/grpc-web-text", Route::Status405,
       rpc::Wire::Grpc},
      {false, "POST", "/driver.DriverGrpc/getVersion", "application/grpc-web+proto", Route::Call,
       rpc::Wire::Web},
      {false, "POST", "/driver.DriverGrpc/getVersion", "application/grpc-web-text+proto",
       Route::Call, rpc::Wire::WebText},
      {true, "GET", "/driver.DriverGrpc/getVersion", "", Route::Call, rpc::Wire::Grpc},
  };
  for (auto& c : cases) {
    auto got = rpc::classify(c.h2, "/driver.DriverGrpc/", c.method, c.path, c.ct);
    EXPECT_EQ(got.route, c.route) << c.method << " " << c.path << " " << c.ct;
    // The wire means something only for a call; in the other rows it just fills the field.
    if (c.route == Route::Call) {
      EXPECT_EQ(got.wire, c.wire) << c.ct;
    }
  }
  EXPECT_EQ(rpc::strip_query("/driver.DriverGrpc/sendMsg?x=1?y"), "/driver.DriverGrpc/sendMsg");
}

TEST(GrpcWeb, TrailerFrame) {
  // The explicit length keeps the zero bytes of the header. Flag 0x80 marks a trailer frame, and
  // 0x0f is 15, the 13 characters of "grpc-status:0" plus CR LF. An empty message adds no line.
  EXPECT_EQ(rpc::web_trailer_frame({0, ""}), std::string("\x80\0\0\0\x0fgrpc-status:0\r\n", 20));
  std::string t = rpc::web_trailer_frame({13, "a%"});
  EXPECT_EQ(t.substr(5), "grpc-status:13\r\ngrpc-message:a%25\r\n");
  // The text is 16 + 19 = 35 bytes, so the lowest of the four length bytes holds the whole value.
  EXPECT_EQ(static_cast<unsigned char>(t[4]), t.size() - 5);
}

}  // namespace

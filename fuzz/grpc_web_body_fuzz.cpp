// The gRPC-Web request body reader in both forms, on arbitrary bytes:
// - binary: whole or in random pieces, it gives what a parse of the complete body gives;
// - text: the same body as base64, each piece padded on its own as clients send it, gives the
//   same result as the binary form;
// - text made of the raw bytes: whole and in pieces it gives the same result; when the bytes are
//   well-formed base64 it equals the binary form of what they decode to, otherwise it is refused.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/frame_model.hpp"
#include "grpc/core.hpp"

using fuzzmodel::require;

namespace {

// Every message the body reader vets (all but a lone first one), in order.
struct Vetted {
  std::vector<std::string> seen;
  rpc::Deframer::Check check() {
    return [this](std::string_view p) -> rt::Result<void, rpc::Status> {
      seen.emplace_back(p);
      return {};
    };
  }
};

fuzzmodel::Outcome outcome(rpc::RequestBody& b, const Vetted& v, bool ok) {
  if (!ok)
    require(!b.feed("AAAA", 4) && !b.finish());  // a refused body stays refused
  else
    ok = b.finish();
  fuzzmodel::Outcome o;
  require(ok == !b.error());
  if (ok)
    o.frames = v.seen.empty() ? std::vector<std::string>{b.message()} : v.seen;
  else
    o.error = b.error()->message, o.code = b.error()->code;
  return o;
}

fuzzmodel::Outcome read(rpc::Wire w, std::string_view body, std::uint32_t seed) {
  Vetted v;
  rpc::RequestBody b(w, rpc::kMaxMessage, v.check());
  const bool ok = fuzzmodel::feed_body(b, body, seed);
  return outcome(b, v, ok);
}

// The body as a text client sends it: every piece base64-encoded and padded on its own.
fuzzmodel::Outcome read_as_text(std::string_view body, std::uint32_t seed) {
  Vetted v;
  rpc::RequestBody b(rpc::Wire::WebText, rpc::kMaxMessage, v.check());
  fuzzmodel::Splitter sp{seed};
  bool ok = true;
  for (std::size_t i = 0; i < body.size() && ok;) {
    std::size_t n = std::min(sp.next(), body.size() - i);
    std::string text = rpc::base64_encode(body.substr(i, n));
    // The text itself may arrive split anywhere too.
    std::size_t cut = sp.next() % (text.size() + 1);
    ok =
        b.feed(std::string_view(text).substr(0, cut)) && b.feed(std::string_view(text).substr(cut));
    i += n;
  }
  return outcome(b, v, ok);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint32_t seed = data[0] | (std::uint32_t(data[1]) << 8) | 0x10000;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  const fuzzmodel::Outcome want = fuzzmodel::parse_body(body);
  require(read(rpc::Wire::Web, body, 0) == want);
  require(read(rpc::Wire::Web, body, seed) == want);
  require(read_as_text(body, seed) == want);

  const fuzzmodel::Outcome text = read(rpc::Wire::WebText, body, 0);
  require(read(rpc::Wire::WebText, body, seed) == text);
  if (auto decoded = fuzzmodel::base64_groups(body)) {
    require(text == fuzzmodel::parse_body(*decoded));
  } else {
    require(text.error.has_value());
  }
  return 0;
}

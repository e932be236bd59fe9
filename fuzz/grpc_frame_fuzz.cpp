// The request framing reader on arbitrary bodies, fed whole and in random pieces: both must give
// what a parse of the complete body gives (the same messages, or the same status text), and the
// messages framed again must be the body itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/frame_model.hpp"
#include "grpc/core.hpp"

using fuzzmodel::require;

namespace {

fuzzmodel::Outcome run(std::string_view body, std::uint32_t seed) {
  std::vector<std::string> vetted;
  rpc::Deframer d(rpc::kMaxMessage, [&](std::string_view p) -> rt::Result<void, rpc::Status> {
    vetted.emplace_back(p);
    return {};
  });
  bool ok = fuzzmodel::feed_body(d, body, seed);
  // A refused body stays refused, whatever comes after.
  if (!ok)
    require(!d.feed("\0\0\0\0\0", 5) && !d.finish());
  else
    ok = d.finish();
  fuzzmodel::Outcome o;
  require(ok == !d.error());
  if (ok) {
    // Only the first message is kept; the later ones (and the first, once a second began) were
    // vetted one by one as they completed.
    require(vetted.empty() ? d.frame_count() == 1
                           : vetted.size() == d.frame_count() && vetted[0] == d.message());
    o.frames = vetted.empty() ? std::vector<std::string>{d.message()} : vetted;
  } else
    o.error = d.error()->message, o.code = d.error()->code;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint32_t seed = data[0] | (std::uint32_t(data[1]) << 8) | 0x10000;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const fuzzmodel::Outcome want = fuzzmodel::parse_body(body);
  require(run(body, 0) == want);
  require(run(body, seed) == want);
  if (!want.error) {
    std::string again;
    for (auto& f : want.frames) again += rpc::frame(f);
    require(again == body);
  }
  return 0;
}

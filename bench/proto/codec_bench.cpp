// Decoding a typical request and encoding a device list, ours against libprotobuf.
#include <benchmark/benchmark.h>

#include "proto/driver.hpp"
#if DRIVER_BENCH_LIBPROTOBUF
#include "driver.pb.h"
#endif

namespace {

// A sendMsg as a page sends it: a hidraw path and a 64-byte frame.
proto::Bytes send_msg_bytes() {
  // Hand-written wire bytes: 0x0A is field 1 with a length-delimited value, and 22 must equal the
  // length of the path below, so changing the path means changing this count.
  proto::Bytes b = {0x0A, 22};
  const std::string path = "/dev/hidraw3#ff55:0202";
  b.insert(b.end(), path.begin(), path.end());
  b.push_back(0x12);
  // Lengths up to 127 fit in one varint byte; a longer frame would need a multi-byte length here.
  b.push_back(64);
  // The cast wraps modulo 256, so i = 37 gives 259, stored as 3.
  for (int i = 0; i < 64; ++i) b.push_back(static_cast<std::uint8_t>(i * 7));
  // Two varint fields, field 3 = 1 and field 4 = 2, bringing the request to 94 bytes.
  b.insert(b.end(), {0x18, 0x01, 0x20, 0x02});
  return b;
}

proto::DeviceList device_list() {
  proto::DeviceList l;
  l.type = 1;
  for (int i = 0; i < 4; ++i) {
    l.dev_list.push_back(
        proto::ZqDev{proto::Device{0, i % 2 == 0, "/dev/hidraw" + std::to_string(i) + "#ff55:0202",
                                   123456 + i, 80, true, 0x1234, 0x5678}});
  }
  // The fifth entry takes the other ZqDev alternative, with one slot holding a status and one
  // Empty, so both kinds are encoded.
  l.dev_list.push_back(proto::ZqDev{proto::DangleCommon{
      proto::DangleStatus{proto::Status24{90, true}}, proto::DangleStatus{proto::Empty{}},
      "/dev/hidraw9#ff55:0202", 11, 12, 0x1234, 0x9999}});
  return l;
}

void BM_DecodeSendMsg(benchmark::State& state) {
  const auto in = send_msg_bytes();
  // Declared outside the loop, so each decode writes into the record left by the previous
  // iteration.
  proto::SendMsg m;
  for (auto _ : state) {
    auto r = proto::decode(in, m);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DecodeSendMsg);

// As a call does it: a new record per request, so the path and the frame are allocated.
void BM_DecodeSendMsgFresh(benchmark::State& state) {
  const auto in = send_msg_bytes();
  for (auto _ : state) {
    auto r = proto::decode_message<proto::SendMsg>(in);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeSendMsgFresh);

void BM_EncodeDeviceList(benchmark::State& state) {
  const auto l = device_list();
  proto::Bytes out;
  for (auto _ : state) {
    // Emptying the buffer keeps its capacity, so later iterations need not grow it again.
    out.clear();
    proto::encode_to(l, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeDeviceList);

#if DRIVER_BENCH_LIBPROTOBUF
void BM_LibprotobufDecodeSendMsg(benchmark::State& state) {
  const auto in = send_msg_bytes();
  driver::SendMsg m;
  for (auto _ : state) {
    bool ok = m.ParseFromArray(in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_LibprotobufDecodeSendMsg);

void BM_LibprotobufEncodeDeviceList(benchmark::State& state) {
  // Built from our encoder's output, so both encoding benchmarks serialize the same list; this
  // setup stays outside the timed loop.
  const auto ours = proto::encode(device_list());
  driver::DeviceList l;
  l.ParseFromArray(ours.data(), static_cast<int>(ours.size()));
  std::string out;
  for (auto _ : state) {
    out.clear();
    l.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LibprotobufEncodeDeviceList);
#endif

}  // namespace

/*
 * Sends a firmware image to a keyboard over Bluetooth LE and reports progress, or one failure
 * text, through a channel that the caller reads. The upgrade call prepares that channel, may first
 * switch the keyboard into upgrade mode, and leaves a spawned run behind it. That run takes a
 * process-wide flag, checks the image, then goes through a fixed order: find and subscribe,
 * handshake, send the blocks, finish. Blocking calls go to the device pool, while a separate
 * listener task moves notifications into a shared queue from which the steps take their answers.
 * Errors travel up as results and become a progress item of -1.
 */
#include "ble_upgrade/ble_upgrade.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>

#include "ble_upgrade/bluez/bluez_central.hpp"
#include "ble_upgrade/transfer_plan.hpp"
#include "rt/debug.hpp"
#include "rt/println.hpp"

namespace ble_upgrade {

namespace {

constexpr std::string_view kNameUnknown = "(peripheral name unknown)";
// Used both when a wait finds the progress channel closed and when a send reports failure. It
// travels up like other errors and so unwinds the upgrade, but run_ota_upgrade does not send it
// once the channel is closed.
constexpr std::string_view kClientGone = "the client has gone";
// The switch frame goes without checksum (in the request's numbering of checksum types).
constexpr int kSwitchCheckSum = 2;

// Whole seconds are shown as seconds, anything else as milliseconds: 30000 ms gives "30 s", 1500
// ms gives "1500 ms", and zero gives "0 s".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// A factory in the config takes precedence over BlueZ, so the whole upgrade can run against
// another central.
std::unique_ptr<BleCentral> open_central(const OtaConfig& config) {
  if (config.make_central) return config.make_central();
  return make_bluez_central();
}

// Runs one blocking call of the central with the device work: a flood of clients' calls must
// not hold up an upgrade half-way.
template <class F>
auto on_pool(F f) {
  // The jobs passed here often capture locals of the calling coroutine by reference, so a caller
  // must await the result before those locals go away.
  return rt::spawn_blocking(rt::Pool::Devices, std::move(f));
}

}  // namespace

std::string debug(const OtaProgress& p) {
  return rt::DebugStruct("Progress")
      .field("progress", rt::debug(p.progress))
      .field("err", rt::debug(p.err))
      .finish();
}

std::string debug(const BleCharacteristic& c) {
  return rt::DebugStruct("Characteristic")
      .field("uuid", c.uuid)
      .field("id", rt::debug(c.id))
      .finish();
}

std::string debug(const BleService& s) {
  return rt::DebugStruct("Service")
      .field("uuid", s.uuid)
      .field("id", rt::debug(s.id))
      .field("characteristics", rt::debug_list(s.characteristics))
      .finish();
}

// The first call creates the flag and later calls return the same one. Its `running` member is
// read and written under `m`.
OtaRunningFlag& OTA_RUNNING() {
  static OtaRunningFlag* f = new OtaRunningFlag();  // never destroyed: tasks may outlive statics
  return *f;
}

// Kept on the heap and not destroyed, for the same reason as the running flag.
OtaSuccessCount& OTA_SUCCESS_COUNT() {
  static OtaSuccessCount* c = new OtaSuccessCount();
  return *c;
}

bool ota_running() {
  auto& f = OTA_RUNNING();
  std::lock_guard l(f.m);
  return f.running;
}

std::uint64_t ota_success_count() {
  auto& c = OTA_SUCCESS_COUNT();
  std::lock_guard l(c.m);
  return c.count;
}

// Runs with the default config: default timings and whatever central open_central picks for it.
rt::Task<void> run_ota_upgrade(Bytes file, ProgressSender progress) {
  return run_ota_upgrade(std::move(file), std::move(progress), OtaConfig{});
}

// Takes its arguments by value because the coroutine frame must own them: ota_upgrade_task
// receives the file, sender and config as views or references and uses them across suspensions.
rt::Task<void> run_ota_upgrade(Bytes file, ProgressSender progress, OtaConfig config) {
  bool already = false;
  {
    // Test and set happen under one lock, so of two runs starting together exactly one sees false.
    // Writing true over true changes nothing for the run that is refused. The lock is released
    // before the first co_await.
    auto& f = OTA_RUNNING();
    std::lock_guard l(f.m);
    already = f.running;
    f.running = true;
  }
  rt::Result<void> outcome = rt::ok();
  if (already) {
    outcome = rt::Err("already started");
  } else {
    // Lives in this branch alone, so a refused second run cannot clear the flag of the run in
    // progress. It fires on normal exit and on exceptions, and before the error item below is
    // sent.
    struct ClearFlag {
      ~ClearFlag() {
        auto& f = OTA_RUNNING();
        std::lock_guard l(f.m);
        f.running = false;
      }
    } clear;
    std::string crash;
    // An exception with a non-empty text is turned into an ordinary error, so the client learns of
    // it the same way as of a returned one.
    try {
      auto op = ota_upgrade_task(file, progress, config);
      outcome = co_await std::move(op);
    } catch (const std::exception& e) {
      crash = e.what();
    }
    if (!crash.empty()) outcome = rt::Err(crash);
  }
  // A client that has gone gets nothing more (the item could not be delivered anyway).
  if (!outcome.ok() && !progress.is_closed()) {
    // Progress -1 marks a failure. This text carries OTA_ERROR_PREFIX, unlike the checksum item
    // from finish_upgrade, which reports its failure itself and returns ok.
    OtaProgress item{-1.0f, std::string(OTA_ERROR_PREFIX) + outcome.error().text()};
    auto op = progress.send(std::move(item));
    co_await std::move(op);
  }
}

// Blocks, so write_all calls it from a pool job. A write without response gets no acknowledgement
// from the peer at this level; the keyboard's reaction arrives as a notification through
// OtaAnswers.
rt::Result<void> ota_write_packet(BleCentral& central, const std::string& peripheral,
                                  const BleCharacteristic& c, const Bytes& bytes) {
  rt::println("data ===>" + rt::debug_hex_list(bytes));
  return central.write_without_response(peripheral, c, bytes);
}

// Polls the queue that ota_notification_listener fills. The time limit starts anew with each call,
// and the references must stay valid until the task ends.
rt::Task<rt::Result<Bytes>> ota_wait_answer(std::shared_ptr<OtaAnswers> answers,
                                            const OtaTimings& timings,
                                            const ProgressSender& progress) {
  const auto deadline = std::chrono::steady_clock::now() + timings.answer_limit;
  for (;;) {
    // The queue is looked at first, so an answer already there is returned even if the client has
    // left or the limit has just passed.
    if (auto a = answers->pop()) co_return rt::Result<Bytes>(std::move(*a));
    if (progress.is_closed()) co_return rt::Result<Bytes>(rt::Err(std::string(kClientGone)));
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return rt::Result<Bytes>(
          rt::Err("no answer from the keyboard within " + duration_text(timings.answer_limit)));
    }
    co_await rt::sleep_for(timings.answer_poll);
  }
}

// Ends when the stream yields no value. It holds its own share of the queue, so it can outlast the
// session that spawned it. Values are queued whatever characteristic they came from; the name
// serves the log line alone.
rt::Task<void> ota_notification_listener(NotificationStream stream, std::string name,
                                         std::shared_ptr<OtaAnswers> answers) {
  for (;;) {
    auto op = stream.next();
    std::optional<BleNotification> n = co_await std::move(op);
    if (!n) co_return;
    rt::println("Received data from " + name + " [" + n->uuid +
                "]: " + rt::debug_hex_list(n->value));
    answers->push(std::move(n->value));
  }
}

namespace {

struct Link {
  std::string adapter;
  std::string peripheral;
  std::string name;
  BleCharacteristic write;
  BleCharacteristic notify;
};

// Exact comparison; the first match wins and nullptr means none. The pointer leads into the
// service's own list, so it is valid only while that service lives unchanged.
const BleCharacteristic* find_char(const BleService& s, std::string_view uuid) {
  for (const auto& c : s.characteristics) {
    if (c.uuid == uuid) return &c;
  }
  return nullptr;
}

// Looks at the peripherals every pass until one named like the upgrade peripheral offers the
// upgrade service with both characteristics. Bounded by the search limit, and ends once the
// client has gone.
rt::Task<rt::Result<Link>> find_upgrade_peripheral(std::shared_ptr<BleCentral> central,
                                                   std::string adapter, const OtaTimings& t,
                                                   const ProgressSender& progress) {
  // The limit is tested once per pass, before the peripherals are listed. A connect or discovery
  // already begun is not cut short, so the search can last longer than the limit.
  const auto deadline = std::chrono::steady_clock::now() + t.search_limit;
  for (;;) {
    // Sleeping first gives the scan just started some time before the first listing.
    co_await rt::sleep_for(t.search_pass);
    if (progress.is_closed()) co_return rt::Result<Link>(rt::Err(std::string(kClientGone)));
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return rt::Result<Link>(rt::Err("'" + std::string(OTA_PERIPHERAL_NAME) +
                                         "' not found within " + duration_text(t.search_limit)));
    }
    auto list_op = on_pool([c = central, &adapter] { return c->peripherals(adapter); });
    rt::Result<std::vector<BlePeripheral>> list = co_await std::move(list_op);
    DRIVER_CO_TRY(list);
    for (const BlePeripheral& p : *list) {
      // A peripheral without properties or a local name keeps the placeholder and is compared like
      // the rest.
      std::string name(kNameUnknown);
      if (p.properties && p.properties->local_name) name = *p.properties->local_name;
      if (name != OTA_PERIPHERAL_NAME) continue;
      rt::println("Connecting to peripheral " + name + "...");
      // A failed connect or discovery ends the whole search with that error; it does not move on
      // to the next peripheral.
      auto connect_op = on_pool([c = central, &p] { return c->connect(p.id); });
      rt::Result<void> connected = co_await std::move(connect_op);
      DRIVER_CO_TRY(connected);
      auto discover_op = on_pool([c = central, &p] { return c->discover_services(p.id); });
      rt::Result<void> discovered = co_await std::move(discover_op);
      DRIVER_CO_TRY(discovered);
      rt::println("Discover peripheral " + name + " services...");
      std::vector<BleService> services = central->services(p.id);
      auto svc = std::find_if(services.begin(), services.end(),
                              [](const BleService& s) { return s.uuid == OTA_SERVICE_UUID; });
      // A copy for the log line and the test below; the lookups after it still go through `svc` in
      // `services`.
      const std::optional<BleService> upgrade_service =
          svc == services.end() ? std::nullopt : std::optional<BleService>(*svc);
      rt::println("SSS res ==> " + rt::debug(upgrade_service));
      if (!upgrade_service) continue;
      const BleCharacteristic* w = find_char(*svc, OTA_WRITE_UUID);
      const BleCharacteristic* n = find_char(*svc, OTA_NOTIFY_UUID);
      if (!w || !n) continue;  // passed over, still connected; a later pass looks again
      // The characteristics are copied into the Link here, because `w` and `n` point into
      // `services`, which is gone once this pass ends.
      co_return rt::Result<Link>(Link{adapter, p.id, name, *w, *n});
    }
  }
}

// Writes the commands back to back in one job of the pool.
rt::Task<rt::Result<void>> write_all(std::shared_ptr<BleCentral> central, const Link& link,
                                     std::vector<Bytes> cmds) {
  // The references to `link` and `cmds` hold because this coroutine stays suspended until the job
  // is done. The first failed write stops the job, and the remaining commands are not sent.
  auto op = on_pool([c = central, &link, &cmds]() -> rt::Result<void> {
    for (const Bytes& b : cmds) {
      auto r = ota_write_packet(*c, link.peripheral, link.write, b);
      if (!r) return r;
    }
    return rt::ok();
  });
  rt::Result<void> r = co_await std::move(op);
  co_return r;
}

// What an upgrade talks through once the keyboard is found.
struct Session {
  // Shared ownership lets each pool job hold the central while it runs. The timings and the sender
  // are references to the caller's objects, which must outlive the session.
  std::shared_ptr<BleCentral> central;
  const OtaTimings& timings;
  ProgressSender& progress;
  std::string adapter{};
  Link link{};
  // Shared with the listener task. Answers carry no link to the command that caused them, so each
  // awaited command should be followed by exactly one wait.
  std::shared_ptr<OtaAnswers> answers = std::make_shared<OtaAnswers>();
};

// The first adapter scans until the upgrade peripheral is found; its answers then go to the
// session's queue.
rt::Task<rt::Result<void>> reach_keyboard(Session& s) {
  auto adapters_op = on_pool([c = s.central] { return c->adapters(); });
  rt::Result<std::vector<std::string>> adapters = co_await std::move(adapters_op);
  DRIVER_CO_TRY(adapters);
  if (adapters->empty()) co_return rt::Err("No Bluetooth adapters found");
  // Kept in the session because stop_scan needs the same adapter at the end.
  s.adapter = adapters->front();

  auto scan_op = on_pool([c = s.central, &s] { return c->start_scan(s.adapter); });
  rt::Result<void> scanning = co_await std::move(scan_op);
  if (!scanning) co_return scanning;

  auto find_op = find_upgrade_peripheral(s.central, s.adapter, s.timings, s.progress);
  rt::Result<Link> found = co_await std::move(find_op);
  DRIVER_CO_TRY(found);
  s.link = std::move(*found);

  // Subscription, stream and listener are set up in this order before the handshake writes its
  // first command, so that there is a reader for the keyboard's first answer.
  auto sub_op =
      on_pool([c = s.central, &s] { return c->subscribe(s.link.peripheral, s.link.notify); });
  rt::Result<void> subscribed = co_await std::move(sub_op);
  if (!subscribed) co_return subscribed;
  auto stream_op = on_pool([c = s.central, &s] { return c->notifications(s.link.peripheral); });
  rt::Result<NotificationStream> stream = co_await std::move(stream_op);
  DRIVER_CO_TRY(stream);
  rt::spawn("ota_notification_listener",
            ota_notification_listener(std::move(*stream), s.link.name, s.answers));
  co_return rt::ok();
}

// Writes the commands and waits for the keyboard's answer.
rt::Task<rt::Result<Bytes>> write_and_wait(Session& s, std::vector<Bytes> cmds) {
  // The answer limit begins after the last write has finished, so a long batch does not use up the
  // waiting time.
  auto write_op = write_all(s.central, s.link, std::move(cmds));
  rt::Result<void> written = co_await std::move(write_op);
  DRIVER_CO_TRY(written);
  auto answer_op = ota_wait_answer(s.answers, s.timings, s.progress);
  rt::Result<Bytes> answer = co_await std::move(answer_op);
  co_return answer;
}

// Hello, the sizes, start: the sizes the keyboard takes the image in.
rt::Task<rt::Result<TransferSizes>> handshake(Session& s) {
  // Pointers, so that the size command can be recognised below by address instead of by content.
  // The order is the protocol order: sizes must be known and accepted before the start command.
  static const Bytes* const commands[] = {&OTA_CMD_HELLO, &OTA_CMD_GET_SIZE, &OTA_CMD_START};
  std::optional<TransferSizes> sizes;
  for (const Bytes* cmd : commands) {
    auto op = write_and_wait(s, std::vector<Bytes>{*cmd});
    rt::Result<Bytes> answer = co_await std::move(op);
    DRIVER_CO_TRY(answer);
    // For the other two commands it is enough that an answer came; its bytes are not examined.
    if (cmd == &OTA_CMD_GET_SIZE) {
      sizes = parse_size_answer(*answer);
      if (!sizes) {
        co_return rt::Err("the keyboard's size answer has " + std::to_string(answer->size()) +
                          " bytes, at least 7 needed");
      }
      // Refused before the start command, so the keyboard has not begun to take the image.
      if (auto ok = check_sizes(*sizes); !ok) co_return rt::Err(ok.error());
    }
  }
  // Set by now: the size command is in the list, and an answer that could not be parsed has
  // already returned.
  co_return *sizes;
}

// The image's blocks as the plan lays them out, with the client told of each block's progress;
// the end offset of the data sent.
rt::Task<rt::Result<std::uint64_t>> send_image(Session& s, std::span<const std::uint8_t> payload,
                                               TransferSizes sizes) {
  // The plan works from lengths alone and decides the order of steps; this loop supplies the
  // bytes. Packets gather in `batch` and reach the keyboard only at an Await step, so the plan
  // must place one after its last packet.
  TransferPlan plan(payload.size(), sizes);
  std::vector<Bytes> batch;
  std::uint64_t offset = 0;
  while (auto step = plan.next()) {
    switch (step->kind) {
      case TransferStep::Kind::Data:
      case TransferStep::Kind::Closer: {
        const auto op = step->kind == TransferStep::Kind::Data ? OTA_OP_DATA : OTA_OP_BLOCK_END;
        batch.push_back(make_packet(op, step->index, payload.subspan(step->offset, step->length)));
        // The end of the latest packet, not a running total: a step at offset 256 with length 16
        // gives 272. The last value goes into the finish command.
        offset = step->offset + step->length;
        break;
      }
      case TransferStep::Kind::Await: {
        auto op = write_and_wait(s, std::move(batch));
        // A moved-from vector has an unspecified content, so it is replaced before the next block
        // gathers its packets.
        batch = {};
        rt::Result<Bytes> answer = co_await std::move(op);
        DRIVER_CO_TRY(answer);
        break;
      }
      case TransferStep::Kind::Progress: {
        OtaProgress item{block_progress(step->block, plan.blocks()), ""};
        auto send_op = s.progress.send(std::move(item));
        bool sent = co_await std::move(send_op);
        // A send that reports false ends the upgrade between blocks, without the finish command.
        if (!sent) co_return rt::Err(std::string(kClientGone));
        break;
      }
    }
  }
  co_return offset;
}

// Called for both verdicts. Earlier failures skip it and leave the end of the scan to the release
// of the central.
rt::Task<rt::Result<void>> stop_scan(Session& s) {
  auto op = on_pool([c = s.central, &s] { return c->stop_scan(s.adapter); });
  rt::Result<void> stopped = co_await std::move(op);
  co_return stopped;
}

// The finish command with the image's sum, and the keyboard's verdict told to the client.
rt::Task<rt::Result<void>> finish_upgrade(Session& s, std::span<const std::uint8_t> payload,
                                          std::uint64_t offset) {
  // The sum covers the whole payload, while the offset is the end of what was sent, passed as 32
  // bits.
  const Bytes finish = make_finish(static_cast<std::uint32_t>(offset), payload_sum(payload));
  auto finish_op = write_all(s.central, s.link, std::vector<Bytes>{finish});
  rt::Result<void> finish_written = co_await std::move(finish_op);
  if (!finish_written) co_return finish_written;
  rt::println("FINISH!!!!!!! " + rt::debug_hex_list(finish));
  auto final_op = ota_wait_answer(s.answers, s.timings, s.progress);
  rt::Result<Bytes> final_answer = co_await std::move(final_op);
  DRIVER_CO_TRY(final_answer);

  // The verdict is formed from the keyboard's last answer together with the finish command just
  // written.
  if (verdict(*final_answer, finish)) {
    auto send_op = s.progress.send(OtaProgress{1.0f, ""});
    bool sent = co_await std::move(send_op);
    if (!sent) co_return rt::Err(std::string(kClientGone));
    auto stop_op = stop_scan(s);
    rt::Result<void> stopped = co_await std::move(stop_op);
    if (!stopped) co_return stopped;
    auto& counter = OTA_SUCCESS_COUNT();
    // Reached only after the client's channel took the final item and the scan stopped, so other
    // endings are not counted. No co_await follows in this block, so the mutex is not held across
    // a suspension.
    std::lock_guard l(counter.m);
    ++counter.count;
    rt::println("UPGRADE SSSSSUUUUUCCCCEEESSSS!!!!!!!!!!!!!    " + std::to_string(counter.count) +
                " TIMES!!!!!!");
  } else {
    auto stop_op = stop_scan(s);
    rt::Result<void> stopped = co_await std::move(stop_op);
    if (!stopped) co_return stopped;
    // Sent after the scan has stopped; if stopping fails, the client gets that error instead of
    // this one. The result of the send is ignored, as nothing is left to abort.
    auto send_op = s.progress.send(OtaProgress{-1.0f, std::string(OTA_CHECKSUM_ERR)});
    co_await std::move(send_op);
  }
  // Also ok after a bad verdict: its item has been sent, and an error here would make
  // run_ota_upgrade send a second one.
  co_return rt::ok();
}

}  // namespace

rt::Task<rt::Result<void>> ota_upgrade_task(std::span<const std::uint8_t> file,
                                            ProgressSender& progress, const OtaConfig& config) {
  // The image is checked before anything reaches the keyboard.
  if (auto ok = check_image(file); !ok) co_return ok;

  auto open_op = on_pool([&config] { return std::shared_ptr<BleCentral>(open_central(config)); });
  std::shared_ptr<BleCentral> central = co_await std::move(open_op);
  Session s{std::move(central), config.timings, progress};
  // Releasing the central (its bus connection) ends the scan and the notification stream on
  // every path; it may block briefly, so it happens on the pool.
  struct Release {
    // Declared after the session, so it is destroyed first and still finds the central in place.
    // Moving the pointer out leaves the session's copy null, and the reset then happens in the
    // detached job.
    std::shared_ptr<BleCentral>& c;
    ~Release() {
      if (c)
        rt::spawn_blocking_detached("ble central release",
                                    [c = std::move(c)]() mutable { c.reset(); });
    }
  } release{s.central};

  auto connect_op = reach_keyboard(s);
  rt::Result<void> connected = co_await std::move(connect_op);
  if (!connected) co_return connected;

  auto handshake_op = handshake(s);
  rt::Result<TransferSizes> sizes = co_await std::move(handshake_op);
  DRIVER_CO_TRY(sizes);
  rt::println("+++++++++++++++++++++++!!!!!!!!!!!!!!!!!!!!!!!!!!!");

  // subspan requires the file to be at least this long, so check_image at the top must have
  // refused a shorter one.
  const std::span<const std::uint8_t> payload = file.subspan(OTA_PAYLOAD_OFFSET);
  rt::println("aaa ===> len ===> " + std::to_string(payload.size()));
  auto send_op = send_image(s, payload, *sizes);
  rt::Result<std::uint64_t> offset = co_await std::move(send_op);
  DRIVER_CO_TRY(offset);
  rt::println("prt===> " + std::to_string(*offset) + " , ");

  auto finish_op = finish_upgrade(s, payload, *offset);
  rt::Result<void> finished = co_await std::move(finish_op);
  co_return finished;
}

// ---- the upgrade call

rt::Result<OtaEnterSequence> parse_ota_enter_sequence(std::string_view text) {
  // Separators are dropped wherever they stand, so "01:02-03 0a0B" becomes "0102030a0B" and gives
  // the bytes 1, 2, 3, 10, 11.
  std::string digits;
  for (char ch : text) {
    if (ch == ' ' || ch == ':' || ch == '-') continue;
    // The cast matters: isxdigit is undefined for negative values, which a plain char above 0x7F
    // may have.
    if (!std::isxdigit(static_cast<unsigned char>(ch))) {
      return rt::Err(std::string(OTA_ENTER_SEQUENCE_SETTING) +
                     " must be ten hex digits (five bytes), got " + rt::debug_str(text));
    }
    digits += ch;
  }
  // Counted after the separators are gone, so an empty text or one made of separators is an error
  // too.
  if (digits.size() != 10) {
    return rt::Err(std::string(OTA_ENTER_SEQUENCE_SETTING) +
                   " must be ten hex digits (five bytes), got " + rt::debug_str(text));
  }
  OtaEnterSequence out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Byte i comes from digits 2i and 2i+1. stoul cannot throw here, since both characters were
    // checked to be hex digits.
    out[i] = static_cast<std::uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

namespace {
rt::Result<std::optional<OtaEnterSequence>> sequence_from(
    const std::optional<std::string>& setting) {
  // Not set is a valid result without a sequence; set but malformed is an error. The caller treats
  // the two differently.
  if (!setting) return std::optional<OtaEnterSequence>();
  auto r = parse_ota_enter_sequence(*setting);
  DRIVER_TRY(r);
  return std::optional<OtaEnterSequence>(*r);
}
}  // namespace

rt::Result<std::optional<OtaEnterSequence>> OTA_ENTER_SEQUENCE() {
  // The value is copied into a string at once, because a later change to the environment may
  // invalidate the pointer.
  const char* v = std::getenv(OTA_ENTER_SEQUENCE_SETTING);
  return sequence_from(v ? std::optional<std::string>(v) : std::nullopt);
}

// Hands back the receiving end while the upgrade goes on in its own task. Failures before that
// task starts are also put into the channel, so the caller finds them in the same place as later
// ones.
rt::Task<ProgressReceiver> grpc_upgrade_ota_gatt(std::string dev_path, Bytes file_buf,
                                                 SendToKeyboard send_to_keyboard,
                                                 OtaCallOptions options) {
  auto channel = rt::bounded_channel<OtaProgress>(OTA_PROGRESS_CAPACITY);
  ProgressSender tx = std::move(channel.first);
  ProgressReceiver rx = std::move(channel.second);

  // A file that cannot be sent never switches the keyboard: the run then fails at once with the
  // file's error, and the keyboard stays in normal operation.
  if (check_image(file_buf).ok()) {
    // A setting function in the options replaces the environment variable entirely; the two are
    // not combined.
    rt::Result<std::optional<OtaEnterSequence>> seq =
        options.enter_sequence_setting ? sequence_from(options.enter_sequence_setting())
                                       : OTA_ENTER_SEQUENCE();
    if (!seq) {
      rt::println(seq.error().text());
      // try_send does not wait, which matters because the receiver has not been returned yet and
      // nobody is reading.
      tx.try_send(OtaProgress{-1.0f, seq.error().text()});
      co_return std::move(rx);
    }
    if (!*seq) {
      rt::println(
          std::string(OTA_ENTER_SEQUENCE_SETTING) +
          " is not set: the keyboard is not switched into upgrade mode; upgrading a keyboard already in it");
    } else if (send_to_keyboard) {
      Bytes frame((*seq)->begin(), (*seq)->end());
      // Awaited before the run is spawned, so the search for the upgrade peripheral starts after
      // the switch frame has been dealt with. Without a send function the switch is skipped and
      // the run starts anyway.
      auto send_op = send_to_keyboard(dev_path, std::move(frame), kSwitchCheckSum);
      rt::Result<void> sent = co_await std::move(send_op);
      if (!sent) {
        tx.try_send(OtaProgress{-1.0f, sent.error().text()});
        co_return std::move(rx);
      }
    }
  }
  // The run takes over the file, the sender and the config, since this call ends long before it
  // may need them. A file refused above also gets here, and ota_upgrade_task's own check then
  // produces the error item.
  rt::spawn("run_ota_upgrade",
            run_ota_upgrade(std::move(file_buf), std::move(tx), std::move(options.config)));
  co_return std::move(rx);
}

}  // namespace ble_upgrade

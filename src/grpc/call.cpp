#include "grpc/call.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>

#include "grpc/server.hpp"

namespace rpc {

std::string_view strip_query(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

Classified classify(bool http2, std::string_view method, std::string_view path, std::string_view content_type) {
  if (path.substr(0, kServicePrefix.size()) != kServicePrefix) return {Route::Outside};
  if (method == "OPTIONS") return {Route::Preflight};
  if (auto w = web_wire(content_type)) {
    if (method != "POST") return {Route::Status405};
    return {Route::Call, *w};
  }
  if (!http2) return {Route::Status400};
  return {Route::Call, Wire::Grpc};
}

void add_cors(Headers& out, const std::string* origin, bool preflight) {
  if (origin) out.emplace_back("access-control-allow-origin", *origin);
  out.emplace_back("access-control-allow-credentials", "true");
  out.emplace_back("vary", "origin, access-control-request-method, access-control-request-headers");
  if (preflight) {
    out.emplace_back("access-control-allow-headers", "x-grpc-web,content-type,x-user-agent,grpc-timeout");
    out.emplace_back("access-control-max-age", "86400");
  } else {
    out.emplace_back("access-control-expose-headers", "grpc-status,grpc-message,grpc-status-details-bin");
  }
}

std::string_view content_type_of(Wire w) {
  switch (w) {
    case Wire::Web: return "application/grpc-web+proto";
    case Wire::WebText: return "application/grpc-web-text+proto";
    default: return "application/grpc";
  }
}

CallState::CallState(asio::any_io_executor ex, Responder* r) : responder_(r), ex_(std::move(ex)) {}

asio::steady_timer& CallState::drain_timer() {
  if (!drain_) drain_.emplace(ex_);
  return *drain_;
}
CallState::~CallState() = default;

void CallState::arm_deadline(std::chrono::nanoseconds d) {
  deadline_.emplace(ex_, d);
  deadline_->async_wait([w = weak_from_this()](boost::system::error_code ec) {
    auto st = w.lock();
    if (ec || !st || st->answered_) return;
    st->answered_ = true;
    if (st->running_) st->cancel_.emit(asio::cancellation_type::terminal);
    if (st->responder_) st->responder_->trailers_only(Status{kCancelled, std::string(kTimeoutExpired)}, false);
  });
}

void CallState::fail(const Status& st, bool accept_identity) {
  if (answered_) return;
  answered_ = true;
  if (deadline_) deadline_->cancel();
  if (responder_) responder_->trailers_only(st, accept_identity);
}

void CallState::detach() {
  responder_ = nullptr;
  answered_ = true;
  if (deadline_) deadline_->cancel();
  if (drain_) drain_->cancel();
  if (running_) cancel_.emit(asio::cancellation_type::terminal);
}

void CallState::end_stream(const Status& s) {
  stream_open_ = false;
  if (responder_) responder_->stream_end(s);
}

void CallState::fault(const std::string& what) {
  // A handler that throws is a bug; the client still gets an answer instead of a hung call.
  Status s{kInternal, "handler failed: " + what};
  if (stream_open_) end_stream(s);
  else fail(s);
}

void CallState::wake() {
  if (draining_wait_ && drain_) drain_->cancel();
}

struct CallRunner {
  static Task<void> run(std::shared_ptr<CallState> st, const Method* m, std::vector<std::string> frames, Metadata md) {
    if (!m->streaming) {
      auto op = m->unary(frames, md);
      UnaryResult r = co_await std::move(op);
      if (st->answered_ || !st->responder_) co_return;
      if (auto* s = std::get_if<Status>(&r)) {
        st->fail(*s);
        co_return;
      }
      auto& framed = std::get<std::string>(r);
      if (framed.size() - 5 > kMaxMessage) {
        st->fail(too_large(framed.size() - 5));
        co_return;
      }
      st->answered_ = true;
      if (st->deadline_) st->deadline_->cancel();
      st->responder_->unary(std::move(framed));
      co_return;
    }
    auto op = m->stream(frames, md);
    StreamResult r = co_await std::move(op);
    if (st->answered_ || !st->responder_) co_return;
    if (auto* s = std::get_if<Status>(&r)) {
      st->fail(*s);
      co_return;
    }
    std::unique_ptr<ItemSource> src = std::move(std::get<0>(r));
    st->answered_ = true;
    if (st->deadline_) st->deadline_->cancel();
    st->responder_->stream_head();
    st->stream_open_ = true;
    for (;;) {
      auto next = src->next();
      std::optional<StreamItem> item = co_await std::move(next);
      if (!st->responder_) co_return;
      if (!item) {
        st->end_stream(Status{});
        co_return;
      }
      if (auto* s = std::get_if<Status>(&*item)) {
        st->end_stream(*s);
        co_return;
      }
      auto& framed = std::get<std::string>(*item);
      if (framed.size() - 5 > kMaxMessage) {
        st->end_stream(too_large(framed.size() - 5));
        co_return;
      }
      st->responder_->stream_message(std::move(framed));
      while (st->responder_ && st->responder_->congested()) {
        auto& timer = st->drain_timer();
        timer.expires_at(asio::steady_timer::time_point::max());
        st->draining_wait_ = true;
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        st->draining_wait_ = false;
      }
      if (!st->responder_) co_return;
    }
  }
};

void CallState::start(const Method* m, std::vector<std::string> frames, Metadata md) {
  if (answered_) return;
  running_ = true;
  asio::co_spawn(ex_, CallRunner::run(shared_from_this(), m, std::move(frames), std::move(md)),
                 asio::bind_cancellation_slot(cancel_.slot(), [st = shared_from_this()](std::exception_ptr e) {
                   st->running_ = false;
                   if (!e) return;
                   // A cancelled task ends with operation_aborted; anything else is a handler fault.
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& se) {
                     if (se.code() == asio::error::operation_aborted) return;
                     st->fault(se.what());
                   } catch (const std::exception& ex) {
                     st->fault(ex.what());
                   } catch (...) {
                     st->fault("unknown exception");
                   }
                 }));
}

}  // namespace rpc

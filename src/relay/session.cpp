// A connection from the page as a small state machine: read a request's header, admit or
// refuse it, rewrite it, exchange it with the service (the request's body going one way
// while the answer comes back the other), then carry on, close or drop the connection.
// Bodies pass through a fixed buffer in both directions and every piece is written as soon
// as it has been read, so nothing is held whole and streamed answers are not held back.
// Those buffers exist only while a body or a tunnel is passing: a connection that waits
// for the page's next request holds none.
#include "relay/session.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "relay/at_once.h"
#include "relay/header_text.h"
#include "relay/header_reader.h"
#include "relay/in_place_handler.h"
#include "relay/rewrite.h"
#include "relay/upstream.h"

namespace lumetra::relay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// One piece of a body in flight, per direction.
constexpr std::size_t kPiece = 64 * 1024;
// What is read and dropped of a refused request's body before the connection is given up,
// and of anything the page still sends after the relay has decided to close.
constexpr std::size_t kDiscardLimit = 256 * 1024;
constexpr std::size_t kDrainLimit = 4 << 20;
constexpr auto kLinger = std::chrono::milliseconds(500);

// The first piece of a body whose length isn't known: a stream of events, a chunked
// answer, one direction of a websocket.
constexpr std::size_t kFirstPiece = 512;

// How much of a piece and of a buffer's room a body needs. One of known length takes its
// length when that is shorter than a piece, else a whole piece: a small answer then passes
// through a few bytes of its own instead of through two pieces that, freed at its end, the
// allocator would give back to the system and take again for the next one. One of unknown
// length starts at kFirstPiece and doubles, up to a whole piece, each time a read fills
// more than half of it (a chunk's framing takes some of what a read brings, so a piece is
// seldom filled to its last byte): a connection that passes a few bytes now and then, for
// as long as a page is open, then holds pieces of about their size, not a whole piece in
// each direction of which the first page is written.
class PieceSize {
 public:
  explicit PieceSize(boost::optional<std::uint64_t> remaining)
      : size_(!remaining                 ? kFirstPiece
              : *remaining >= kPiece     ? kPiece
                                         : std::max<std::size_t>(1, static_cast<std::size_t>(*remaining))),
        grows_(!remaining) {}
  std::size_t get() const { return size_; }
  // A read brought `got` bytes into a piece of get(). True when the next one is larger.
  bool took(std::size_t got) {
    if (!grows_ || 2 * got <= size_ || size_ >= kPiece) return false;
    size_ = std::min(2 * size_, kPiece);
    return true;
  }

 private:
  std::size_t size_;
  bool grows_;
};

// The buffer that a body passes through, made when its first piece passes and as large as
// the largest body since needed, up to kPiece.
class Piece {
 public:
  char* get(std::size_t want) {
    if (size_ < want) {
      data_.reset();
      data_.reset(new char[want]);
      size_ = want;
    }
    return data_.get();
  }
  std::size_t size() const { return size_; }
  void reset() {
    data_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// What the exchange needs to know of the page's request once its header has been read.
struct RequestFacts {
  unsigned version = 11;        // the page's HTTP version; the answer goes back in it
  bool keepAlive = false;       // the page would keep the connection after this exchange
  bool head = false;            // a HEAD request: the answer goes without its body
  bool expectContinue = false;  // the page waits for 100 Continue before its body
  Forwarded forwarded;          // what the rewrite did to it
};

// The facts of a request whose header couldn't be read: answered in HTTP/1.1, then closed.
const RequestFacts kUnread{};

// How one exchange with the service ended, seen from the answer's side.
struct AnswerEnd {
  enum Kind { done, upgraded, serviceFailed, pageFailed } kind = done;
  bool started = false;      // the answer's header went (or was going) to the page
  bool nothingRead = false;  // serviceFailed before a byte of the answer arrived
  bool keepPage = false;     // the answer's framing lets the page's connection go on
  std::string error;
};

// How the page's side of an exchange ended when it ended first.
enum class PageEnd { gone, badBody };

// What the connection from the page does after an exchange.
enum class Next { carryOn, close, drop };

// Where the coroutine that waits for the watch on the page's connection to end is held:
// the handler of its co_await (a pointer or two), without an allocation.
struct WatchSlot {
  InPlaceHandler<4 * sizeof(void*)> waiter;
};

template <class Stream>
class Session {
 public:
  Session(Shared& relay, Socket client, Socket spare)
      : relay_(relay), client_(std::move(client)), spare_(std::move(spare)), counted_(relay.clients) {
    relay_.connectionStarted();
  }
  ~Session() {
    requestPiece_.reset();
    answerPiece_.reset();
    clientBuf_.clear();
    clientBuf_.shrink_to_fit();
    up_.reset();
    account();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Awaitable<void> run() {
    Next next = Next::drop;
    try {
      next = co_await serve();
    } catch (const std::exception& e) {
      relay_.warn("relay: connection failed", e.what());
      next = Next::drop;
    }
    if (stopWatch()) co_await watchEnd();
    up_.reset();
    if (next == Next::close) co_await drainAndClose();
    error_code ec;
    client_.close(ec);
  }

 private:
  // Per-exchange facts shared by its two sides.
  struct Exchange {
    bool requestDone = false;  // the whole request body was read from the page
    bool requestSent = false;  // and written to the service
    bool answerStarted = false;
    // The page's connection ended or failed. Nothing may read it again: after its end has
    // been seen once, a further read would wait for ever.
    bool pageGone = false;
    // Before the answer's side first waits for the service, the page's connection is
    // watched (watchPage): for a request without a body, whose page side has nothing to do.
    bool watchOnWait = false;
    bool answerAtOnce = false;  // the answer is likely there: read it at once (HeaderRead)
  };

  Awaitable<Next> serve() {
    error_code ec;
    client_.set_option(tcp::no_delay(true), ec);
    // For watchPage's read, made when the connection is readable; the asynchronous
    // operations don't heed it.
    client_.non_blocking(true, ec);
    for (;;) {
      rest();
      // The watch left from the last exchange is this request's first read.
      if (watching_) co_await watchEnd();
      if (pageLeft_) co_return Next::drop;
      // Otherwise the page sends its next request only now that it has its answer: while
      // other connections are in an exchange, their ready work goes first, and then the
      // request is likely there and read at once (see exchange).
      bool atOnce = false;
      if (clientBuf_.size() == 0 && othersBusy(0)) {
        co_await asio::post(client_.get_executor(), asio::deferred);
        atOnce = true;
      }
      HeaderArena arena;
      RequestParser req(std::piecewise_construct, std::tuple(), std::tuple(arena.allocator()));
      req.body_limit(boost::none);
      HeaderRead reading(atOnce);
      for (;;) {
        if (reading.done(clientBuf_, req)) break;
        if (reading.readNow(client_, clientBuf_)) continue;
        auto [ec, n] = co_await client_.async_read_some(reading.room(clientBuf_), kTok);
        reading.received(clientBuf_, ec, n);
      }
      const error_code rec = reading.error();
      if (rec) {
        if (rec == http::error::header_limit) {
          co_await answerPlain(http::status::request_header_fields_too_large, "request headers too large", kUnread,
                               false);
          co_return Next::close;
        }
        if (isHttpError(rec) && rec != http::error::end_of_stream && rec != http::error::partial_message) {
          co_await answerPlain(http::status::bad_request, "bad request", kUnread, false);
          co_return Next::close;
        }
        co_return Next::drop;
      }

      auto& m = req.get();
      RequestFacts facts;
      facts.version = m.version();
      facts.keepAlive = req.keep_alive();
      facts.head = m.method() == http::verb::head;
      if (!plainFraming(m)) {
        co_await answerPlain(http::status::bad_request, "bad request", facts, false);
        co_return Next::close;
      }
      facts.expectContinue = facts.version >= 11 && !req.is_done() && hasHeaderToken(m, "Expect", "100-continue");

      std::optional<Refusal> refusal = admitRequest(m, relay_.page);
      if (refusal) {
        if (refusal->keyless) relay_.refusedKeyless();
        bool drained = false;
        if (refusal->status != http::status::bad_request && !facts.expectContinue) {
          drained = co_await discardBody(req);
        }
        bool keep = facts.keepAlive && drained;
        bool written = co_await answerPlain(refusal->status, refusal->text, facts, keep);
        if (!written) co_return Next::drop;
        if (!keep) co_return Next::close;
        continue;
      }

      relay_.admitted();
      facts.forwarded = rewriteRequest(m, relay_.target, relay_.token());
      if (facts.forwarded.upgrade && !req.is_done()) {
        co_await answerPlain(http::status::bad_request, "bad request", facts, false);
        co_return Next::close;
      }
      // The body goes to the service framed as it came: chunked, or with its length.
      m.version(11);
      if (req.chunked()) {
        m.chunked(true);
      } else {
        m.content_length(req.content_length());
      }

      Next next = Next::drop;
      {
        Counted busy(relay_.exchanges);
        next = co_await exchange(req, facts);
      }
      if (next != Next::carryOn) co_return next;
    }
  }

  Awaitable<Next> exchange(RequestParser& req, const RequestFacts& facts) {
    auto& m = req.get();
    const bool bodyless = req.is_done();
    for (int attempt = 0;; ++attempt) {
      // A request without a body is simply sent again should the service have closed the
      // idle connection; for one with a body, look first.
      bool reused = up_ && up_->reusable && (bodyless ? up_->buffer.size() == 0 : !up_->stale());
      if (!reused) {
        Socket socket = nextSocket();
        up_.reset();
        std::optional<std::string> error = co_await openUpstream(up_, relay_, std::move(socket));
        if (error) {
          Next next = co_await unreachable(std::move(*error), facts, facts.keepAlive && bodyless);
          co_return next;
        }
      }
      up_->reusable = false;

      // The header goes as text, kept in the request's arena beside its fields, and the
      // body after it as it comes: see header_text.h. A chunked request whose body has all
      // come ends with its last chunk.
      HeaderText header(m.get_allocator());
      appendRequestHeader(header, m);
      const bool chunked = m.chunked();
      std::array<asio::const_buffer, 2> headerParts{asio::buffer(header.data(), header.size()),
                                                    asio::buffer(kLastChunk)};
      std::span<asio::const_buffer> unsent(headerParts.data(), bodyless && chunked ? 2 : 1);
      error_code wec;
      if (!writeNow(up_->stream, unsent, wec)) {
        std::tie(wec, std::ignore) = co_await asio::async_write(up_->stream, unsent, kTok);
      }
      if (wec) {
        up_.reset();
        if (reused && attempt == 0) continue;
        Next next = co_await unreachable("send request: " + errorText(wec), facts, facts.keepAlive && bodyless);
        co_return next;
      }

      Exchange ex;
      ex.requestDone = bodyless;
      ex.requestSent = bodyless;
      if (facts.forwarded.upgrade) {
        // Nothing more comes from the page until the service has answered the upgrade.
        AnswerEnd end = co_await relayAnswer(facts, ex);
        if (end.kind == AnswerEnd::upgraded) {
          co_await tunnel();
          co_return Next::drop;
        }
        if (std::optional<Next> next = settle(end, ex)) co_return *next;
        Next next = co_await unreachable(end.error, facts, facts.keepAlive && ex.requestDone);
        co_return next;
      }

      if (facts.expectContinue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await asio::async_write(client_, asio::buffer(kContinue), kTok);
        if (cec) co_return Next::drop;
      }

      if (bodyless) {
        // Nothing more to send: the answer's side alone. Should it wait for the service, a
        // plain read on the page's connection is made first that ends the exchange should
        // the page go away meanwhile; it goes on past the exchange as the first read of the
        // page's next request.
        ex.watchOnWait = true;
        // The request has only just gone: a read of the answer made now would find
        // nothing and cost a failed call to the system. While other connections are in an
        // exchange, their ready work goes first; by then the answer is likely there and is
        // read at once, and an exchange that never waits needs no watch. Alone, the
        // connection reads now: a turn of the loop would cost a call to epoll_wait instead.
        if (othersBusy(1)) {
          co_await asio::post(client_.get_executor(), asio::deferred);
          ex.answerAtOnce = true;
        }
        AnswerEnd end = co_await relayAnswer(facts, ex);
        ex.pageGone = pageLeft_;
        if (!ex.pageGone && end.kind == AnswerEnd::serviceFailed && !end.started && end.nothingRead && reused &&
            attempt == 0) {
          up_.reset();  // the service had closed the idle connection: try once on a new one
          continue;
        }
        if (std::optional<Next> next = settle(end, ex)) co_return *next;
        Next next = co_await unreachable(end.error, facts, facts.keepAlive && ex.requestDone);
        co_return next;
      }

      auto result = co_await (pageSide(req, chunked, ex) || relayAnswer(facts, ex));
      if (result.index() == 0) {
        // The page went away or sent a broken body: the service's exchange ends with it.
        up_.reset();
        if (std::get<0>(result) == PageEnd::badBody && !ex.answerStarted) {
          co_await answerPlain(http::status::bad_request, "bad request", facts, false);
          co_return Next::close;
        }
        co_return Next::drop;
      }
      const AnswerEnd& end = std::get<1>(result);
      if (std::optional<Next> next = settle(end, ex)) co_return *next;
      Next next = co_await unreachable(end.error, facts, facts.keepAlive && ex.requestDone);
      co_return next;
    }
  }

  // After the answer's side ended first: what happens to both connections. Nothing when
  // the service broke off before its answer began, which the page is then told of
  // (unreachable). A plain function, not a coroutine: the exchange's end takes no frame.
  std::optional<Next> settle(const AnswerEnd& end, const Exchange& ex) {
    if (ex.pageGone) {
      up_.reset();
      return Next::drop;
    }
    switch (end.kind) {
      case AnswerEnd::done:
        return end.keepPage && ex.requestDone ? Next::carryOn : Next::close;
      case AnswerEnd::serviceFailed:
        up_.reset();
        if (end.started) return Next::drop;
        return std::nullopt;
      case AnswerEnd::pageFailed:
      case AnswerEnd::upgraded:
        break;
    }
    up_.reset();
    return Next::drop;
  }

  // The relay's 502 for a service it couldn't reach or that broke off before its answer.
  Awaitable<Next> unreachable(std::string error, const RequestFacts& facts, bool keep) {
    relay_.warn("relay: service not reachable", error);
    bool written =
        co_await answerPlain(http::status::bad_gateway, "The service isn't reachable: " + error, facts, keep);
    if (!written) co_return Next::drop;
    co_return keep ? Next::carryOn : Next::close;
  }

  // The page's side of an exchange: the rest of the request body, then a watch on the
  // connection so that a page that goes away ends the exchange. Returns only when the page
  // is gone or broke the body; otherwise it waits until the answer's side has finished.
  Awaitable<PageEnd> pageSide(RequestParser& req, bool chunked, Exchange& ex) {
    auto& body = req.get().body();
    bool serviceOpen = true;
    ChunkLineRoom chunkRoom;
    std::array<asio::const_buffer, 4> parts;  // a chunk's size line, the piece, its end, the last chunk
    PieceSize want(req.content_length_remaining());
    if (!ex.requestDone) roomFor(clientBuf_, want.get());
    while (!ex.requestDone) {
      char* piece = requestPiece(want.get());
      body.data = piece;
      body.size = requestPiece_.size();
      auto [rec, rn] = co_await http::async_read_some(client_, clientBuf_, req, kTok);
      if (rec == http::error::need_buffer) rec = {};
      if (rec) {
        if (isHttpError(rec) && rec != http::error::partial_message) co_return PageEnd::badBody;
        if (rec != asio::error::operation_aborted) ex.pageGone = true;
        co_return PageEnd::gone;
      }
      std::size_t got = requestPiece_.size() - body.size;
      if (want.took(got)) roomFor(clientBuf_, want.get());
      ex.requestDone = req.is_done();
      if (!serviceOpen || (got == 0 && !ex.requestDone)) continue;
      std::size_t count = 0;
      if (chunked && got != 0) parts[count++] = asio::buffer(chunkLine(got, chunkRoom));
      if (got != 0) parts[count++] = asio::buffer(piece, got);
      if (chunked && got != 0) parts[count++] = asio::buffer(kChunkEnd);
      if (chunked && ex.requestDone) parts[count++] = asio::buffer(kLastChunk);
      if (count != 0) {
        auto [wec, wn] = co_await asio::async_write(up_->stream, std::span(parts.data(), count), kTok);
        // The service stopped taking the body; its answer (or its failure) ends the
        // exchange, and the rest of the body is read and dropped meanwhile.
        if (wec) serviceOpen = false;
      }
      ex.requestSent = serviceOpen && ex.requestDone;
    }
    PageEnd end = co_await waitOnPage(ex);
    co_return end;
  }

  Awaitable<PageEnd> waitOnPage(Exchange& ex) {
    if (clientBuf_.size() == 0) {
      auto [ec, n] = co_await client_.async_read_some(clientBuf_.prepare(4096), kTok);
      if (ec) {
        if (ec != asio::error::operation_aborted) ex.pageGone = true;
        co_return PageEnd::gone;
      }
      clientBuf_.commit(n);  // the page's next request, already on its way
    }
    Timer forever(co_await asio::this_coro::executor, Timer::time_point::max());
    co_await forever.async_wait(kTok);
    co_return PageEnd::gone;  // only reached when cancelled, and then not looked at
  }

  // While the answer to a request without a body passes: one read on the page's connection.
  // Should the page go away, the exchange's operations on both connections are cancelled;
  // what the page sends meanwhile is its next request, kept for later. The read outlives
  // the exchange: it is the first read of the page's next request (watchEnd). It waits for
  // the connection to become readable before it is made: a read tried at once would fail,
  // since the page sends nothing before its answer, and cost a call to the system.
  void watchPage() {
    if (watching_) return;  // already watching
    pageLeft_ = false;
    if (clientBuf_.size() != 0) return;  // the page's next request is already here
    watching_ = true;
    watchStopping_ = false;
    if (!watchSlot_) watchSlot_ = std::make_unique<WatchSlot>();
    awaitPage(std::move(watchSlot_));
  }

  // Whether other connections than this one are in an exchange; `mine`: 1 when this one is.
  bool othersBusy(std::size_t mine) const { return relay_.exchanges.load(std::memory_order_relaxed) > mine; }

  // The wait's handler holds the slot, so that a coroutine waiting there goes with it
  // should the relay stop meanwhile; it hands the slot back when it ends.
  void awaitPage(std::unique_ptr<WatchSlot> slot) {
    watchWaiter_ = &slot->waiter;
    client_.async_wait(Socket::wait_read, [this, slot = std::move(slot)](error_code ec) mutable {
      std::size_t n = 0;
      if (!ec) n = client_.read_some(clientBuf_.prepare(4096), ec);  // the socket doesn't block
      if ((ec == asio::error::would_block || ec == asio::error::try_again) && !watchStopping_) {
        awaitPage(std::move(slot));  // readable for a moment only: wait again
        return;
      }
      watching_ = false;
      watchSlot_ = std::move(slot);
      if (!ec) {
        clientBuf_.commit(n);
      } else if (ec != asio::error::operation_aborted && ec != asio::error::would_block &&
                 ec != asio::error::try_again) {
        pageLeft_ = true;
        error_code ignored;
        client_.cancel(ignored);
        if (up_) up_->socket().cancel(ignored);
      }
      if (watchSlot_->waiter) watchSlot_->waiter();  // resumes watchEnd's co_await
    });
  }

  // Asks watchPage's read to end. True when it hasn't ended yet: the caller then awaits
  // watchEnd. (A plain function, so that the wait takes no coroutine frame of its own.)
  bool stopWatch() {
    if (!watching_) return false;
    watchStopping_ = true;
    error_code ignored;
    client_.cancel(ignored);
    return true;
  }

  // Waits for the watch's end: for the page's next bytes or its leaving, or, after
  // stopWatch, the end of the cut-short read. Nothing but the watch's handler resumes the
  // wait, so that it needs no timer of the reactor's; awaited with asio::deferred, it takes
  // no coroutine frame, and its handler is held in the watch's slot.
  auto watchEnd() {
    return asio::async_initiate<const asio::deferred_t, void()>(
        [this](auto waiter) { watchWaiter_->emplace(std::move(waiter)); }, asio::deferred);
  }

  // The answer's side: reads the service's answer, changes its header and passes it on
  // piece by piece.
  Awaitable<AnswerEnd> relayAnswer(const RequestFacts& facts, Exchange& ex) {
    const Forwarded& forwarded = facts.forwarded;
    AnswerEnd end;
    // The answer's fields and its header's text go in this coroutine's frame, which each
    // exchange makes anyway: room for both of a common answer.
    HeaderArena::FirstBlock<2 * HeaderArena::kFirstBlock> firstBlock;
    std::optional<HeaderArena> arena;
    std::optional<AnswerParser> res;
    for (;;) {
      // An interim answer's fields go with it.
      res.reset();
      arena.emplace(firstBlock);
      res.emplace(std::piecewise_construct, std::tuple(), std::tuple(arena->allocator()));
      res->body_limit(boost::none);
      if (facts.head) res->skip(true);
      HeaderRead reading(ex.answerAtOnce);
      for (;;) {
        if (reading.done(up_->buffer, *res)) break;
        if (reading.readNow(up_->stream, up_->buffer)) continue;
        if (ex.watchOnWait) watchPage();
        auto [rec, n] = co_await up_->stream.async_read_some(reading.room(up_->buffer), kTok);
        reading.received(up_->buffer, rec, n);
      }
      const error_code ec = reading.error();
      if (ec) {
        end.kind = AnswerEnd::serviceFailed;
        end.nothingRead = ec == http::error::end_of_stream || (up_->buffer.size() == 0 && !isHttpError(ec));
        end.error = "read answer: " + errorText(ec);
        co_return end;
      }
      int code = res->get().result_int();
      if (code == 101 && !forwarded.upgrade) {
        end.kind = AnswerEnd::serviceFailed;
        end.error = "the service switched protocols unasked";
        co_return end;
      }
      if (code / 100 != 1 || code == 101) break;
      // Interim answers (100 Continue, 103 Early Hints) are not passed on.
    }

    auto& a = res->get();
    const int code = a.result_int();
    const bool upgraded = code == 101;
    const bool serviceKeep = res->keep_alive() && !res->need_eof();
    if (!plainFraming(a)) {
      end.kind = AnswerEnd::serviceFailed;
      end.error = "unsupported transfer encoding";
      co_return end;
    }
    if (rewriteAnswer(a, relay_.target, relay_.page, forwarded, upgraded)) relay_.signedOut();

    const bool bodyless = facts.head || upgraded || code == 204 || code == 304;
    bool delimitedByClose = false;
    if (!bodyless) {
      if (auto length = res->content_length()) {
        a.content_length(*length);
      } else if (facts.version >= 11) {
        a.chunked(true);
      } else {
        delimitedByClose = true;
      }
    }
    a.version(facts.version);
    end.keepPage = facts.keepAlive && !delimitedByClose && ex.requestDone && !upgraded;
    if (!upgraded) a.keep_alive(end.keepPage);

    // The header goes as text built in its arena, the body's pieces as they came (framed
    // as chunks when the answer is chunked): see header_text.h.
    HeaderText header(arena->allocator());
    appendAnswerHeader(header, a);
    const bool chunked = a.chunked();
    auto& body = a.body();
    ex.answerStarted = true;
    end.started = true;
    // The header goes with the first piece of the body when that has come with it (one
    // write instead of two); otherwise alone as soon as none comes with it (nothing of the
    // body is buffered, or a read brought none), so that a stream's header doesn't wait
    // for its first event.
    bool headerSent = false;
    bool headerAlone = res->is_done() || up_->buffer.size() == 0;
    bool bodyEnded = !chunked;  // a chunked body ends with its last chunk; any other with its last byte
    PieceSize want(res->content_length_remaining());
    if (!res->is_done()) roomFor(up_->buffer, want.get());
    ChunkLineRoom chunkRoom;
    // What one write sends: the header, a chunk's size line, the piece, its end and the
    // last chunk, as far as each goes.
    std::array<asio::const_buffer, 5> parts;
    for (;;) {
      if (headerAlone && !headerSent) {
        headerSent = true;
        std::array<asio::const_buffer, 1> headerOnly{asio::buffer(header.data(), header.size())};
        std::span<asio::const_buffer> unsent(headerOnly);
        error_code hec;
        if (!writeNow(client_, unsent, hec)) {
          std::tie(hec, std::ignore) = co_await asio::async_write(client_, unsent, kTok);
        }
        if (hec) {
          end.kind = AnswerEnd::pageFailed;
          co_return end;
        }
      }
      if (res->is_done()) break;
      char* piece = answerPiece(want.get());
      body.data = piece;
      body.size = answerPiece_.size();
      error_code rec;
      if (!parseBuffered(up_->buffer, *res, rec)) {
        if (ex.watchOnWait) watchPage();
        std::tie(rec, std::ignore) = co_await http::async_read_some(up_->stream, up_->buffer, *res, kTok);
      }
      if (rec == http::error::need_buffer) rec = {};
      if (rec) {
        end.kind = AnswerEnd::serviceFailed;
        end.error = "read answer: " + errorText(rec);
        co_return end;
      }
      std::size_t got = answerPiece_.size() - body.size;
      if (want.took(got)) roomFor(up_->buffer, want.get());
      if (got == 0 && !res->is_done()) {
        headerAlone = true;
        continue;
      }
      std::size_t count = 0;
      if (!headerSent) parts[count++] = asio::buffer(header.data(), header.size());
      if (chunked && got != 0) parts[count++] = asio::buffer(chunkLine(got, chunkRoom));
      if (got != 0) parts[count++] = asio::buffer(piece, got);
      if (chunked && got != 0) parts[count++] = asio::buffer(kChunkEnd);
      if (chunked && res->is_done()) {
        parts[count++] = asio::buffer(kLastChunk);
        bodyEnded = true;
      }
      headerSent = true;
      if (count == 0) continue;
      std::span<asio::const_buffer> unsent(parts.data(), count);
      error_code wec;
      if (!writeNow(client_, unsent, wec)) {
        std::tie(wec, std::ignore) = co_await asio::async_write(client_, unsent, kTok);
      }
      if (wec) {
        end.kind = AnswerEnd::pageFailed;
        co_return end;
      }
    }
    if (!headerSent || !bodyEnded) {
      std::size_t count = 0;
      if (!headerSent) parts[count++] = asio::buffer(header.data(), header.size());
      if (!bodyEnded) parts[count++] = asio::buffer(kLastChunk);
      std::span<asio::const_buffer> unsent(parts.data(), count);
      error_code wec;
      if (!writeNow(client_, unsent, wec)) {
        std::tie(wec, std::ignore) = co_await asio::async_write(client_, unsent, kTok);
      }
      if (wec) {
        end.kind = AnswerEnd::pageFailed;
        co_return end;
      }
    }
    if (upgraded) {
      end.kind = AnswerEnd::upgraded;
      co_return end;
    }
    up_->reusable = serviceKeep && ex.requestSent;
    end.kind = AnswerEnd::done;
    co_return end;
  }

  // After the service's 101: both connections joined byte for byte until either closes.
  Awaitable<void> tunnel() {
    if (up_->buffer.size() != 0) {
      auto [ec, n] = co_await asio::async_write(client_, up_->buffer.data(), kTok);
      if (ec) co_return;
      up_->buffer.consume(n);
    }
    if (clientBuf_.size() != 0) {
      auto [ec, n] = co_await asio::async_write(up_->stream, clientBuf_.data(), kTok);
      if (ec) co_return;
      clientBuf_.consume(n);
    }
    // From here on both directions pass through their pieces alone: the connection keeps
    // none of its buffers for headers.
    rest();
    co_await (pipe(client_, up_->stream, requestPiece_) || pipe(up_->stream, client_, answerPiece_));
  }

  // One direction of the tunnel, through a piece that grows with what passes.
  template <class From, class To>
  Awaitable<void> pipe(From& from, To& to, Piece& held) {
    PieceSize want(boost::none);
    for (;;) {
      char* piece = held.get(want.get());
      account();
      auto [rec, n] = co_await from.async_read_some(asio::buffer(piece, want.get()), kTok);
      if (rec) co_return;
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(piece, n), kTok);
      if (wec) co_return;
      want.took(n);
    }
  }

  // Reads and drops a refused request's body. True when all of it came within the limit.
  Awaitable<bool> discardBody(RequestParser& req) {
    auto& body = req.get().body();
    std::size_t dropped = 0;
    while (!req.is_done()) {
      if (dropped > kDiscardLimit) co_return false;
      body.data = requestPiece(kPiece);
      body.size = kPiece;
      auto [ec, n] = co_await http::async_read_some(client_, clientBuf_, req, kTok);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return false;
      dropped += kPiece - body.size;
    }
    co_return true;
  }

  // A plain-text answer of the relay's own. False when it couldn't be written.
  // `keep`: whether the connection carries on after it.
  Awaitable<bool> answerPlain(http::status status, std::string text, const RequestFacts& facts, bool keep) {
    http::response<http::string_body> res{status, facts.version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(text) + "\n";
    res.keep_alive(keep);
    res.prepare_payload();
    error_code ec;
    if (facts.head) {
      http::response_serializer<http::string_body> sr(res);
      std::tie(ec, std::ignore) = co_await http::async_write_header(client_, sr, kTok);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(client_, res, kTok);
    }
    co_return !ec;
  }

  // Ends the connection after the last answer: stop sending, then read and drop what the
  // page still sends for a moment, so that it reads the answer rather than a reset.
  Awaitable<void> drainAndClose() {
    error_code ec;
    client_.shutdown(Socket::shutdown_send, ec);
    if (ec) co_return;
    Timer grace(co_await asio::this_coro::executor, kLinger);
    co_await (drain() || grace.async_wait(kAwaitableTok));
  }

  Awaitable<void> drain() {
    std::size_t drained = 0;
    char* piece = requestPiece(kPiece);
    while (drained < kDrainLimit) {
      auto [ec, n] = co_await client_.async_read_some(asio::buffer(piece, kPiece), kTok);
      if (ec) co_return;
      drained += n;
    }
  }

  // The pieces that bodies pass through, at least `want` bytes long.
  char* requestPiece(std::size_t want) {
    char* piece = requestPiece_.get(want);
    account();
    return piece;
  }
  char* answerPiece(std::size_t want) {
    char* piece = answerPiece_.get(want);
    account();
    return piece;
  }

  // Beast reads as much as the buffer has room for: without room, bodies would pass in
  // pieces of half a kilobyte. Room for `want` bytes (what the buffer holds of the body
  // counts among them).
  void roomFor(beast::flat_buffer& buffer, std::size_t want) {
    buffer.reserve(want);
    account();
  }

  // Between exchanges a connection keeps no piece and no room it doesn't use: one that
  // waits for the page's next request costs little, and its buffers go back at once.
  void rest() {
    requestPiece_.reset();
    answerPiece_.reset();
    if (clientBuf_.size() == 0) clientBuf_.shrink_to_fit();
    if (up_ && up_->buffer.size() == 0) up_->buffer.shrink_to_fit();
    account();
  }

  // A socket for the next connection to the service: the one the accept loop opened with
  // the page's connection, or else one opened before the last connection is let go, so
  // that at the descriptor limit the descriptor passes from one to the other. Not open
  // when even that failed (openUpstream then waits for one).
  Socket nextSocket() {
    if (spare_.is_open()) return std::move(spare_);
    Socket fresh(client_.get_executor());
    error_code ec;
    fresh.open(relay_.protocol(), ec);
    if (ec && up_) {
      up_.reset();
      fresh.open(relay_.protocol(), ec);
    }
    return fresh;
  }

  // Keeps the relay's count of buffered bytes in step with this connection's buffers.
  void account() {
    std::size_t now = requestPiece_.size() + answerPiece_.size() + clientBuf_.capacity() +
                      (up_ ? up_->buffer.capacity() : 0);
    if (now == accounted_) return;
    if (now > accounted_) {
      relay_.buffered.fetch_add(now - accounted_, std::memory_order_relaxed);
    } else {
      relay_.buffered.fetch_sub(accounted_ - now, std::memory_order_relaxed);
    }
    accounted_ = now;
  }

  Shared& relay_;
  Socket client_;
  Socket spare_;  // for the first connection to the service
  beast::flat_buffer clientBuf_;
  std::optional<Upstream<Stream>> up_;
  Piece requestPiece_;
  Piece answerPiece_;
  std::size_t accounted_ = 0;  // of relay_.buffered
  bool watching_ = false;       // watchPage's read hasn't ended yet
  bool pageLeft_ = false;       // it ended because the page went away
  bool watchStopping_ = false;  // stopWatch wants it ended
  std::unique_ptr<WatchSlot> watchSlot_;  // while no watch is waiting
  InPlaceHandler<4 * sizeof(void*)>* watchWaiter_ = nullptr;  // in the slot of the watch that waits
  Counted counted_;
};

}  // namespace

template <class Stream>
Awaitable<void> serveConnection(Shared& relay, Socket client, Socket spare) {
  {
    Session<Stream> session(relay, std::move(client), std::move(spare));
    co_await session.run();
  }
  relay.connectionEnded();
}

template Awaitable<void> serveConnection<PlainStream>(Shared&, Socket, Socket);
template Awaitable<void> serveConnection<TlsStream>(Shared&, Socket, Socket);

}  // namespace lumetra::relay

// nghttp2's callbacks: headers, DATA and frames received, streams closed,
// and the request bodies it takes.

#include "net/http2/connection_impl.hpp"

namespace qor::net::http2 {

StreamState* Connection::Impl::stream_of(nghttp2_session* s, std::int32_t id) {
  return static_cast<StreamState*>(nghttp2_session_get_stream_user_data(s, id));
}

// Decides where on_header puts the fields of the block that starts here. Until a final head is in,
// each block is a candidate head and begins from an empty ResponseHead, so no field of an earlier
// 1xx block stays in it; after that, a block's fields are trailers.
int Connection::Impl::on_begin_headers(nghttp2_session* s, const nghttp2_frame* frame, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* st = stream_of(s, frame->hd.stream_id);
  if (!st) return 0;
  if (!st->head_ready) {
    st->in_head_block = true;
    st->building = ResponseHead{};
  } else {
    st->in_head_block = false;
  }
  return 0;
}

int Connection::Impl::on_header(nghttp2_session* s, const nghttp2_frame* frame,
                                const std::uint8_t* name, std::size_t namelen,
                                const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                                void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* st = stream_of(s, frame->hd.stream_id);
  if (!st) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (st->in_head_block) {
    if (n == ":status") {
      int code = 0;
      // The decimal digits accumulate from the left: "204" gives 2, then 20, then 204.
      for (char c : v) code = code * 10 + (c - '0');
      st->building.status = code;
    } else if (!n.starts_with(':')) {
      st->building.headers.push_back({std::string(n), std::string(v)});
    }
  } else if (!n.starts_with(':')) {
    st->trailers.push_back({std::string(n), std::string(v)});
  }
  return 0;
}

int Connection::Impl::on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Impl*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      auto* st = stream_of(s, frame->hd.stream_id);
      if (!st) break;
      if (st->in_head_block) {
        st->in_head_block = false;
        // A 1xx head is not kept: after a 103, head_ready stays false and the next HEADERS block
        // starts a new head. A 200 is moved into `head`, and from then on blocks are read as
        // trailers.
        if (st->building.status >= 200 || st->building.status < 100) {
          st->head = std::move(st->building);
          st->head_ready = true;
        }
      }
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->eof = true;
      st->notify();
      break;
    }
    case NGHTTP2_DATA: {
      auto* st = stream_of(s, frame->hd.stream_id);
      if (st && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        st->eof = true;
        st->notify();
      }
      break;
    }
    case NGHTTP2_RST_STREAM: {
      auto* st = stream_of(s, frame->hd.stream_id);
      // The code is only recorded. nghttp2 closes the stream after this callback, and
      // on_stream_close then turns the code into the stream's error and wakes the waiters.
      if (st) st->peer_reset = frame->rst_stream.error_code;
      break;
    }
    case NGHTTP2_GOAWAY:
      self->goaway_received = true;
      self->goaway_code = frame->goaway.error_code;
      self->goaway_last_id = frame->goaway.last_stream_id;
      self->usable = false;
      self->fail_waiting_streams(s);
      break;
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        self->remote_max_streams =
            nghttp2_session_get_remote_settings(s, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
        self->notify_all_streams();  // the initial window may have changed
      }
      break;
    case NGHTTP2_WINDOW_UPDATE:
      // Writers waiting for send window (write_some) look again.
      if (frame->hd.stream_id == 0) {
        self->notify_all_streams();
      } else if (auto* st = stream_of(s, frame->hd.stream_id)) {
        st->notify();
      }
      break;
    case NGHTTP2_PING:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
        std::uint64_t key;
        std::memcpy(&key, frame->ping.opaque_data, sizeof key);
        auto it = self->pings.find(key);
        if (it != self->pings.end()) {
          // The flag is set before the timer is cancelled, so whoever wakes from that timer can
          // tell an acknowledgement from an expiry. An acknowledgement whose key has no entry is
          // ignored.
          it->second.acked = true;
          if (it->second.timer) it->second.timer->cancel();
        }
      }
      break;
    default:
      break;
  }
  return 0;
}

int Connection::Impl::on_data_chunk(nghttp2_session* s, std::uint8_t, std::int32_t stream_id,
                                    const std::uint8_t* data, std::size_t len, void* user) {
  auto* st = stream_of(s, stream_id);
  if (!st || st->local_reset) {
    // These bytes will reach no reader, so they are reported as consumed at once; otherwise they
    // would go on occupying the receive window that the other streams share.
    nghttp2_session_consume(s, stream_id, len);
    return 0;
  }
  if (len == 0) return 0;
  auto& pool = static_cast<Impl*>(user)->blocks;
  st->buffered += len;
  while (len > 0) {
    // The last block is filled up before another is taken. With an empty queue, 20000 bytes put
    // 16384 in one block and 3616 in a second, and the next 1000 bytes join the second. A full
    // block is known by its `end`, whatever has been read from its front.
    if (st->chunks.empty() || st->chunks.back()->end == Block::kSize) {
      st->chunks.push_back(pool.take());
    }
    auto& block = *st->chunks.back();
    const std::size_t n = std::min(len, Block::kSize - block.end);
    std::memcpy(block.bytes.data() + block.end, data, n);
    block.end += n;
    data += n;
    len -= n;
  }
  st->notify();
  return 0;
}

int Connection::Impl::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* self = static_cast<Impl*>(user);
  if (auto it = self->streams.find(frame->hd.stream_id); it != self->streams.end())
    it->second->request_sent.store(true);
  return 0;
}

void Connection::Impl::fail_waiting_streams(nghttp2_session* s) {
  // The ids are collected first because erasing from `streams` inside the loop over it would
  // invalidate the loop's iterator.
  std::vector<std::int32_t> waiting;
  for (const auto& [id, st] : streams) {
    if (!st->request_sent.load() && beyond_goaway(id) &&
        nghttp2_session_find_stream(s, id) == nullptr)
      waiting.push_back(id);
  }
  for (auto id : waiting) {
    auto it = streams.find(id);
    auto st = it->second;
    streams.erase(it);
    st->closed = true;
    st->send_done = true;
    if (!st->error) st->error = unprocessed_error();
    st->notify();
    never_started.push_back(std::move(st));
  }
  active = streams.size();
}

int Connection::Impl::on_stream_close(nghttp2_session* s, std::int32_t stream_id,
                                      std::uint32_t code, void* user) {
  auto* self = static_cast<Impl*>(user);
  auto it = self->streams.find(stream_id);
  if (it == self->streams.end()) return 0;
  // This copy of the shared pointer keeps the state alive past the erase below, since the waiters
  // are notified only once the stream has left the map and `active` is up to date.
  auto st = it->second;
  st->closed = true;
  st->send_done = true;
  if (self->burst_stream == stream_id) self->end_burst();
  // An error set earlier stays, and a finished body closed with NO_ERROR is a success even if the
  // peer reset the stream afterwards. Otherwise the first match wins: a local reset is reported as
  // a cancellation before the GOAWAY or the peer's own code is considered.
  if (!st->error && !(st->eof && code == NGHTTP2_NO_ERROR)) {
    if (st->local_reset) {
      st->error = make_error(Http2ErrorKind::Cancelled, "stream cancelled", code);
    } else if (self->beyond_goaway(stream_id)) {
      st->error = self->unprocessed_error();
    } else if (st->peer_reset) {
      st->error = make_error(Http2ErrorKind::StreamReset,
                             fmt::format("http2 error: stream reset by peer with {}",
                                         error_code_name(*st->peer_reset)),
                             *st->peer_reset);
      // REFUSED_STREAM means by the HTTP/2 standard that the peer did no work on the request, so
      // it is marked like a stream left behind by a GOAWAY.
      st->error->unprocessed = *st->peer_reset == NGHTTP2_REFUSED_STREAM;
    } else if (!st->eof) {
      st->error =
          make_error(Http2ErrorKind::Protocol,
                     fmt::format("http2 error: stream error: {}", error_code_name(code)), code);
    }
  }
  // Credit for bytes nobody will read any more goes back to the connection.
  (void)s;
  self->streams.erase(it);
  self->active = self->streams.size();
  st->notify();
  self->maybe_finish();
  return 0;
}

// Only chooses the size of the next DATA frame. The bytes stay in send_buf and send_off does not
// move until send_data runs, so the count returned must stay within pending_send().
ssize_t Connection::Impl::read_body(nghttp2_session*, std::int32_t, std::uint8_t* /*buf*/,
                                    std::size_t length, std::uint32_t* flags,
                                    nghttp2_data_source* source, void* user) {
  auto* self = static_cast<Impl*>(user);
  auto* st = static_cast<StreamState*>(source->ptr);
  std::size_t avail = st->pending_send();
  // A stream with nothing to send must give up the burst, or the others would stay held back for
  // it. If its request side has ended, an empty DATA frame carries END_STREAM; if not, the stream
  // leaves nghttp2's queue until it is resumed.
  if (avail == 0) {
    if (self->burst_stream == st->id) self->end_burst();
    if (st->send_end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      st->send_done = true;
      st->notify();
      return 0;
    }
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  if (self->burst_stream != 0 && self->burst_stream != st->id) {
    st->awaits_turn = true;
    self->held_back.push_back(st->id);
    return NGHTTP2_ERR_DEFERRED;
  }
  self->burst_stream = st->id;
  const std::size_t n = std::min(avail, length);
  self->burst_bytes += n;
  // With 100000 bytes pending and a `length` of 16384, six frames take 98304 bytes and the seventh
  // takes the last 1696, which ends the burst. A longer body at that length ends it after 16
  // frames, at 262144 bytes. No notify is needed for send_done here, as send_data sends one.
  if (n == avail) {
    if (st->send_end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      st->send_done = true;
    }
    self->end_burst();
  } else if (self->burst_bytes >= kBurst) {
    self->end_burst();
  }
  // The payload goes from the stream's buffer straight to the write
  // loop's (send_data) instead of through nghttp2's frame buffer first:
  // one copy of every uploaded byte fewer.
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(n);
}

int Connection::Impl::send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                                std::size_t length, nghttp2_data_source* source, void* user) {
  auto* self = static_cast<Impl*>(user);
  auto* st = static_cast<StreamState*>(source->ptr);
  self->wire.append(reinterpret_cast<const char*>(framehd), 9);
  // padlen counts the pad length byte itself: 5 writes a byte of value 4 before the payload and 4
  // zero bytes after it, while 1 writes a zero byte and nothing after.
  const std::size_t padlen = frame->data.padlen;
  if (padlen > 0) self->wire.push_back(static_cast<char>(padlen - 1));
  self->wire.append(st->send_buf, st->send_off, length);
  if (padlen > 1) self->wire.append(padlen - 1, '\0');
  st->send_off += length;
  if (st->send_off == st->send_buf.size()) {
    st->send_buf.clear();
    // The sent front is cut off only when it is over 64 KiB and more than half the buffer, so each
    // cut moves fewer bytes than it frees. Of 200000 bytes, 98304 sent is not yet enough; 114688
    // sent moves the remaining 85312 down.
    st->send_off = 0;
  } else if (st->send_off > 64 * 1024 && st->send_off * 2 > st->send_buf.size()) {
    st->send_buf.erase(0, st->send_off);
    st->send_off = 0;
  }
  st->notify();
  return 0;
}

void Connection::Impl::end_burst() {
  burst_stream = 0;
  burst_bytes = 0;
}

bool Connection::Impl::resume_held_back() {
  if (held_back.empty()) return false;
  for (const auto id : held_back) {
    auto it = streams.find(id);
    // A stream may have closed since it was held back. Resuming only queues it again, and
    // read_body runs in a later send, so held_back does not grow during this loop.
    if (it == streams.end() || !it->second->awaits_turn) continue;
    it->second->awaits_turn = false;
    nghttp2_session_resume_data(session, id);
  }
  held_back.clear();
  return true;
}

}  // namespace qor::net::http2

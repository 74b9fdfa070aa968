// Design note. A call is a loop on the caller's thread: hand nghttp2's pending output to the
// socket, poll() until the deadline, feed what arrives back to nghttp2 (which answers PINGs and
// SETTINGS and keeps the flow-control windows). As gRPC's connector does, a connection counts as
// open only once the server's SETTINGS arrived: a failure before that is a connect failure
// ("failed to connect to all addresses; last error: ..."), one after it fails the call in flight.
// Failure texts are gRPC C++ 1.51's for the same event, which the interoperability tests compare.
#include "rpc/connection.h"

#include <errno.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "rpc/address.h"
#include "rpc/proxy.h"
#include "util/sys/file_helpers.h"

namespace agent::rpc {
namespace {

// Large enough that a 4 MiB answer needs no WINDOW_UPDATE round trip.
constexpr int32_t kWindowBytes = 8 * 1024 * 1024;
// Output gathered from nghttp2 before it is written.
constexpr size_t kWriteChunk = 64 * 1024;

enum class Phase { kIdle, kTcp, kProxy, kSettings, kOpen, kFailed, kPeerClosed, kClosed };

struct Stream {
  std::string request;  // prefix and message
  size_t sent = 0;
  int http_status = 0;
  std::optional<int> grpc_status;
  std::string grpc_message;
  std::string grpc_encoding;
  std::string body;
  uint32_t max_bytes = 0;
  std::optional<uint32_t> too_large;  // the announced length past the cap
  bool closed = false;
  uint32_t close_error = 0;
  bool reset_by_peer = false;
};

std::string ErrnoText(int error) { return std::strerror(error); }

int WaitMillis(Deadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

absl::Status DeadlineExceeded() { return absl::DeadlineExceededError("Deadline Exceeded"); }
// gRPC's words for a call its client cancelled.
absl::Status Cancelled() { return absl::CancelledError("Cancelled"); }

}  // namespace

std::string_view StateName(ConnectivityState state) {
  switch (state) {
    case ConnectivityState::kIdle:
      return "IDLE";
    case ConnectivityState::kConnecting:
      return "CONNECTING";
    case ConnectivityState::kReady:
      return "READY";
    case ConnectivityState::kTransientFailure:
      return "TRANSIENT_FAILURE";
    case ConnectivityState::kShutdown:
      return "SHUTDOWN";
  }
  return "INVALID_STATE";
}

struct Connection::Impl {
  Impl(std::string t, ConnectionOptions o) : target(std::move(t)), options(std::move(o)) {}
  ~Impl() { DropSession(); }

  void Connect();
  void StartNextEndpoint();
  void OnTcpWritable();
  void OnTcpConnected();
  void StartHttp2();
  void Step(int wait_ms);
  bool Flush();
  void ReadAvailable();
  bool Feed(const char* data, size_t n);
  bool FeedProxy(const char* data, size_t n);
  // The socket failed or ended: `text` is gRPC's ("Socket closed", "recvmsg:...").
  void FailTransport(std::string text);
  void FailConnect(std::string_view kind, std::string reason);
  void DropSession();
  bool Connecting() const {
    return phase == Phase::kTcp || phase == Phase::kProxy || phase == Phase::kSettings;
  }
  absl::Status Finish(const Stream& stream, google::protobuf::MessageLite& response) const;

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* self);
  static int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                    void* self);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* self);
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source* source, void*);
  static ssize_t BodyFrameLength(nghttp2_session*, uint8_t, int32_t, int32_t session_window,
                                 int32_t stream_window, uint32_t peer_max_frame, void*);

  const std::string target;
  const ConnectionOptions options;
  Phase phase = Phase::kIdle;
  std::optional<ProxyRoute> proxy;
  std::vector<Endpoint> endpoints;
  size_t next_endpoint = 0;
  std::string endpoint_text;  // of the address being tried
  std::string last_connect_error;
  util::UniqueFd fd;
  absl::Status failure;  // why the connection is kFailed or kPeerClosed
  nghttp2_session* session = nullptr;
  std::string out;
  size_t out_offset = 0;
  std::string proxy_answer;
  bool goaway = false;
  Stream* active = nullptr;  // the call in flight
  int32_t active_id = -1;
};

void Connection::Impl::Connect() {
  if (phase != Phase::kIdle) return;
  if (target.empty()) {
    // What gRPC's channel factory answers for an empty target.
    phase = Phase::kFailed;
    failure = absl::UnknownError("Failed to create secure client channel");
    return;
  }
  std::string dial = target;
  if (options.use_proxy) {
    proxy = ProxyFor(target);
    if (proxy) dial = proxy->proxy;
  }
  absl::StatusOr<std::vector<Endpoint>> resolved = Resolve(dial);
  if (!resolved.ok()) {
    phase = Phase::kFailed;
    failure = resolved.status();
    return;
  }
  endpoints = *std::move(resolved);
  next_endpoint = 0;
  StartNextEndpoint();
}

void Connection::Impl::FailConnect(std::string_view kind, std::string reason) {
  last_connect_error = absl::StrCat(std::string(kind), ": ", endpoint_text, ": ", reason);
  DropSession();
  fd.Reset();
  StartNextEndpoint();
}

void Connection::Impl::StartNextEndpoint() {
  while (next_endpoint < endpoints.size()) {
    const Endpoint& endpoint = endpoints[next_endpoint++];
    endpoint_text = EndpointText(endpoint);
    util::UniqueFd socket_fd(
        socket(endpoint.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_fd.valid()) {
      last_connect_error = absl::StrCat("UNKNOWN: ", endpoint_text, ": socket: ", ErrnoText(errno));
      continue;
    }
    const int one = 1;
    setsockopt(socket_fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int rc =
        connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&endpoint.addr), endpoint.len);
    if (rc == 0 || errno == EINPROGRESS) {
      fd = std::move(socket_fd);
      phase = Phase::kTcp;
      if (rc == 0) OnTcpConnected();
      return;
    }
    last_connect_error = absl::StrCat("UNKNOWN: ", endpoint_text,
                                      ": Failed to connect to remote host: ", ErrnoText(errno));
  }
  phase = Phase::kFailed;
  failure = absl::UnavailableError(
      absl::StrCat("failed to connect to all addresses; last error: ", last_connect_error));
}

void Connection::Impl::OnTcpWritable() {
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error != 0) {
    FailConnect("UNKNOWN", absl::StrCat("Failed to connect to remote host: ", ErrnoText(error)));
    return;
  }
  OnTcpConnected();
}

void Connection::Impl::OnTcpConnected() {
  if (proxy) {
    phase = Phase::kProxy;
    out = ConnectRequest(*proxy, options.user_agent);
    out_offset = 0;
    proxy_answer.clear();
    return;
  }
  StartHttp2();
}

void Connection::Impl::StartHttp2() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrameRecv);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnStreamClose);
  nghttp2_session_callbacks_set_data_source_read_length_callback(callbacks, &BodyFrameLength);
  nghttp2_session_client_new(&session, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWindowBytes)},
  };
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kWindowBytes);
  phase = Phase::kSettings;
}

void Connection::Impl::DropSession() {
  if (session != nullptr) nghttp2_session_del(session);
  session = nullptr;
  out.clear();
  out_offset = 0;
}

void Connection::Impl::FailTransport(std::string text) {
  if (Connecting()) {
    FailConnect("UNAVAILABLE", std::move(text));
    return;
  }
  phase = Phase::kPeerClosed;
  failure = absl::UnavailableError(std::move(text));
  DropSession();
  fd.Reset();
}

bool Connection::Impl::Flush() {
  if (phase == Phase::kTcp || !fd.valid()) return true;
  while (true) {
    if (out_offset == out.size()) {
      out.clear();
      out_offset = 0;
      while (session != nullptr && out.size() < kWriteChunk) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n < 0) {
          FailTransport(nghttp2_strerror(static_cast<int>(n)));
          return false;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (out.empty()) return true;
    }
    const ssize_t n =
        send(fd.get(), out.data() + out_offset, out.size() - out_offset, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      FailTransport(absl::StrCat("sendmsg:", ErrnoText(errno)));
      return false;
    }
    out_offset += static_cast<size_t>(n);
  }
}

void Connection::Impl::ReadAvailable() {
  char buffer[64 * 1024];
  // Bounded, so that a peer sending without pause cannot keep a state check busy.
  for (int round = 0; round < 64 && fd.valid(); ++round) {
    const ssize_t n = recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      if (!Feed(buffer, static_cast<size_t>(n))) return;
      continue;
    }
    if (n == 0) {
      FailTransport("Socket closed");
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (errno == EINTR) continue;
    FailTransport(absl::StrCat("recvmsg:", ErrnoText(errno)));
    return;
  }
}

bool Connection::Impl::FeedProxy(const char* data, size_t n) {
  proxy_answer.append(data, n);
  const size_t end = proxy_answer.find("\r\n\r\n");
  if (end == std::string::npos) return true;
  // "HTTP/1.x NNN reason"
  int status = 0;
  const size_t space = proxy_answer.find(' ');
  if (space != std::string::npos && space < end) {
    for (size_t i = space + 1; i < end && proxy_answer[i] >= '0' && proxy_answer[i] <= '9'; ++i) {
      status = status * 10 + (proxy_answer[i] - '0');
    }
  }
  if (status < 200 || status >= 300) {
    FailConnect("UNKNOWN", absl::StrCat("HTTP proxy returned response code ", status));
    return false;
  }
  const std::string rest = proxy_answer.substr(end + 4);
  proxy_answer.clear();
  StartHttp2();
  return rest.empty() || Feed(rest.data(), rest.size());
}

bool Connection::Impl::Feed(const char* data, size_t n) {
  if (phase == Phase::kProxy) return FeedProxy(data, n);
  if (session == nullptr) return false;
  const ssize_t used = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(data), n);
  if (used < 0) {
    FailTransport(nghttp2_strerror(static_cast<int>(used)));
    return false;
  }
  return true;
}

void Connection::Impl::Step(int wait_ms) {
  if (!fd.valid()) return;
  if (!Flush()) return;
  short events = POLLIN;
  if (phase == Phase::kTcp) {
    events = POLLOUT;
  } else if (out_offset < out.size() ||
             (session != nullptr && nghttp2_session_want_write(session))) {
    events |= POLLOUT;
  }
  pollfd polled{fd.get(), events, 0};
  if (poll(&polled, 1, wait_ms) <= 0) return;
  if (phase == Phase::kTcp) {
    OnTcpWritable();
    return;
  }
  if ((polled.revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadAvailable();
  if (fd.valid() && (polled.revents & POLLOUT) != 0) Flush();
}

int Connection::Impl::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* impl = static_cast<Impl*>(self);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && impl->phase == Phase::kSettings) {
        impl->phase = Phase::kOpen;
      }
      break;
    case NGHTTP2_GOAWAY:
      impl->goaway = true;
      break;
    case NGHTTP2_RST_STREAM:
      if (impl->active != nullptr && frame->hd.stream_id == impl->active_id) {
        impl->active->reset_by_peer = true;
      }
      break;
    default:
      break;
  }
  return 0;
}

int Connection::Impl::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                               size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                               void* self) {
  auto* impl = static_cast<Impl*>(self);
  Stream* stream = impl->active;
  if (stream == nullptr || frame->hd.stream_id != impl->active_id) return 0;
  const std::string_view key(reinterpret_cast<const char*>(name), namelen);
  const std::string_view text(reinterpret_cast<const char*>(value), valuelen);
  if (key == ":status") {
    stream->http_status = 0;
    for (char c : text) {
      if (c < '0' || c > '9') break;
      stream->http_status = stream->http_status * 10 + (c - '0');
    }
  } else if (key == "grpc-status") {
    int code = 0;
    for (char c : text) {
      if (c < '0' || c > '9') {
        code = static_cast<int>(absl::StatusCode::kUnknown);
        break;
      }
      code = code * 10 + (c - '0');
    }
    stream->grpc_status = code;
  } else if (key == "grpc-message") {
    stream->grpc_message = std::string(text);
  } else if (key == "grpc-encoding") {
    stream->grpc_encoding = std::string(text);
  }
  return 0;
}

int Connection::Impl::OnData(nghttp2_session* session, uint8_t, int32_t stream_id,
                             const uint8_t* data, size_t len, void* self) {
  auto* impl = static_cast<Impl*>(self);
  Stream* stream = impl->active;
  if (stream == nullptr || stream_id != impl->active_id || stream->too_large) return 0;
  stream->body.append(reinterpret_cast<const char*>(data), len);
  if (stream->body.size() >= kPrefixBytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(stream->body.data());
    const uint32_t length =
        (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | uint32_t{p[4]};
    if (length > stream->max_bytes) {
      stream->too_large = length;
      stream->body.clear();
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    }
  }
  return 0;
}

int Connection::Impl::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                                    void* self) {
  auto* impl = static_cast<Impl*>(self);
  if (impl->active != nullptr && stream_id == impl->active_id) {
    impl->active->closed = true;
    impl->active->close_error = error_code;
  }
  return 0;
}

ssize_t Connection::Impl::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                   uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* stream = static_cast<Stream*>(source->ptr);
  const size_t n = std::min(length, stream->request.size() - stream->sent);
  std::memcpy(buf, stream->request.data() + stream->sent, n);
  stream->sent += n;
  if (stream->sent == stream->request.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// DATA frames as large as the peer and the windows allow, rather than nghttp2's 16 KiB: a batch
// then costs the server a few frames, not dozens.
ssize_t Connection::Impl::BodyFrameLength(nghttp2_session*, uint8_t, int32_t,
                                          int32_t session_window, int32_t stream_window,
                                          uint32_t peer_max_frame, void*) {
  return std::min<ssize_t>({session_window, stream_window, static_cast<ssize_t>(peer_max_frame)});
}

absl::Status Connection::Impl::Finish(const Stream& stream,
                                      google::protobuf::MessageLite& response) const {
  if (stream.too_large) {
    return absl::ResourceExhaustedError(
        absl::StrFormat("Received message larger than max (%u vs. %u)", *stream.too_large,
                        options.max_receive_message_bytes));
  }
  if (stream.grpc_status) {
    if (*stream.grpc_status != 0) {
      return absl::Status(static_cast<absl::StatusCode>(*stream.grpc_status),
                          PercentDecode(stream.grpc_message));
    }
  } else if (stream.close_error != 0 || stream.reset_by_peer) {
    if (goaway && stream.close_error == NGHTTP2_REFUSED_STREAM && stream.http_status == 0) {
      return absl::UnavailableError("GOAWAY received");
    }
    return absl::Status(Http2ErrorCode(stream.close_error),
                        absl::StrCat("Received RST_STREAM with error code ", stream.close_error));
  } else if (stream.http_status != 200) {
    return absl::Status(HttpStatusCode(stream.http_status),
                        absl::StrCat("Received http2 header with status: ", stream.http_status));
  } else {
    return absl::UnknownError("No status received");
  }
  // What gRPC C++'s unary call answers for an OK status without a message it can read.
  const absl::Status no_message = absl::UnimplementedError("No message returned for unary request");
  if (stream.body.size() < kPrefixBytes) return no_message;
  const auto* p = reinterpret_cast<const unsigned char*>(stream.body.data());
  // We never offer an encoding. A compressed flag without one is read as it is, as gRPC C++
  // 1.51 reads it; with one we cannot undo it (gRPC's numbers: deflate 1, gzip 2).
  if (p[0] != 0 && !stream.grpc_encoding.empty() && stream.grpc_encoding != "identity") {
    const int algorithm = stream.grpc_encoding == "deflate" ? 1
                          : stream.grpc_encoding == "gzip"  ? 2
                                                            : 0;
    return absl::InternalError(absl::StrCat(
        "Unexpected error decompressing data for algorithm with enum value ", algorithm));
  }
  const uint32_t length =
      (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | uint32_t{p[4]};
  if (stream.body.size() - kPrefixBytes < length ||
      !response.ParseFromArray(stream.body.data() + kPrefixBytes, static_cast<int>(length))) {
    return no_message;
  }
  return absl::OkStatus();
}

Connection::Connection(std::string target, ConnectionOptions options)
    : impl_(std::make_unique<Impl>(std::move(target), std::move(options))) {}

Connection::~Connection() { Close(); }

const std::string& Connection::target() const { return impl_->target; }

void Connection::Connect() { impl_->Connect(); }

ConnectivityState Connection::State() {
  Impl& impl = *impl_;
  // A few rounds, so that a connect that completed meanwhile gets as far as it can without waiting
  // (its preface written, a reset that followed it read).
  for (int round = 0; round < 4 && (impl.Connecting() || impl.phase == Phase::kOpen); ++round) {
    const Phase before = impl.phase;
    impl.Step(0);
    if (impl.phase == before) break;
  }
  switch (impl.phase) {
    case Phase::kIdle:
      return ConnectivityState::kIdle;
    case Phase::kTcp:
    case Phase::kProxy:
    case Phase::kSettings:
      return ConnectivityState::kConnecting;
    case Phase::kOpen:
      return impl.goaway ? ConnectivityState::kTransientFailure : ConnectivityState::kReady;
    case Phase::kFailed:
    case Phase::kPeerClosed:
      return ConnectivityState::kTransientFailure;
    case Phase::kClosed:
      return ConnectivityState::kShutdown;
  }
  return ConnectivityState::kShutdown;
}

absl::Status Connection::Call(std::string_view method, const google::protobuf::MessageLite& request,
                              google::protobuf::MessageLite& response, Deadline deadline,
                              std::stop_token cancel) {
  Impl& impl = *impl_;
  if (impl.phase == Phase::kClosed) return absl::UnavailableError("connection closed");
  // Nothing wakes poll() for a cancel, so a cancellable call looks at it between short waits.
  constexpr int kCancelLookMs = 20;
  const auto wait = [&] {
    const int until_deadline = WaitMillis(deadline);
    return cancel.stop_possible() ? std::min(until_deadline, kCancelLookMs) : until_deadline;
  };
  impl.Connect();
  while (impl.Connecting()) {
    if (std::chrono::steady_clock::now() >= deadline) return DeadlineExceeded();
    if (cancel.stop_requested()) return Cancelled();
    impl.Step(wait());
  }
  if (impl.phase != Phase::kOpen) return impl.failure;
  if (impl.goaway) return absl::UnavailableError("GOAWAY received");

  Stream stream;
  stream.max_bytes = impl.options.max_receive_message_bytes;
  const size_t size = request.ByteSizeLong();
  stream.request = FramePrefix(static_cast<uint32_t>(size));
  stream.request.resize(kPrefixBytes + size);
  request.SerializeWithCachedSizesToArray(
      reinterpret_cast<uint8_t*>(stream.request.data() + kPrefixBytes));

  const std::string timeout = GrpcTimeout(deadline - std::chrono::steady_clock::now());
  const auto header = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv headers[] = {
      header(":method", "POST"),
      header(":scheme", "http"),
      header(":path", method),
      header(":authority", impl.target),
      header("content-type", "application/grpc"),
      header("te", "trailers"),
      header("grpc-timeout", timeout),
      header("user-agent", impl.options.user_agent),
  };
  nghttp2_data_provider body;
  body.source.ptr = &stream;
  body.read_callback = &Impl::ReadBody;
  const int32_t id =
      nghttp2_submit_request(impl.session, nullptr, headers, std::size(headers), &body, &stream);
  if (id < 0) return absl::InternalError(nghttp2_strerror(id));
  impl.active = &stream;
  impl.active_id = id;
  while (!stream.closed && impl.phase == Phase::kOpen) {
    const bool expired = std::chrono::steady_clock::now() >= deadline;
    if (expired || cancel.stop_requested()) {
      nghttp2_submit_rst_stream(impl.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      impl.Flush();
      impl.active = nullptr;
      return expired ? DeadlineExceeded() : Cancelled();
    }
    impl.Step(wait());
  }
  impl.active = nullptr;
  if (!stream.closed) return impl.failure;
  // The stream's close may come with the rest of what the peer sent; push out our acks.
  impl.Flush();
  return impl.Finish(stream, response);
}

void Connection::Close() {
  Impl& impl = *impl_;
  if (impl.phase == Phase::kClosed) return;
  if (impl.session != nullptr && impl.phase == Phase::kOpen) {
    nghttp2_session_terminate_session(impl.session, NGHTTP2_NO_ERROR);
    impl.Flush();
  }
  impl.DropSession();
  impl.fd.Reset();
  impl.phase = Phase::kClosed;
}

int Connection::LocalPort() const {
  if (!impl_->fd.valid()) return 0;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(impl_->fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

}  // namespace agent::rpc

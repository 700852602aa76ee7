// Bulk data through a logged-on strong-mode channel (data mode, 64004-byte elements through the
// outgoing queue, the event wait thread and the engine's SSL layer) against a bare OpenSSL
// SSL_write loop on a loopback socket with the same cipher, both into the same in-bench TLS sink.
// Compare the bytes per second of BM_ChannelDataMode with BM_BareTlsWrite; cpu_s_per_GB is the
// process's CPU time (both ends) per gigabyte moved.
//
// BM_SessionUpload / BM_SessionDownload move a file of the same size through a whole engine
// session against ferrybox-testpeer's transfer server on loopback (log-on of both channels, the
// agent launch, the manifest, file reads or writes at both ends): their bytes per second against
// BM_BareTlsWrite give the cost of everything around the TLS stream.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.hpp"
#include "engine/cte_session.hpp"
#include "messages/PropertyFlags.hpp"
#include "messages/property_keys.hpp"
#include "messages/varsub.hpp"
#include "peer_process.hpp"
#include "runtime/threads.hpp"
#include "transport/channel.hpp"
#include "transport/deb_pool.hpp"
#include "transport/ssl_support.hpp"

namespace {

// Directory of the test certificates: the sink loads server.pem and server.key from it, and the
// client contexts and session attempts read ca.pem.
const std::string kCerts = FERRYBOX_TEST_CERTS_DIR;
constexpr const char* kCipher = "ECDHE-RSA-AES256-GCM-SHA384";
// One full data element, header plus the largest payload, so the bare loop writes the same record
// sizes that the channel benchmark enqueues.
constexpr int kElement = DE_HEADER_LENGTH + DE_MAX_PAYLOAD;
// 64004 × 512 = 32,770,048 bytes. This is a whole number of elements, so the write loops and
// writeBenchFile end exactly on it, and each iteration waits until the sink has counted that many
// bytes.
constexpr int64_t kBytesPerIteration = int64_t{kElement} * 512;  // about 32 MB

// Sums user and system CPU time of the whole process, so the sink thread's decryption counts
// alongside the sender's work. Seconds and microseconds are added separately; a microsecond sum
// above 1e6 still comes out right after the division.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A TLS server on loopback that, per connection, optionally plays the log-on conversation and
// then counts every byte it receives.
class Sink {
 public:
  // Caps the protocol at TLS 1.2 and offers only kCipher, so every client negotiates the same
  // suite. It binds to port 0 on loopback and reads the kernel's choice back with getsockname, and
  // it starts the thread only after port_ is set.
  explicit Sink(bool conversation) : conversation_(conversation) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_use_certificate_chain_file(ctx_, (kCerts + "/server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (kCerts + "/server.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_cipher_list(ctx_, kCipher);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listener_, 4);
    socklen_t len = sizeof(a);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down makes the blocked accept4 fail, so serve returns. A connection
  // being read at that moment keeps join waiting until its client closes, which is why each
  // benchmark declares its sink before its client.
  ~Sink() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  [[nodiscard]] int port() const { return port_; }
  // Waits until `n` bytes arrived since the last reset.
  void waitFor(int64_t n) {
    // The predicate is checked under mu_, so a notify that came before the wait is not lost.
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return received_ >= n; });
  }
  // Called at the start of each iteration. The previous waitFor already saw every byte of the
  // previous iteration, so the count restarts cleanly.
  void reset() {
    std::lock_guard<std::mutex> g(mu_);
    received_ = 0;
  }

 private:
  // Reads one byte per call, through TLS when ssl is set and from the raw socket otherwise. It
  // returns false on end of stream or error, and the stored line never includes the newline.
  static bool readLine(SSL* ssl, int fd, std::string& line) {
    line.clear();
    char c;
    for (;;) {
      const int n = ssl != nullptr ? SSL_read(ssl, &c, 1) : static_cast<int>(::read(fd, &c, 1));
      if (n != 1)
        return false;
      if (c == '\n')
        return true;
      line.push_back(c);
    }
  }
  // Replies go out unchecked. The `(void)!` only silences the unused-result warning on write.
  static void writeText(SSL* ssl, int fd, const std::string& text) {
    if (ssl != nullptr) {
      SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    } else {
      (void)!::write(fd, text.data(), text.size());
    }
  }
  // Serves one connection at a time. In conversation mode it first answers the plaintext request
  // line, then performs the TLS handshake, then plays the log-on inside TLS. Only bytes read after
  // all that are counted, so log-on traffic never reaches received_.
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        return;
      std::string line;
      if (conversation_) {
        readLine(nullptr, fd, line);  // connect <host> itc high
        writeText(nullptr, fd, "initiateSSLhandshake\n");
      }
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        bool ok = true;
        if (conversation_) {
          ok = readLine(ssl, fd, line);  // user "..." version=24
          writeText(ssl, fd, "version=24\ndomain=bench\n");
          // rfind with position 0 tests for the "userdata " prefix. If the stream ends first, ok
          // turns false and the counting loop is skipped.
          while (ok && line.rfind("userdata ", 0) != 0)
            ok = readLine(ssl, fd, line);
          writeText(ssl, fd, "userdata-ok\n");
        }
        std::string buf(1 << 16, '\0');
        while (ok) {
          const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
          if (n <= 0)
            break;
          // Counts and notifies after every read, so waitFor wakes as soon as the target is
          // reached rather than at connection end.
          std::lock_guard<std::mutex> g(mu_);
          received_ += n;
          cv_.notify_all();
        }
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  bool conversation_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_. It is written only by the serve thread and read by waitFor.
  int64_t received_ = 0;
};

// Partial writes let SSL_write return after sending part of a buffer, which is why BM_BareTlsWrite
// loops until `done` reaches kElement. The moving-buffer mode allows a retry from a different
// pointer. No cipher list is set here, so in BM_ChannelDataMode the sink's single suite decides.
SSL_CTX* clientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_load_verify_locations(ctx, (kCerts + "/ca.pem").c_str(), nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// Plain TCP connect and TLS handshake with no log-on conversation. This is the baseline the other
// benchmarks' bytes per second are measured against.
void BM_BareTlsWrite(benchmark::State& state) {
  initialize_ssl();
  Sink sink(false);
  SSL_CTX* ctx = clientContext();
  SSL_CTX_set_cipher_list(ctx, kCipher);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(sink.port()));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    state.SkipWithError("handshake failed");
    return;
  }
  // The content is irrelevant; only the length matches the channel's elements.
  std::string chunk(kElement, 'd');
  // Taken once around all iterations, so the CPU figure also includes each iteration's wait for
  // the sink.
  const double cpu0 = cpuSeconds();
  for (auto _ : state) {
    sink.reset();
    for (int64_t sent = 0; sent < kBytesPerIteration; sent += kElement) {
      for (int done = 0; done < kElement;) {
        const int n = SSL_write(ssl, chunk.data() + done, kElement - done);
        if (n <= 0) {
          state.SkipWithError("write failed");
          return;
        }
        done += n;
      }
    }
    // Waiting for the sink makes each iteration's time cover delivery and decryption, not just
    // filling the socket buffer.
    sink.waitFor(kBytesPerIteration);
  }
  const double cpu = cpuSeconds() - cpu0;
  const double bytes = static_cast<double>(state.iterations()) * kBytesPerIteration;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // Example: 0.5 s of CPU over 100 iterations, that is 3.277 GB, gives about 0.153 s per GB.
  state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
  state.SetLabel(SSL_get_cipher_name(ssl));
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
}
BENCHMARK(BM_BareTlsWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// Uses a sink that plays the log-on, connects and logs on with 5000 ms timeouts, then switches the
// channel to data mode over a buffer pool and measures enqueue-to-sink throughput.
void BM_ChannelDataMode(benchmark::State& state) {
  initialize_ssl();
  Sink sink(true);
  SSL_CTX* ctx = clientContext();
  VarTablePtr config(var_init());
  var_set(config.get(), "com.halvoric.interactivetransfer.engine.user", "bench");
  VarTablePtr itc(generate_itc_parameters(config.get()));
  MIOB miob{};
  CHANNEL ch = channel_create("data", "localhost", CHNL_AUTHENTICATION_ITC, CHNL_ENCRYPTION_STRONG,
                              ctx, nullptr, nullptr, &miob);
  // Short-circuiting means channel_logon runs only when channel_connect returned 1. Either failure
  // closes the channel and skips the benchmark.
  if (channel_connect(ch, "127.0.0.1", sink.port(), CHNL_PROTOCOL_TCP, 5000, itc.get()) != 1 ||
      channel_logon(ch, "bench", "bench password", 5000) != 1) {
    state.SkipWithError("log-on failed");
    channel_close(ch);
    SSL_CTX_free(ctx);
    return;
  }
  ssl_handler_info info{};
  channel_get_ssl_info(ch, &info);
  // The label comes from the engine's own SSL handle, so it shows the suite actually negotiated
  // with the sink.
  state.SetLabel(SSL_get_cipher_name(info.sslHandle));
  deb_pool* pool = deb_pool_create(0, 32, nullptr);
  channel_set_data_mode(ch, pool);
  // One event serves every buffer. Each buffer names it in deb_release_event[0].
  const EVENT_ID released = create_event();
  const double cpu0 = cpuSeconds();
  for (auto _ : state) {
    sink.reset();
    for (int64_t sent = 0; sent < kBytesPerIteration;) {
      data_element_buffer* debp = deb_allocate(pool, OUTPUT_TYPE, 0);
      // No buffer is free. The loop waits up to 1000 ms on the shared release event and retries
      // without advancing `sent`.
      if (debp == nullptr) {
        wait_for_event(released, 1000);
        continue;
      }
      debp->deb_dataElement.de_type = DE_DATA;
      debp->deb_dataElement.de_stream = 1;
      // The header claims a full payload and deb_remLen covers header plus payload, so each buffer
      // sends exactly kElement bytes.
      de_set_length(&debp->deb_dataElement, DE_MAX_PAYLOAD);
      debp->deb_remLen = kElement;
      debp->deb_release_event[0] = released;
      // Enqueuing hands the buffer to the channel, and sending happens elsewhere. That is why the
      // iteration ends on sink.waitFor rather than on this loop.
      channel_enqueue_deb(ch, debp);
      sent += kElement;
    }
    sink.waitFor(kBytesPerIteration);
  }
  const double cpu = cpuSeconds() - cpu0;
  const double bytes = static_cast<double>(state.iterations()) * kBytesPerIteration;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
  // The channel is closed before the pool whose buffers passed through it is destroyed.
  channel_close(ch);
  deb_pool_destroy(pool);
  destroy_event(released);
  SSL_CTX_free(ctx);
}
BENCHMARK(BM_ChannelDataMode)->Unit(benchmark::kMillisecond)->UseRealTime();

// One engine session attempt against the peer; the completion code.
int sessionAttempt(const std::string& mode, const std::string& files, const std::string& dest,
                   uint16_t port, const std::string& sandbox) {
  // Returns -2 when no session could be created, -3 when the control channel did not reach
  // CTL_CHNL_CONNECTED, and otherwise perform_transfer's code. The caller treats only 0 as
  // success.
  VarTablePtr t(var_init());
  std::ifstream caFile(kCerts + "/ca.pem");
  // Reads the whole CA file into a string. If the file cannot be opened, the string is empty and
  // the setting is skipped.
  const std::string ca((std::istreambuf_iterator<char>(caFile)), {});
  const std::pair<const char*, std::string> settings[] = {
      {PROP_KEY_USER, "bench"},
      {PROP_KEY_PASSWORD, "bench password"},
      {PROP_KEY_CA_CERTIFICATE, ca},
      {PROP_KEY_URL_LIST, "mxtcp://127.0.0.1:" + std::to_string(port)},
      {PROP_KEY_MODE, mode},
      {PROP_KEY_FILES, files},
      {PROP_KEY_DESTINATION_DIR, dest},
      {PROP_KEY_SANDBOX, sandbox},
      {PROP_KEY_ENCRYPT, "strong"},
  };
  // Empty values are not set at all, so an upload, which passes an empty sandbox, leaves
  // PROP_KEY_SANDBOX unset.
  for (const auto& [k, v] : settings)
    if (!v.empty())
      var_set(t.get(), k, v.c_str());
  MIOB miob{};
  CTE_SESSION s = cte_session(t.get(), "bench", nullptr, &miob, nullptr);
  if (s == nullptr)
    return -2;
  int rc = connect_control_channel(s, generate_itc_parameters(t.get()));
  if (rc == CTL_CHNL_CONNECTED) {
    char server[2048];
    rc = perform_transfer(s, server, sizeof server);
  } else {
    rc = -3;
  }
  // Reached on both paths once a session exists, including a failed control-channel connect.
  session_terminate(s);
  return rc;
}

// The file moved per iteration: `multiple` times the byte count of the channel benchmarks.
void writeBenchFile(const std::filesystem::path& p, int64_t multiple) {
  // Repeats one kElement-sized block whose bytes follow i·131+7, truncated to char. With multiple
  // 8 that is 4096 blocks, or 262,160,384 bytes.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::vector<char> block(kElement);
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>(i * 131 + 7);
  for (int64_t done = 0; done < multiple * kBytesPerIteration; done += kElement)
    out.write(block.data(), kElement);
}

// For an upload the file sits in src and the peer writes into its bucket. For a download the file
// is placed in bucket/store for the peer to serve into `download`. The peer listens on port 0, and
// peer.port() supplies the chosen port.
void sessionBenchmark(benchmark::State& state, bool upload) {
  initialize_ssl();
  ferrybox::test::TempDir dir;
  const std::filesystem::path bucket = dir.path() / "bucket";
  std::filesystem::create_directories(bucket);
  const std::filesystem::path source =
      upload ? dir.path() / "src" / "bench.bin" : bucket / "store" / "bench.bin";
  writeBenchFile(source, state.range(0));
  ferrybox::test::PeerProcess peer(
      {"transfer", "--listen", "127.0.0.1:0", "--cert", kCerts + "/server.pem", "--key",
       kCerts + "/server.key", "--user", "bench", "--password", "bench password", "--log",
       (dir.path() / "peer.log").string(), "--after-logon", "session", "--bucket", bucket.string()},
      dir.path() / "peer.err");
  const std::filesystem::path dest = dir.path() / "download";
  for (auto _ : state) {
    const int rc =
        upload ? sessionAttempt("SEND", source.string(), "/store", peer.port(), "")
               : sessionAttempt("RECEIVE", "bench.bin", dest.string(), peer.port(), "store");
    // The first failed attempt ends the run, and its completion code goes into the error text.
    if (rc != 0) {
      state.SkipWithError(("the attempt ended with " + std::to_string(rc)).c_str());
      break;
    }
    // Deletion is kept out of the timed region. It removes what the attempt created (bucket/store
    // after an upload, the download directory after a download), so the next attempt starts from
    // the same state.
    state.PauseTiming();
    std::filesystem::remove_all(upload ? bucket / "store" : dest);
    state.ResumeTiming();
  }
  // Bytes = iterations × multiple × 32,770,048, matching the file writeBenchFile produced.
  state.SetBytesProcessed(state.iterations() * state.range(0) * kBytesPerIteration);
}

void BM_SessionUpload(benchmark::State& state) {
  sessionBenchmark(state, true);
}
// Arguments: 1 and 8 times the channel benchmarks' bytes, to tell the fixed cost of an attempt
// from its streaming rate.
BENCHMARK(BM_SessionUpload)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionDownload(benchmark::State& state) {
  sessionBenchmark(state, false);
}
BENCHMARK(BM_SessionDownload)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

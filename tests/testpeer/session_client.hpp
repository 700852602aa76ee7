/*
 * Gives the peer's own tests a scripted client for its session handler. There are helpers that
 * make and read file contents, a ClientManifest that builds and decodes manifest elements through
 * the engine's manifest codec, and the job line sets. A Client talks lines and length-framed
 * elements over TCP, with or without client TLS, and the TransferSessionPeer fixture starts the
 * peer. A test calls start(), then openControl on one Client to log on, launch the agent and send
 * the job, which yields the data port. It then calls openData on a second Client with that port;
 * only after that do element exchanges on the data channel apply. The peer writes one JSON object
 * per line to an event log, which events() and sentLines() read back after the run.
 */
#pragma once

// A scripted client of ferrybox-testpeer's session handler for the peer's own tests: the client's
// half of the manifest on the engine's codec, a channel client of plain OpenSSL that logs on and
// reads and writes lines and elements, the job descriptions, and a fixture that starts the peer
// process and opens control and data channels.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#include "TempDir.hpp"
#include "bucket.hpp"
#include "data_channel.hpp"
#include "data_elements.hpp"
#include "engine/cte_control_lines.hpp"
#include "engine/manifest_rtns.hpp"
#include "messages/vuz_msg.hpp"
#include "peer_process.hpp"
#include "send_pacer.hpp"
#include "session_faults.hpp"
#include "tls_server.hpp"
#include "transfer_server.hpp"
#include "transfer_session.hpp"
#include "util/base64.hpp"

namespace ferrybox::test {

using namespace ferrybox::testpeer;
namespace fs = std::filesystem;

// The test certificate directory, fixed at build time; ca.pem, server.pem and server.key are taken
// from it below.
inline const std::string kCerts = FERRYBOX_TEST_CERTS_DIR;
// The credentials the peer is started with and the client logs on with; the two must match for the
// log-on to end in userdata-ok.
inline const std::string kUser = "alice";
inline const std::string kPassword = "s3cret-Pa55";

// Deterministic content for an n-byte file: each byte mixes its index, the seed and the 512-byte
// block number (i >> 9), keeping the low 8 bits. For example, i = 2 with seed = 1 gives 2*131 + 7
// + 0 = 269, and 269 & 0xff = 13. Changing the seed by one shifts every byte by 7, modulo 256.
inline std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return s;
}

// Creates the parent directories first, so a nested path inside a fresh temporary directory can be
// written; the temporary stream flushes and closes at the end of the statement.
inline void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Reads the whole file as binary; a file that cannot be opened gives an empty string, because the
// iterator range is then empty.
inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the raw binary SHA-1 digest (len becomes 20), not a hex string, so compare it only with
// other results of this function.
inline std::string sha1(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// ---------------------------------------------------------------------------------------------
// The client's half of the manifest, on the engine's codec

struct Desc {
  int seq;
  std::string name;
  bool folder;
  int64_t size;
  // 0 lets describe() derive a directory or regular-file mode from `folder`; descriptors() fills
  // it from the decoded header.
  uint16_t mode = 0;
};

// Context for sinkRtn: the vector that collects finished elements, and the element type stamped on
// every buffer it hands out.
struct Sink {
  std::vector<Element>* out;
  uint8_t type;
};

// Buffer callback for the manifest deflaters. A returned buffer with a positive length becomes an
// element of the sink's type, with second field 0, and is deleted; a zero-length one is deleted
// without a trace. Then, only when the codec asks for REQ_NEW_BUFFER, a zeroed buffer of the
// sink's type is allocated with new; for any other request the result is nullptr.
inline data_element_buffer* sinkRtn(void* ctx, int request, data_element_buffer* filled) {
  auto* sink = static_cast<Sink*>(ctx);
  if (filled != nullptr) {
    const int n = de_get_length(&filled->deb_dataElement);
    if (n > 0)
      sink->out->push_back(
          Element{sink->type, 0,
                  std::string(reinterpret_cast<char*>(filled->deb_dataElement.de_data),
                              static_cast<std::size_t>(n))});
    delete filled;
  }
  if (request != REQ_NEW_BUFFER)
    return nullptr;
  auto* b = new data_element_buffer{};
  b->deb_dataElement.de_type = sink->type;
  return b;
}

// Wraps an element's payload for the inflaters by copying it into de_data and setting both the
// element length and the buffer length to its size. The payload must fit in de_data, since the
// copy always takes its full size.
inline std::unique_ptr<data_element_buffer> toBuffer(const Element& e) {
  auto b = std::make_unique<data_element_buffer>();
  std::memcpy(b->deb_dataElement.de_data, e.payload.data(), e.payload.size());
  de_set_length(&b->deb_dataElement, static_cast<int>(e.payload.size()));
  b->deb_length = static_cast<int>(e.payload.size());
  return b;
}

// One manifest context serves every call: describe and respond deflate through it, and responses
// and descriptors inflate through it. Codec state therefore carries over between calls on the same
// object.
class ClientManifest {
 public:
  ClientManifest() : ctx_(manifest_init(nullptr, 0, 1)) {}
  // The context's leftover deflate buffer is deleted and its pointer cleared before manifest_term
  // runs, so the teardown does not meet it.
  ~ClientManifest() {
    delete ctx_->mnfst_deflate_deb;
    ctx_->mnfst_deflate_deb = nullptr;
    manifest_term(ctx_);
  }

  // ACTIVATE_MANIFEST, the descriptors, the finish and MANIFEST_TERMINATOR.
  std::vector<Element> describe(const std::vector<Desc>& items) {
    // The output opens with an empty ACTIVATE_MANIFEST element, second field 0, ahead of whatever
    // the deflater emits.
    std::vector<Element> out{textElement(DE_ACTIVATE_MANIFEST, 0, "")};
    Sink sink{&out, DE_MANIFEST_INFO};
    for (const Desc& d : items) {
      vuz_stat st{};
      // With no explicit mode, folders get 040755 (the directory type bits plus rwxr-xr-x) and
      // files get 0100644 (the regular-file type bits plus rw-r--r--).
      st.dst_mode = d.mode != 0 ? d.mode : static_cast<uint16_t>(d.folder ? 040755 : 0100644);
      st.dst_size = static_cast<double>(d.size);
      // A fixed modification time, so the same item list always produces the same descriptors.
      st.dst_mtime = 1700000000;
      // Each descriptor is allocated, deflated into the sink (zero or more MANIFEST_INFO elements,
      // as buffers fill) and freed straight away.
      file_trans_block* ftb = manifest_ftb_allocate(d.name.c_str(), d.seq, &st);
      EXPECT_EQ(manifest_deflate_file_descriptor(ctx_, ftb, &sinkRtn, &sink), 0);
      manifest_ftb_free(ftb);
    }
    // The call with a null descriptor is the finish; any output the codec still holds reaches
    // sinkRtn here, before the terminator is appended.
    EXPECT_EQ(manifest_deflate_file_descriptor(ctx_, nullptr, &sinkRtn, &sink), 0);
    out.push_back(textElement(DE_MANIFEST_TERMINATOR, 0, ""));
    return out;
  }

  // Responses (v1 unless an end block is given), finish, MANIFEST_TERMINATOR.
  std::vector<Element> respond(const std::vector<file_response_v2>& responses) {
    std::vector<Element> out;
    Sink sink{&out, DE_MANIFEST_RESP};
    for (const file_response_v2& r : responses) {
      uint8_t rec[FRESP_V2_LENGTH];
      // Each response is first encoded into a fixed FRESP_V2_LENGTH record; only the n bytes the
      // encoder reports are deflated as a MANIFEST_RESPONSES record.
      const int n = manifest_encode_file_response(&r, rec, sizeof rec);
      EXPECT_GT(n, 0);
      EXPECT_EQ(manifest_deflate_record(ctx_, rec, n, MANIFEST_RESPONSES, &sinkRtn, &sink), 0);
    }
    // A null record of length 0 is the finish for the responses stream, mirroring the null
    // descriptor in describe.
    EXPECT_EQ(manifest_deflate_record(ctx_, nullptr, 0, MANIFEST_RESPONSES, &sinkRtn, &sink), 0);
    out.push_back(textElement(DE_MANIFEST_TERMINATOR, 0, ""));
    return out;
  }

  // Decodes a MANIFEST_RESP element (or the end of the stream for a terminator).
  std::vector<file_response_v2> responses(const Element& e) {
    std::vector<file_response_v2> out;
    // The callback copies each decoded response into `out` by value and returns 0.
    auto rtn = [](void* c, const file_response_v2* r) {
      static_cast<std::vector<file_response_v2>*>(c)->push_back(*r);
      return 0;
    };
    // A buffer is built for every element, but a terminator passes nullptr to the inflater
    // instead, which is the end-of-stream call.
    const auto b = toBuffer(e);
    EXPECT_EQ(manifest_inflate_file_responses(
                  ctx_, e.type == DE_MANIFEST_TERMINATOR ? nullptr : b.get(), rtn, &out),
              0);
    return out;
  }

  std::vector<Desc> descriptors(const Element& e) {
    std::vector<Desc> out;
    // Each decoded block becomes a Desc (folder from S_ISDIR on its mode, size and mode from the
    // header) and is freed inside the callback, so nothing the inflater hands over outlives the
    // call.
    auto rtn = [](void* c, file_trans_block* item) {
      static_cast<std::vector<Desc>*>(c)->push_back(
          Desc{item->ftb_seq, item->ftb_header.file_name, S_ISDIR(item->ftb_header.file_mode),
               static_cast<int64_t>(item->ftb_header.file_size), item->ftb_header.file_mode});
      manifest_ftb_free(item);
      return 0;
    };
    const auto b = toBuffer(e);
    EXPECT_EQ(manifest_inflate_file_descriptors(
                  ctx_, e.type == DE_MANIFEST_TERMINATOR ? nullptr : b.get(), rtn, &out),
              0);
    return out;
  }

 private:
  // Created in the constructor and never replaced; every method and the destructor use it without
  // a null check.
  manifest_context* ctx_;
};

// Builds a version-1 response for sequence `seq` with disposition `disp` and checkpoint offset
// `offset`; all other fields stay zero from value-initialisation.
inline file_response_v2 response(int seq, int disp, int64_t offset = 0) {
  file_response_v2 r{};
  r.fresp_sequence = seq;
  r.fresp_disp = static_cast<uint8_t>(disp);
  r.fresp_version = 1;
  r.fresp_chkpt_offset = offset;
  return r;
}

// A DE_DATA element with second field 1 whose payload is the raw bytes.
inline Element data(const std::string& bytes) {
  return Element{DE_DATA, 1, bytes};
}

// Summaries for compact EXPECT comparisons: the type's text name, a colon, then the payload size
// for DATA elements (five bytes give ":5") or the element text for all other types.
inline std::vector<std::string> texts(const std::vector<Element>& es) {
  std::vector<std::string> out;
  for (const Element& e : es)
    out.push_back(std::string(deb_type_to_text(e.type)) + ":" +
                  (e.type == DE_DATA ? std::to_string(e.payload.size()) : elementText(e)));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Control conversation

inline const char* const kVuzLines[] = {
    "VUZ_LOGBASE=ferrybox_1_2",        "VUZ_AGENT_PROTOCOL=24",       "VUZ_MASTER_HOST=client",
    "VUZ_MASTER_USER=\"bob\"",         "VUZ_MASTER_SYSTEM_TYPE=unix", "VUZ_USE_DATACHANNEL=yes",
    "VUZ_STREAM_TERM_MSG_SUPPORT=yes", "VUZ_STATISTICS_PERIOD=1",     "VUZ_HEARTBEATS=REQUESTED"};

// Lines of a push job into `target`, closed by End_Of_Transaction; the target appears both as
// tgt_directory and as the target_directory variable.
inline std::vector<std::string> uploadJob(const std::string& target) {
  return {"file_transfer_type push",
          "package_name itc_transfer",
          "check_type timesize>t",
          "src_node_list client",
          "src_user \"bob\"",
          "varvalue _src_names_cmd \"not applicable\"",
          "src_directory \"not applicable\"",
          "tgt_node_list localhost",
          "tgt_user \"alice\"",
          "tgt_directory \"" + target + "\"",
          "varvalue additionalheaderinf \"client_type=jte jte_user=alice jobname=CTE_Upload "
          "pkgflow=push\" global",
          "varvalue target_directory \"" + target + "\"",
          "retries 2",
          "varvalue session_id \"\"",
          "End_Of_Transaction"};
}

// Lines of a pull job whose file list goes into both the files and sdk_files variables. `files` is
// placed inside quotes as it is, so it must not contain a double quote.
inline std::vector<std::string> downloadJob(const std::string& files) {
  return {"file_transfer_type pull",
          "package_name itc_transfer",
          "check_type timesize>t",
          "src_node_list localhost",
          "src_user \"alice\"",
          "varvalue files \"" + files + "\"",
          "varvalue sdk_files \"" + files + "\"",
          "src_directory /",
          "tgt_node_list client",
          "tgt_user \"bob\"",
          "tgt_directory \"not applicable\"",
          "varvalue additionalheaderinf \"client_type=jte jte_user=alice jobname=CTE_Download "
          "pkgflow=pull\" global",
          "varvalue source_directory \"\"",
          "retries 2",
          "varvalue session_id \"\"",
          "End_Of_Transaction"};
}

// `role` becomes the dash option (for example "target" gives "-target") and `enc` the encryption
// word; the line keeps its trailing space.
inline std::string executeLine(const char* role, const char* enc) {
  return std::string("execute vuz_file_agnt -") + role + " -sslauth serveronly -encryption " + enc +
         " -slave -streams 2 -cleanlogs ";
}

// One TCP connection to the peer, with optional client TLS on top. tls_ decides whether each send
// and read goes through ssl_ or through the raw socket, so clearing it switches to clear text on
// the same socket without freeing the TLS objects.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect failed");
    // A 10-second receive time-out turns a silent peer into a failed read, so readLine returns
    // with <eof> instead of hanging the test.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Over a stream socket already connected (a bridged UDP connection); the client owns it.
  struct Adopt {};
  // Takes over an already connected stream socket; the destructor closes it like one the client
  // opened itself. A negative descriptor throws.
  Client(int connectedFd, Adopt) : fd_(connectedFd) {
    if (fd_ < 0)
      throw std::runtime_error("no connected socket");
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The TLS objects are freed without an SSL_shutdown, so no close_notify goes out before the
  // socket is closed.
  ~Client() {
    freeTls();
    ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ASSERT inside a void helper only returns from send on a short write; the calling test goes on
  // unless it checks for a fatal failure.
  void send(const std::string& bytes) {
    if (tls_)
      ASSERT_EQ(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())),
                static_cast<int>(bytes.size()));
    else
      ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));
  }
  void line(const std::string& text) { send(text + "\n"); }
  // Reads one byte at a time, so nothing past the line feed is consumed; the next line, element or
  // clear-text handshake stays unread. The line feed is dropped. On end of stream, error or
  // time-out, "<eof>" alone means nothing came, and otherwise it is appended to the partial text.
  std::string readLine() {
    std::string l;
    for (;;) {
      char c = 0;
      const int n = tls_ ? SSL_read(ssl_, &c, 1) : static_cast<int>(::recv(fd_, &c, 1, 0));
      if (n <= 0)
        return l.empty() ? "<eof>" : l + "<eof>";
      if (c == '\n')
        return l;
      l += c;
    }
  }
  // Loops in chunks of at most 16 KiB until n bytes have arrived. It stops early on end of stream,
  // error or time-out, so callers compare the size.
  std::string readBytes(std::size_t n) {
    std::string out;
    char buf[16384];
    while (out.size() < n) {
      const int want = static_cast<int>(std::min(sizeof buf, n - out.size()));
      const int got =
          tls_ ? SSL_read(ssl_, buf, want) : static_cast<int>(::recv(fd_, buf, want, 0));
      if (got <= 0)
        break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  void sendElement(const Element& e) { send(encodeElement(e)); }
  // Element framing is a 4-byte header: byte 0 is the type, byte 1 the second field, and bytes 2
  // and 3 a big-endian payload length. For example, 0x01 0x2C means 256 + 44 = 300 bytes. A short
  // header yields type 0 with payload "<eof>"; a short body is returned as far as it came.
  Element readElement() {
    const std::string h = readBytes(4);
    if (h.size() != 4)
      return Element{0, 0, "<eof>"};
    const std::size_t n = (static_cast<uint8_t>(h[2]) << 8) | static_cast<uint8_t>(h[3]);
    return Element{static_cast<uint8_t>(h[0]), static_cast<uint8_t>(h[1]), readBytes(n)};
  }

  // Each call starts over with fresh objects: at most TLS 1.2, the strong cipher list for High and
  // the null list for any other level, and the peer verified against the test CA and the name
  // localhost. tls_ becomes true only when SSL_connect returns 1.
  bool handshake(ChannelEncryption enc) {
    freeTls();
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx_,
                            enc == ChannelEncryption::High ? kStrongCipherList : kNullCipherList);
    SSL_CTX_load_verify_locations(ctx_, (kCerts + "/ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "localhost");
    tls_ = SSL_connect(ssl_) == 1;
    return tls_;
  }

  // Connect line, TLS, log-on; ends after "userdata-ok".
  void logOn(ChannelEncryption enc, bool withBlock) {
    line("connect localhost itc " + std::string(encryptionWord(enc)));
    ASSERT_EQ(readLine(), "initiateSSLhandshake");
    ASSERT_TRUE(handshake(enc));
    X509* cert = SSL_get1_peer_certificate(ssl_);
    ASSERT_NE(cert, nullptr);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr);
    std::size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(kPassword.data());
    EVP_PKEY_encrypt_init(pctx);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    // The first encrypt call, with a null output, only sets len to the needed buffer size. The
    // second writes the ciphertext and sets len to its real length, hence the resize.
    EVP_PKEY_encrypt(pctx, nullptr, &len, in, kPassword.size());
    std::string cipher(len, '\0');
    EVP_PKEY_encrypt(pctx, reinterpret_cast<unsigned char*>(cipher.data()), &len, in,
                     kPassword.size());
    cipher.resize(len);
    EVP_PKEY_CTX_free(pctx);
    X509_free(cert);
    // With encryption Off, TLS serves only to fetch the certificate. From the user line on, lines
    // go in clear on the same socket, while the TLS objects stay allocated until freeTls.
    if (enc == ChannelEncryption::Off)
      tls_ = false;
    line("user \"" + kUser + "\" version=24");
    EXPECT_EQ(readLine(), "user=" + kUser);
    EXPECT_EQ(readLine(), "version=24");
    EXPECT_EQ(readLine(), "domain=testpeer");
    // Only the control channel sends this parameter line before userdata; openData passes false.
    if (withBlock)
      line("itc_param com.halvoric.interactivetransfer.engine.mode=SEND\\n");
    line("userdata " + b64_encode(cipher, B64_STANDARD, true));
    ASSERT_EQ(readLine(), "userdata-ok");
  }

  // The agent launch: TLS ends with close_notify, "reinitializeSSL" in clear, a new handshake.
  void launch(ChannelEncryption enc) {
    // With Off there was no TLS session to restart, so nothing is read for the launch.
    if (enc == ChannelEncryption::Off)
      return;
    ASSERT_EQ(readLine(), "launching execution interface");
    ASSERT_EQ(readLine(), "<eof>");  // close_notify
    // tls_ is cleared after the close_notify, because reinitializeSSL arrives on the raw socket
    // before the new handshake.
    tls_ = false;
    ASSERT_EQ(readLine(), "reinitializeSSL");
    ASSERT_TRUE(handshake(enc));
  }

 private:
  // Leaves the three TLS members in their initial state, so handshake can call it before building
  // new objects and the destructor can call it after.
  void freeTls() {
    if (ssl_ != nullptr)
      SSL_free(ssl_);
    if (ctx_ != nullptr)
      SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    tls_ = false;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // True routes I/O through ssl_; launch and logOn clear it while ssl_ is still set.
  bool tls_ = false;
};

// Each test gets a fresh temporary directory holding the bucket, the event log and the peer's
// stderr capture.
class TransferSessionPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(bucket_);
  }

  // Starts the peer on an ephemeral loopback port with the test certificate, the credentials,
  // log_, bucket_ and the session handler after log-on; `extra` arguments go last.
  std::unique_ptr<PeerProcess> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"transfer",
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--cert",
                                     kCerts + "/server.pem",
                                     "--key",
                                     kCerts + "/server.key",
                                     "--user",
                                     kUser,
                                     "--password",
                                     kPassword,
                                     "--log",
                                     log_.string(),
                                     "--bucket",
                                     bucket_.string(),
                                     "--after-logon",
                                     "session"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<PeerProcess>(args, dir_.path() / "stderr.log");
  }

  // Control channel up to "#agent_started"; returns the announced data port.
  // `bandwidth` (bytes per second, 0: none) goes out in the initial "setbwlimits" line.
  int openControl(Client& c, ChannelEncryption enc, const char* role,
                  const std::vector<std::string>& job, int64_t bandwidth = 0) {
    // The control channel logs on with the parameter block, sends the agent settings and the
    // execute line, then restarts TLS in launch before the peer asks for the package.
    c.logOn(enc, true);
    for (const char* l : kVuzLines)
      c.line(l);
    c.line(executeLine(role, std::string(encryptionWord(enc)).c_str()));
    c.launch(enc);
    EXPECT_EQ(c.readLine(), "#get_package");
    for (const std::string& l : job)
      c.line(l);
    // The bandwidth line carries counter 0 and is followed by an empty line; only then does the
    // peer answer with the hostname, the data port and #agent_started.
    c.line("command: 0setbwlimits " + std::to_string(bandwidth) + "::");
    c.line("");
    EXPECT_EQ(c.readLine(), "hostname: localhost");
    const std::string portLine = c.readLine();
    EXPECT_EQ(portLine.rfind("data_channel_port: ", 0), 0u) << portLine;
    EXPECT_EQ(c.readLine(), "#agent_started");
    // The port is the text after the 19-character prefix "data_channel_port: ". An unparsable
    // value gives 0, which a later openData would then send.
    return static_cast<int>(parseCount(portLine.substr(19)).value_or(0));
  }

  // A data channel logs on without the parameter block and names the port from openControl; after
  // #data_channel_started it carries elements.
  void openData(Client& d, ChannelEncryption enc, int port) {
    d.logOn(enc, false);
    d.line("agent_portconnect " + std::to_string(port));
    d.launch(enc);
    ASSERT_EQ(d.readLine(), "#data_channel_started");
  }

  // Every event of the peer's log with this "event" member, in order.
  std::vector<Json::Value> events(const std::string& name) const {
    std::vector<Json::Value> out;
    std::ifstream in(log_);
    std::string l;
    while (std::getline(in, l)) {
      Json::Value v;
      std::istringstream s(l);
      std::string errs;
      if (Json::parseFromStream(Json::CharReaderBuilder(), s, &v, &errs) &&
          v["event"].asString() == name)
        out.push_back(v);
    }
    return out;
  }

  // The same scan, keeping the text member of each "sent" event in log order.
  std::vector<std::string> sentLines() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    std::string l;
    while (std::getline(in, l)) {
      Json::Value v;
      std::istringstream s(l);
      std::string errs;
      if (Json::parseFromStream(Json::CharReaderBuilder(), s, &v, &errs) &&
          v["event"].asString() == "sent")
        out.push_back(v["text"].asString());
    }
    return out;
  }

  // Declared first, because members are initialised in declaration order and the two paths below
  // are built from it.
  TempDir dir_;
  fs::path bucket_ = dir_.path() / "bucket";
  fs::path log_ = dir_.path() / "events.jsonl";
};

}  // namespace ferrybox::test

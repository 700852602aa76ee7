// ferrybox-testpeer: the stand-in peers the tests and the demo run against.
// Usage: ferrybox-testpeer <mode> [options]; see testpeer/README.md.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_service.hpp"
#include "http_server.hpp"
#include "proxy_stub.hpp"
#include "transfer_server.hpp"

namespace {

using namespace ferrybox::testpeer;

// Printed on stderr after most option errors, and on stdout for --help or -h.
constexpr const char* kUsage =
    "usage: ferrybox-testpeer <mode> [options]\n"
    "modes:\n"
    "  cloud   cloud-service fake: API key validation and statistics\n"
    "  proxy   HTTP proxy stand-in (absolute-form forwarding, CONNECT relay)\n"
    "  transfer  transfer server: channel connect and log-on conversation, then a session\n"
    "cloud options:\n"
    "  --listen ADDR:PORT     numeric IPv4 address and port (port 0 picks one); default "
    "127.0.0.1:0\n"
    "  --tls CERT KEY         serve HTTPS with this PEM certificate chain and key\n"
    "  --keys FILE            JSON keys file (required)\n"
    "  --stats-log FILE       append one JSON line per statistics request (mode 0600)\n"
    "  --stats-path PATH      path that receives statistics POSTs; default /stats\n"
    "  --stats-status N       status answered to statistics POSTs; default 200\n"
    "  --stats-fault F        statistics POSTs are answered hang, cut or close (as a key's fault)\n"
    "  --stats-members A,B,.. statistics bodies must be one line holding a JSON object with\n"
    "                         exactly these members in this order (else 400 stats.members)\n"
    "proxy options (mode proxy: forwards to loopback origins only):\n"
    "  --listen ADDR:PORT     numeric IPv4 address and port; default 127.0.0.1:0\n"
    "  --log FILE             one JSON line per request (required, mode 0600)\n"
    "  --refuse-connect       answer every CONNECT with 403\n"
    "  --require-auth U:P     demand Basic Proxy-Authorization with these credentials (407)\n"
    "transfer options:\n"
    "  --listen ADDR:PORT     numeric IPv4 address and port; default 127.0.0.1:49221\n"
    "  --cert CHAIN.pem       server certificate chain (required)\n"
    "  --key KEY.pem          its RSA private key (required)\n"
    "  --user NAME            the user allowed to log on (required)\n"
    "  --password PW          that user's password (required)\n"
    "  --log FILE             JSON event log, one object a line (required, mode 0600)\n"
    "  --bucket DIR           folder for stored objects (must exist)\n"
    "  --after-logon MODE     echo (default), sink, launch or session (the whole transfer;\n"
    "                         needs --bucket)\n"
    "  --itc-reply K=V        send K=V back in an itc_param line before userdata-ok\n"
    "                         (repeatable)\n"
    "  --fault STAGE:KIND[=TEXT]  scripted fault (repeatable, one per stage); STAGE is\n"
    "                         connect, handshake, logon or auth; KIND is silence, drop, rst,\n"
    "                         line=TEXT, vuz_pc=TEXT, reject (auth), itc_fault=TEXT (auth);\n"
    "                         session faults: session:drop-after-manifest,\n"
    "                         session:no-heartbeat, session:slave-done-on-upload,\n"
    "                         session:complete=CODE, session:no-complete,\n"
    "                         session:delay=MS, session:raw=ID@AT (AT as for --broker),\n"
    "                         data:pace=MS,\n"
    "                         data:abort-file=SEQ, data:resume=OFFSET,\n"
    "                         data:drop-after=BYTES, data:skip=NAME,\n"
    "                         data:skip-error=NAME, data:extra-name=NAME (names\n"
    "                         percent-decoded; skip and extra names repeatable)\n"
    "  --version-reply N      protocol version answered at log-on; default 24\n"
    "  --refuse udp|tcp       no UDP socket, or no TCP listener (by default both serve on\n"
    "                         the same port number: TCP channels and UDP transport sessions;\n"
    "                         both may be refused only with --http-listen)\n"
    "  --http-listen ADDR:PORT  also serve the HTTP tunnel endpoint there (port 0 picks one;\n"
    "                         printed as a second line \"http listening on ADDR:PORT\")\n"
    "  --http-fault KIND[@WHEN]  tunnel fault, each played once (repeatable); KIND is 404,\n"
    "                         bad-length, no-length, zero-length, oversized, past-content,\n"
    "                         second-open, long-id (connect only), silence, slow=MS, close;\n"
    "                         WHEN is connect (default), data=N or request=N\n"
    "  --broker AT:FILE       send the broker command in FILE as \"command: BROKERCMD ...\"\n"
    "                         at AT: after-job, after-stats, after-manifest or\n"
    "                         after-files=N (repeatable; needs --after-logon session)\n"
    "  --probe-host NAME      answer load-balancer probes on this port with NAME\n"
    "  --probe-cert CHAIN.pem --probe-key KEY.pem\n"
    "                         certificate served to \"serverconnect\" probes\n"
    "  --fault probe:KIND     probe fault: no-handshake, garbage-line, tls-silence,\n"
    "                         no-answer, garbage, split[=MS], long-name[=N],\n"
    "                         invalid-name, rst\n";

bool parseListen(std::string_view text, std::string& host, uint16_t& port) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    return false;
  host = std::string(text.substr(0, colon));
  std::string_view p = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value > 65535)
    return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// "a,b,c" into distinct, non-empty names.
bool parseMemberList(std::string_view text, std::vector<std::string>& names) {
  names.clear();
  // insert(...).second is false for a name already seen, which is how duplicates are rejected.
  std::set<std::string> seen;
  std::size_t start = 0;
  while (true) {
    // npos as the length takes the rest of the text. For "a,b," the third name is empty, so the
    // whole list fails, and so do "a,,b" and an empty text.
    std::size_t comma = text.find(',', start);
    std::string name(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (name.empty() || !seen.insert(name).second)
      return false;
    names.push_back(name);
    if (comma == std::string_view::npos)
      return true;
    start = comma + 1;
  }
}

// Blocks SIGINT/SIGTERM in every thread and waits for one of them.
void waitForStopSignal(const sigset_t& set) {
  int sig = 0;
  // Works only because main blocked these signals before any thread started, so none of them goes
  // to another thread's default handler.
  sigwait(&set, &sig);
  logLine(std::string("stopping on signal ") + std::to_string(sig));
}

// Parses the cloud options, loads the keys through the service before any socket is opened, serves
// until SIGINT or SIGTERM, then stops the server. Exits with 2 for bad usage, 1 when loading or
// starting fails, and 0 after a stop.
int runCloud(const std::vector<std::string>& args, const sigset_t& signals) {
  HttpServerOptions server;
  CloudOptions cloud;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // True when n values follow option i. For example, with 4 arguments and "--keys" last at i =
    // 3, need(1) sees 3 + 1 >= 4 and fails.
    auto need = [&](std::size_t n) {
      if (i + n >= args.size()) {
        std::cerr << "ferrybox-testpeer: " << a << " needs " << n << " value(s)\n" << kUsage;
        return false;
      }
      return true;
    };
    if (a == "--listen") {
      if (!need(1))
        return 2;
      // ++i consumes the value, so the loop's own ++i moves on to the next option.
      if (!parseListen(args[++i], server.host, server.port)) {
        std::cerr << "ferrybox-testpeer: --listen wants ADDR:PORT\n";
        return 2;
      }
    } else if (a == "--tls") {
      if (!need(2))
        return 2;
      server.certFile = args[++i];
      server.keyFile = args[++i];
    } else if (a == "--keys") {
      if (!need(1))
        return 2;
      cloud.keysFile = args[++i];
    } else if (a == "--stats-log") {
      if (!need(1))
        return 2;
      cloud.statsLog = args[++i];
    } else if (a == "--stats-path") {
      if (!need(1))
        return 2;
      cloud.statsPath = args[++i];
      // The path is compared with request targets, so a value without the leading slash could
      // never match.
      if (cloud.statsPath.empty() || cloud.statsPath.front() != '/') {
        std::cerr << "ferrybox-testpeer: --stats-path must start with '/'\n";
        return 2;
      }
    } else if (a == "--stats-status") {
      if (!need(1))
        return 2;
      const std::string& v = args[++i];
      int s = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
      // The value must be all digits (no trailing text) and lie in the HTTP status range, so
      // "200x", "99" and "600" are all refused.
      if (ec != std::errc() || end != v.data() + v.size() || s < 100 || s > 599) {
        std::cerr << "ferrybox-testpeer: --stats-status wants an HTTP status\n";
        return 2;
      }
      cloud.statsStatus = s;
    } else if (a == "--stats-fault") {
      if (!need(1))
        return 2;
      const std::string& v = args[++i];
      if (v == "hang") {
        cloud.statsFault = Delivery::Hang;
      } else if (v == "cut") {
        cloud.statsFault = Delivery::CutBody;
      } else if (v == "close") {
        cloud.statsFault = Delivery::CloseEarly;
      } else {
        std::cerr << "ferrybox-testpeer: --stats-fault wants hang, cut or close\n";
        return 2;
      }
    } else if (a == "--stats-members") {
      if (!need(1))
        return 2;
      if (!parseMemberList(args[++i], cloud.statsMembers)) {
        std::cerr << "ferrybox-testpeer: --stats-members wants NAME,NAME,... (distinct, "
                     "non-empty names)\n";
        return 2;
      }
    } else {
      std::cerr << "ferrybox-testpeer: unknown option " << a << "\n" << kUsage;
      return 2;
    }
  }
  if (cloud.keysFile.empty()) {
    std::cerr << "ferrybox-testpeer: cloud needs --keys FILE\n" << kUsage;
    return 2;
  }
  CloudService service;
  // A keys file that fails to load ends the run before anything listens, so a caller never sees a
  // listening line for a broken service.
  if (std::string e = service.load(cloud); !e.empty()) {
    std::cerr << "ferrybox-testpeer: " << e << "\n";
    return 1;
  }
  server.redact = [](std::string_view t) { return redactTarget(t); };
  // The handler holds service by reference. http is declared after service, so it is stopped and
  // destroyed first.
  HttpServer http(server, [&service](const HttpRequest& r) { return service.handle(r); });
  if (std::string e = http.start(); !e.empty()) {
    std::cerr << "ferrybox-testpeer: " << e << "\n";
    return 1;
  }
  // Set only after start(), because with port 0 the real port is known only once the socket is
  // bound.
  service.setSelfUrl(std::string(http.tls() ? "https://" : "http://") + server.host + ":" +
                     std::to_string(http.port()));
  // Callers read this line to learn the port. The flush matters because stdout to a pipe is
  // block-buffered.
  std::printf("listening on %s:%u\n", server.host.c_str(), static_cast<unsigned>(http.port()));
  std::fflush(stdout);
  logLine("cloud service on " + server.host + ":" + std::to_string(http.port()) +
          (http.tls() ? " (https)" : " (http)"));
  waitForStopSignal(signals);
  http.stop();
  return 0;
}

// Unlike runCloud, a value option given without its value is not reported as missing; it falls
// through to "bad proxy option".
int runProxy(const std::vector<std::string>& args, const sigset_t& signals) {
  ProxyOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasValue = i + 1 < args.size();
    if (a == "--listen" && hasValue) {
      if (!parseListen(args[++i], options.host, options.port)) {
        std::cerr << "ferrybox-testpeer: --listen wants ADDR:PORT\n";
        return 2;
      }
    } else if (a == "--log" && hasValue) {
      options.logFile = args[++i];
    } else if (a == "--require-auth" && hasValue) {
      options.requireAuth = args[++i];
      // Only checks that a colon is present, so "user:" with an empty password is accepted.
      if (options.requireAuth.find(':') == std::string::npos) {
        std::cerr << "ferrybox-testpeer: --require-auth wants USER:PASS\n";
        return 2;
      }
    } else if (a == "--refuse-connect") {
      options.refuseConnect = true;
    } else {
      std::cerr << "ferrybox-testpeer: bad proxy option " << a << "\n" << kUsage;
      return 2;
    }
  }
  if (options.logFile.empty()) {
    std::cerr << "ferrybox-testpeer: proxy needs --log FILE\n" << kUsage;
    return 2;
  }
  ProxyStub proxy(options);
  if (std::string e = proxy.start(); !e.empty()) {
    std::cerr << "ferrybox-testpeer: " << e << "\n";
    return 1;
  }
  std::printf("listening on %s:%u\n", options.host.c_str(), static_cast<unsigned>(proxy.port()));
  std::fflush(stdout);
  logLine("proxy on " + options.host + ":" + std::to_string(proxy.port()));
  waitForStopSignal(signals);
  proxy.stop();
  return 0;
}

int runTransfer(const std::vector<std::string>& args, const sigset_t& signals) {
  TransferServerOptions options;
  // Option errors come back as text and exit with 2. Start failures exit with 1, as in the other
  // modes.
  if (std::string e = parseTransferArgs(args, options); !e.empty()) {
    std::cerr << "ferrybox-testpeer: " << e << "\n" << kUsage;
    return 2;
  }
  TransferServer server(options);
  if (std::string e = server.start(); !e.empty()) {
    std::cerr << "ferrybox-testpeer: " << e << "\n";
    return 1;
  }
  // One write for both lines: a reader that takes only the first still finds it whole.
  std::string ready = "listening on " +
                      (options.refuseTcp && options.refuseUdp ? options.http.host : options.host) +
                      ":" + std::to_string(server.port()) + "\n";
  if (options.httpListen)
    ready +=
        "http listening on " + options.http.host + ":" + std::to_string(server.httpPort()) + "\n";
  std::fputs(ready.c_str(), stdout);
  std::fflush(stdout);
  logLine("transfer server on " + options.host + ":" + std::to_string(server.port()));
  if (options.httpListen)
    logLine("HTTP tunnel on " + options.http.host + ":" + std::to_string(server.httpPort()));
  waitForStopSignal(signals);
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Block the stop signals before any thread exists; the main thread waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Ignored so that a write to a socket the client has closed returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  std::string mode = argv[1];
  // Everything after the mode goes to the mode's parser. An empty list is allowed and leaves the
  // defaults.
  std::vector<std::string> args(argv + 2, argv + argc);
  if (mode == "--help" || mode == "-h") {
    std::cout << kUsage;
    return 0;
  }
  if (mode == "cloud")
    return runCloud(args, signals);
  if (mode == "proxy")
    return runProxy(args, signals);
  if (mode == "transfer")
    return runTransfer(args, signals);
  // Exit code 2 marks usage errors here as in every mode.
  std::cerr << "ferrybox-testpeer: unknown mode " << mode << "\n" << kUsage;
  return 2;
}

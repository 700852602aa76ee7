/*
 * Checks how a transfer object keeps its settings. Most setters write text into a keyed property
 * list that getConfigProperty reads back, and the typed getters parse that text again; bandwidth
 * is stored in bytes per second and shown in bits. Upload and Download answer an empty string for
 * unknown or empty keys, while UploadImpl and DownloadImpl throw for the same reads. Some values
 * bypass the property list: the HTTP proxy and a running throttle go into the variable table, and
 * the subfolder, target name and callbacks live in members of their own. Every test depends on the
 * fixture first initialising the library and registering a fixed host provider.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "library/DownloadImpl.hpp"
#include "library/Transfer.hpp"
#include "library/TransferConstants.hpp"
#include "library/TransferLibraryImpl.hpp"
#include "library/TransferStateEvent.hpp"
#include "library/UploadImpl.hpp"
#include "library/ValidationException.hpp"
#include "library_test_doubles.hpp"
#include "service/BuiltInCertificate.hpp"
#include "service/NetworkInfoProvider.hpp"

namespace Halvoric::Qrv {
namespace {

using test::FixedProvider;
using test::key;

// Transfer objects need an initialised front; a fixed provider keeps host-name questions off
// the system. (The front stays initialised between tests; its own tests reset it.)
class TransferProperties : public ::testing::Test {
 protected:
  // Runs before each test, so every transfer made in a test asks the fixed provider, not the
  // system, for its host details.
  void SetUp() override {
    TransferLibraryImpl::initialize("property-test-key");
    TransferLibraryImpl::registerNetworkInfoProvider(&provider());
  }
  // A function-local static, so the pointer handed to the library stays valid for the whole
  // process, long after this test object is gone.
  static FixedProvider& provider() {
    static FixedProvider fixed("props-host.example", "198.51.100.4");
    return fixed;
  }
};

// An upload whose inner state the tests may look at and set.
class InspectableUpload : public UploadImpl {
 public:
  using TransferImpl::_filterControl;
  using TransferImpl::_logBase;
  using TransferImpl::_logBasePrefix;
  using TransferImpl::_logBaseSuffix;
  using TransferImpl::_manifestControl;
  using TransferImpl::_subfolder;
  using TransferImpl::_targetFileName;
  using TransferImpl::_transferEventSignal;
  using TransferImpl::_varTable;
  // Stores straight into the atomic state, with none of the checks of a real state change, so a
  // test can put an idle object into STARTED or CONNECTING.
  void setStateForTest(TransferState state) { _currentState.store(state); }
  // Puts the state back to IDLE before the base destructor runs, so a state forced by
  // setStateForTest never reaches the base's teardown.
  ~InspectableUpload() override { _currentState.store(TransferState::IDLE); }
};

TEST_F(TransferProperties, DefaultsOfANewTransfer) {
  Upload upload;
  // Expected texts of a fresh transfer's property list; the CA entry and the credentials are
  // compared with their constants and are not spelled out.
  const std::map<std::string, std::string> defaults = {
      {"udp.aggressiveness", "2"},
      {"follow_symlinks", "true"},
      {"allow_udp", "yes"},
      {"allow_http", "yes"},
      {"certificatevalidate", "yes"},
      {"encrypt", "STRONG"},
      {"streams", "2"},
      {"logging", "fine"},
      {"probelb", "no"},
      {"ca_certificate", COMODO_CERTIFICATE},
      {"user", DEFAULT_USERNAME},
      {"password", DEFAULT_PASSWORD},
      {"destination_dir", "%vuz_default_directory%"},
  };
  // The key name is streamed on failure so the output names the entry that differed.
  for (const auto& [name, value] : defaults)
    EXPECT_EQ(upload.getConfigProperty(key(name)), value) << name;
  // Only the lengths are checked, so the default credential values never appear in the test.
  EXPECT_EQ(std::string(DEFAULT_USERNAME).size(), 1u);
  EXPECT_EQ(std::string(DEFAULT_PASSWORD).size(), 1u);

  const std::string id = upload.getTransferId();
  // A version-4 random UUID: the 13th hex digit is 4, and the 17th is one of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  // The id is also stored as a property, so the property list and getTransferId agree.
  EXPECT_EQ(upload.getConfigProperty(key("transfer_id")), id);

  // Four is what getRetries answers when the restarts property holds no number, as a later test
  // shows with "many".
  EXPECT_EQ(upload.getRetries(), 4);
  EXPECT_EQ(upload.getBandwidthThrottle(), 0u);
  EXPECT_EQ(upload.getBandwidthCeiling(), 0u);
  EXPECT_EQ(upload.getBandwidthFloor(), 0u);
  EXPECT_FALSE(upload.getProbeLB());
  EXPECT_FALSE(upload.getUseUDPportRange());
  EXPECT_FALSE(upload.getEnableServerSideEncryption());
  EXPECT_FALSE(upload.isManifestGenerateOn());
  EXPECT_EQ(upload.getFileEncryption(), "");
  EXPECT_EQ(upload.getHttpProxy(), "");
  EXPECT_TRUE(upload.getServers().empty());
  EXPECT_TRUE(upload.getFiles().empty());
  EXPECT_EQ(upload.getTransferState(), TransferState::IDLE);
  // rfind from position 0 only tests for a prefix; the next check makes sure build text follows
  // it.
  EXPECT_EQ(upload.version().rfind("1.1 build ", 0), 0u);
  EXPECT_GT(upload.version().size(), std::string("1.1 build ").size());

  Download download;
  // Each new transfer gets an id of its own.
  EXPECT_NE(download.getTransferId(), id);
  EXPECT_EQ(download.getDownloadFolder(), "");
  // The folder is stored as destination_dir, so getDownloadFolder and the property read the same
  // text.
  download.setDownloadFolder("/data/in");
  EXPECT_EQ(download.getDownloadFolder(), "/data/in");
  EXPECT_EQ(download.getConfigProperty(key("destination_dir")), "/data/in");

  UploadImpl uploadImpl;
  DownloadImpl downloadImpl;
  // The direction is fixed by which implementation class is constructed.
  EXPECT_EQ(uploadImpl.getDirection(), TransferDirection::UPLOAD);
  EXPECT_EQ(downloadImpl.getDirection(), TransferDirection::DOWNLOAD);
}

TEST_F(TransferProperties, BandwidthIsStoredInBytesPerSecond) {
  struct Case {
    std::uint64_t bits;
    const char* stored;
    std::uint64_t readBack;
  };
  // Bits in, bytes stored as bits / 8 rounded down and capped at 2147483647, and the getter
  // multiplies by 8. For example, 8000 bits store 1000; 7 bits store 7 / 8 = 0; 2^34 bits would be
  // 2^31 bytes, one over the cap, so the cap is stored; read back it gives 2147483647 * 8 =
  // 17179869176.
  const Case throttle[] = {
      {8000, "1000", 8000},
      {7, "0", 0},
      {0, "0", 0},
      {(1ULL << 34) - 1, "2147483647", 17179869176ULL},
      {1ULL << 34, "2147483647", 17179869176ULL},
      {UINT64_MAX, "2147483647", 17179869176ULL},
  };
  Upload upload;
  for (const Case& c : throttle) {
    upload.setBandwidthThrottle(c.bits);
    EXPECT_EQ(upload.getConfigProperty(key("bandwidth_throttle")), c.stored) << c.bits;
    EXPECT_EQ(upload.getBandwidthThrottle(), c.readBack) << c.bits;
  }
  // Ceiling and floor have no cap.
  const Case limits[] = {
      {8000, "1000", 8000}, {15, "1", 8}, {1ULL << 40, "137438953472", 1ULL << 40}};
  for (const Case& c : limits) {
    upload.setBandwidthCeiling(c.bits);
    upload.setBandwidthFloor(c.bits);
    EXPECT_EQ(upload.getConfigProperty(key("udp.ceiling")), c.stored);
    EXPECT_EQ(upload.getConfigProperty(key("udp.floor")), c.stored);
    EXPECT_EQ(upload.getBandwidthCeiling(), c.readBack);
    EXPECT_EQ(upload.getBandwidthFloor(), c.readBack);
  }
  // Stored texts that are not numbers, or too large to multiply, read safely.
  upload.setConfigProperty(key("bandwidth_throttle"), "fast");
  EXPECT_EQ(upload.getBandwidthThrottle(), 0u);
  // The maximum 64-bit count times 8 does not fit in 64 bits, so the getter answers UINT64_MAX
  // instead of a wrapped value.
  upload.setConfigProperty(key("udp.ceiling"), "18446744073709551615");
  EXPECT_EQ(upload.getBandwidthCeiling(), UINT64_MAX);
}

TEST_F(TransferProperties, SwitchTextsAndHowGettersReadThem) {
  Upload upload;
  // The boolean setters write the words yes and no.
  upload.setUseUDPportRange(true);
  EXPECT_EQ(upload.getConfigProperty(key("udp.use_portrange")), "yes");
  upload.setUseUDPportRange(false);
  EXPECT_EQ(upload.getConfigProperty(key("udp.use_portrange")), "no");
  upload.setProbeLB(true);
  EXPECT_EQ(upload.getConfigProperty(key("probelb")), "yes");
  upload.setEnableServerSideEncryption(true);
  EXPECT_EQ(upload.getConfigProperty(key("server_side_encryption")), "yes");
  upload.setEnableServerSideEncryption(false);
  EXPECT_EQ(upload.getConfigProperty(key("server_side_encryption")), "no");

  struct Case {
    const char* name;
    const char* stored;
    // A pointer to a Transfer member function, so one loop can drive each getter on the same
    // Upload.
    bool (Transfer::*getter)();
    bool expected;
  };
  // The getters read differently: use_portrange and probelb accept yes in any case,
  // server_side_encryption takes only lowercase yes, and generate_manifest takes only lowercase
  // true; y and TRUE read as false.
  const Case cases[] = {
      {"udp.use_portrange", "YES", &Transfer::getUseUDPportRange, true},
      {"udp.use_portrange", "yes", &Transfer::getUseUDPportRange, true},
      {"udp.use_portrange", "y", &Transfer::getUseUDPportRange, false},
      {"probelb", "Yes", &Transfer::getProbeLB, true},
      {"probelb", "no", &Transfer::getProbeLB, false},
      {"server_side_encryption", "yes", &Transfer::getEnableServerSideEncryption, true},
      {"server_side_encryption", "Yes", &Transfer::getEnableServerSideEncryption, false},
      {"generate_manifest", "true", &Transfer::isManifestGenerateOn, true},
      {"generate_manifest", "TRUE", &Transfer::isManifestGenerateOn, false},
  };
  for (const Case& c : cases) {
    upload.setConfigProperty(key(c.name), c.stored);
    EXPECT_EQ((upload.*c.getter)(), c.expected) << c.name << "=" << c.stored;
  }
}

TEST_F(TransferProperties, FacadeHidesMissingKeysTheImplementationReports) {
  Upload upload;
  // The public front answers an empty string for unknown and empty keys and quietly ignores a set
  // with an empty key.
  EXPECT_EQ(upload.getConfigProperty(key("no_such_name")), "");
  EXPECT_EQ(upload.getConfigProperty(""), "");
  EXPECT_NO_THROW(upload.setConfigProperty("", "value"));

  // The implementation reports the same cases as exceptions: a ValidationException for a read,
  // std::invalid_argument for a set with an empty key.
  UploadImpl impl;
  try {
    impl.getConfigProperty("k");
    ADD_FAILURE() << "unknown key read";
  } catch (const ValidationException& e) {
    EXPECT_STREQ(e.what(), "Object 'k' not in property list.");
  }
  try {
    impl.getConfigProperty("");
    ADD_FAILURE() << "empty key read";
  } catch (const ValidationException& e) {
    EXPECT_STREQ(e.what(), "Missing key");
  }
  try {
    impl.setConfigProperty("", "value");
    ADD_FAILURE() << "empty key set";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Missing key");
  }
  // Any non-empty key may be set, and a second set replaces the value.
  impl.setConfigProperty("any.key", "v1");
  impl.setConfigProperty("any.key", "v2");
  EXPECT_EQ(impl.getConfigProperty("any.key"), "v2");
}

TEST_F(TransferProperties, TextPropertiesAndTheirKeys) {
  Upload upload;
  struct Case {
    void (Transfer::*setter)(const std::string&);
    const char* name;
  };
  // Each setter writes its argument under the named key; stripTargetPrefix is checked the same
  // way.
  const Case cases[] = {
      {&Transfer::setUsername, "user"},
      {&Transfer::setPassword, "password"},
      {&Transfer::setServiceData, "service_data"},
      {&Transfer::setStorageConfig, "storage.config"},
      {&Transfer::stripTargetPrefix, "strip_target_prefix"},
  };
  for (const Case& c : cases) {
    const std::string value = std::string("value of ") + c.name;
    (upload.*c.setter)(value);
    EXPECT_EQ(upload.getConfigProperty(key(c.name)), value);
  }
  EXPECT_EQ(upload.getUsername(), "value of user");
  EXPECT_EQ(upload.getPassword(), "value of password");
  EXPECT_EQ(upload.getServiceData(), "value of service_data");
  EXPECT_EQ(upload.getStorageConfig(), "value of storage.config");

  // setRetries writes the restarts property; retries stays empty.
  upload.setRetries(2);
  EXPECT_EQ(upload.getConfigProperty(key("restarts")), "2");
  EXPECT_EQ(upload.getConfigProperty(key("retries")), "");  // the engine's per-file retries
  EXPECT_EQ(upload.getRetries(), 2);
  upload.setConfigProperty(key("restarts"), "many");
  // A restarts text that is not a number makes getRetries fall back to 4.
  EXPECT_EQ(upload.getRetries(), 4);

  const std::string crypt = R"({"key":"00","iv":"11"})";
  upload.setFileEncryption(crypt);
  // An empty encryption config is not stored, so the one set before stays.
  upload.setFileEncryption("");  // not stored
  EXPECT_EQ(upload.getFileEncryption(), crypt);
  EXPECT_EQ(upload.getConfigProperty(key("file_crypt_config")), crypt);

  UploadImpl impl;
  // A fresh transfer has no key of its own.
  EXPECT_EQ(impl.getApiKey(), "");
  impl.setApiKey("transfer-key");
  EXPECT_EQ(impl.getConfigProperty(key("api_key")), "transfer-key");
  EXPECT_EQ(impl.getApiKey(), "transfer-key");
}

TEST_F(TransferProperties, TrustedCertificateIsReformatted) {
  Upload upload;
  // Escaped line breaks written as text (backslash r, backslash n) and a real CRLF both become a
  // single newline in the stored certificate.
  upload.setTrustedCA("-----BEGIN CERTIFICATE-----\\r\\nQUJD\r\n-----END CERTIFICATE-----\\n");
  EXPECT_EQ(upload.getTrustedCA(),
            "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(upload.getConfigProperty(key("ca_certificate")), upload.getTrustedCA());
  try {
    // An empty certificate throws and leaves the earlier certificate in place, as the check after
    // the catch shows.
    upload.setTrustedCA("");
    ADD_FAILURE() << "empty certificate accepted";
  } catch (const ValidationException& e) {
    EXPECT_STREQ(e.what(), "Empty server certificate");
  }
  EXPECT_EQ(upload.getTrustedCA(),
            "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n");
}

TEST_F(TransferProperties, ServersFromHostNames) {
  Upload upload;
  // Host names are stored in lower case, and the empty name is skipped, so three servers result.
  upload.addServer("Transfer.Example");
  upload.addServer("");  // ignored
  upload.addServers({"a.example", "b.example"});
  const std::vector<Server> servers = upload.getServers();
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].getHost(), "transfer.example");
  EXPECT_EQ(servers[2].getHost(), "b.example");
  for (const Server& server : servers) {
    // Each server made from a host name gets UDP and TCP with port 0, and HTTP on 8080.
    const std::vector<Protocol> expected = {{UDP, 0}, {TCP, 0}, {HTTP, 8080}};
    EXPECT_EQ(server.getProtocols(), expected) << server.getHost();
  }

  // A host the server list refuses leaves the list as it was.
  EXPECT_THROW(upload.addServers({"c.example", "bad|host"}), std::invalid_argument);
  // Neither host of the failed call was added, not even the valid one listed first.
  EXPECT_EQ(upload.getServers().size(), 3u);

  Server custom;
  custom.setHost("custom.example");
  custom.addProtocol(TCP, 4444);
  // A ready-made Server is stored as given, with its own protocol list.
  upload.addServer(custom);
  // getServers returns the vector by value, so clearing the copy leaves the transfer's list alone.
  std::vector<Server> copy = upload.getServers();
  ASSERT_EQ(copy.size(), 4u);
  EXPECT_EQ(copy[3], custom);
  copy.clear();
  EXPECT_EQ(upload.getServers().size(), 4u);  // a copy was handed out
  upload.clearServers();
  EXPECT_TRUE(upload.getServers().empty());
}

TEST_F(TransferProperties, FileList) {
  Upload upload;
  upload.addFile("old");
  // setFiles replaces the earlier files, drops empty names and keeps duplicates in order.
  upload.setFiles({"a", "", "b", "a"});
  EXPECT_EQ(upload.getFiles(), (std::vector<std::string>{"a", "b", "a"}));
  upload.addFile("");
  upload.addFile("c");
  EXPECT_EQ(upload.getFiles(), (std::vector<std::string>{"a", "b", "a", "c"}));
  // removeFile deletes every entry equal to the name; an unknown name changes nothing.
  upload.removeFile("a");
  EXPECT_EQ(upload.getFiles(), (std::vector<std::string>{"b", "c"}));
  upload.removeFile("missing");
  EXPECT_EQ(upload.getFiles().size(), 2u);
}

TEST_F(TransferProperties, LogVerbose) {
  Upload upload;
  upload.setLogVerbose(true);
  EXPECT_TRUE(upload.isLogVerbose());
  // Verbose maps to the logging level finer; turning it off gives info, not the default fine.
  EXPECT_EQ(upload.getConfigProperty(key("logging")), "finer");
  upload.setLogVerbose(false);
  EXPECT_FALSE(upload.isLogVerbose());
  EXPECT_EQ(upload.getConfigProperty(key("logging")), "info");
}

TEST_F(TransferProperties, LogBaseNaming) {
  // The suffix is a dash, seven dash-separated groups of digits, then a dot and the process id,
  // which the next check compares with getpid.
  const std::regex suffixForm(R"(-\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}-\d{6}\.(\d+))");
  std::smatch match;
  const std::string made = makeLogBaseSuffix();
  ASSERT_TRUE(std::regex_match(made, match, suffixForm)) << made;
  EXPECT_EQ(match[1].str(), std::to_string(::getpid()));

  InspectableUpload upload;
  EXPECT_EQ(upload.getLogPrefix(), "qrv_sdk");
  ASSERT_TRUE(std::regex_match(upload._logBaseSuffix, suffixForm)) << upload._logBaseSuffix;
  // The log base is the prefix followed by the suffix, and the default prefix is qrv_sdk.
  EXPECT_EQ(upload._logBase, "qrv_sdk" + upload._logBaseSuffix);

  upload.setLogPrefix("nightly");
  EXPECT_EQ(upload.getLogPrefix(), "nightly");
  EXPECT_EQ(upload._logBase, "nightly" + upload._logBaseSuffix);
  // appendToLogBase adds a dash and the number to prefix plus suffix. A second call rebuilds from
  // those two parts, so only the latest number is kept.
  upload.appendToLogBase(3);
  EXPECT_EQ(upload._logBase, "nightly" + upload._logBaseSuffix + "-3");
  upload.appendToLogBase(4);  // replaces, never accumulates
  EXPECT_EQ(upload._logBase, "nightly" + upload._logBaseSuffix + "-4");

  // A suffix is made when there is none yet.
  upload._logBaseSuffix.clear();
  upload.setLogPrefix("p");
  EXPECT_TRUE(std::regex_match(upload._logBaseSuffix, suffixForm));
  EXPECT_EQ(upload._logBase, "p" + upload._logBaseSuffix);
}

TEST_F(TransferProperties, LogPathIsCreatedPrivate) {
  ferrybox::test::TempDir dir;
  // Neither logs nor transfer exists yet, so setLogPath has to create both levels.
  const std::string path = (dir.path() / "logs" / "transfer").string();
  InspectableUpload upload;
  upload.setLogPath(path);
  EXPECT_EQ(upload.getLogPath(), path);
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // Masking with 0777 compares only the permission bits: owner only, both for the folder and for
  // the parent it created.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.path() / "logs").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  upload.setLogPath(path);  // an existing folder is fine

  // A path through a file cannot be made.
  const std::string file = dir.write("plain", "x").string();
  // A folder cannot be created below a regular file, and setLogPath reports this as
  // std::runtime_error.
  EXPECT_THROW(upload.setLogPath(file + "/sub"), std::runtime_error);

  // Without a path of its own the transfer uses the variable table's logging.path.
  InspectableUpload other;
  EXPECT_EQ(other.getLogPath(), "");
  // getLogPath falls back to the table's logging.path only while the transfer has no path of its
  // own.
  other._varTable->addVarTableEntry(key("logging.path"), "/var/log/from-table");
  EXPECT_EQ(other.getLogPath(), "/var/log/from-table");
}

TEST_F(TransferProperties, HttpProxyGoesStraightIntoTheVariableTable) {
  InspectableUpload upload;
  EXPECT_EQ(upload.getHttpProxy(), "");
  upload.setHttpProxy("proxy.example", 3128);
  // The getter joins the host and the port with a colon.
  EXPECT_EQ(upload.getHttpProxy(), "proxy.example:3128");
  EXPECT_EQ(upload._varTable->getVarTableEntry(key("http.proxy_host")), "proxy.example");
  EXPECT_EQ(upload._varTable->getVarTableEntry(key("http.proxy_port")), "3128");
  // The proxy keys are not in the property list, so the implementation's property read throws.
  EXPECT_THROW(upload.getConfigProperty(key("http.proxy_host")), ValidationException);
}

TEST_F(TransferProperties, ThrottleWhileRunningReachesTheVariableTableWithoutWaiting) {
  InspectableUpload upload;
  // Idle: only the property.
  upload.setBandwidthThrottle(16000);
  // While idle, the throttle goes only to the property list, not to the variable table.
  EXPECT_FALSE(upload._varTable->isVarTableEntryPresent(key("bandwidth_throttle")));

  // Started (the key is being validated, no session yet) and connecting: the call returns at
  // once and later attempts start with the new limit.
  for (TransferState state : {TransferState::STARTED, TransferState::CONNECTING}) {
    upload.setStateForTest(state);
    upload.setBandwidthThrottle(8000);
    // In these states the value also lands in the variable table in bytes per second: 8000 bits
    // give 1000.
    EXPECT_EQ(upload._varTable->getVarTableEntry(key("bandwidth_throttle")), "1000");
    EXPECT_EQ(upload.getBandwidthThrottle(), 8000u);
    upload.setBandwidthThrottle(7);  // "0" is a value too: no limit
    EXPECT_EQ(upload._varTable->getVarTableEntry(key("bandwidth_throttle")), "0");
    EXPECT_EQ(upload.getBandwidthThrottle(), 0u);
  }
}

// Collects what a handler object receives.
class RecordingHandler : public TransferNotificationHandler {
 public:
  // Keeps a copy of each notification. Delivery runs on the signal's side, so the test reads this
  // vector only after waitForDelivery.
  void handleNotification(const TransferNotification& notification) override {
    received.push_back(notification);
  }
  std::vector<TransferNotification> received;
};

TEST_F(TransferProperties, RegisteredHandlersReceiveCopiesOfTheRecords) {
  InspectableUpload upload;
  std::vector<std::string> lines;
  upload.setLogVerbose(true);
  upload.setLogFunction(
      [&lines](const std::string&, const std::string& message) { lines.push_back(message); });

  RecordingHandler handler;
  std::vector<TransferState> subscribed;
  // Only this registration logs: the null handler is dropped, and subscribing a callback logs
  // nothing, so exactly one line is expected.
  upload.registerForTransferStateEvents(&handler);
  upload.registerForTransferStateEvents(nullptr);  // ignored
  upload.subscribeForTransferStateEvents(
      [&subscribed](std::shared_ptr<const TransferStateEvent> e) {
        subscribed.push_back(e->getTransferState());
      });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Registering transfer state events handler\n");

  auto record =
      std::make_shared<TransferStateEvent>(upload.getTransferId(), TransferState::CONNECTING);
  // Raises the record straight on the transfer's signal, then waits until every receiver has been
  // called before anything is checked.
  upload._transferEventSignal.raise(TransferNotificationType::TRANSFER_STATUS_TYPE, record);
  ASSERT_TRUE(upload._transferEventSignal.waitForDelivery());

  ASSERT_EQ(handler.received.size(), 1u);
  EXPECT_EQ(handler.received[0].getTransferId(), upload.getTransferId());
  // The handler's copy carries the same id and the same property map as the raised record.
  EXPECT_EQ(handler.received[0].getProperties(), record->getProperties());
  EXPECT_EQ(subscribed, std::vector<TransferState>{TransferState::CONNECTING});
  // With verbose logging, each processed event adds a line before and a line after its delivery.
  EXPECT_EQ(lines, (std::vector<std::string>{"Registering transfer state events handler\n",
                                             "Processing transfer state event\n",
                                             "Processing transfer state event - done\n"}));
}

TEST_F(TransferProperties, ValuesKeptOutsideTheProperties) {
  InspectableUpload upload;
  const std::size_t before = upload.getConfigProperty(key("transfer_id")).size();
  upload.setSubfolder("sub/dir");
  upload.setTargetFileName("target.bin");
  // The manifest callback adds one and the filter keeps paths that start with k, so calling the
  // stored members proves they are the callables that were set.
  upload.setManifestControl([](const FileManifestEntry&, unsigned int d) { return d + 1; });
  upload.setFilterControl([](const char* path) { return path[0] == 'k' ? 1 : 0; });
  EXPECT_EQ(upload._subfolder, "sub/dir");
  EXPECT_EQ(upload._targetFileName, "target.bin");
  ASSERT_TRUE(upload._manifestControl);
  EXPECT_EQ(upload._manifestControl(FileManifestEntry(), 2), 3u);
  ASSERT_TRUE(upload._filterControl);
  EXPECT_EQ(upload._filterControl("keep"), 1);
  EXPECT_EQ(upload._filterControl("drop"), 0);
  // These values live in members, not in the property list, so the lookup throws and the property
  // list keeps its size.
  EXPECT_THROW(upload.getConfigProperty(key("subfolder")), ValidationException);
  EXPECT_EQ(upload.getConfigProperty(key("transfer_id")).size(), before);
}

TEST_F(TransferProperties, HostDetailsComeFromTheLibraryProvider) {
  UploadImpl upload;
  // Both values come from the provider the fixture registered.
  EXPECT_EQ(upload.getLocalHostnameFromLibrary(), "props-host.example");
  EXPECT_EQ(upload.getHostIPFromConnectionInfo(), "198.51.100.4");
}

}  // namespace
}  // namespace Halvoric::Qrv

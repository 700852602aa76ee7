#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "StorageConfig.hpp"

namespace boost::program_options {
class options_description;
template <class charT>
class basic_parsed_options;
typedef basic_parsed_options<char> parsed_options;
}  // namespace boost::program_options

namespace Halvoric::Qrv {

class Transfer;
class Download;

inline const std::string HVC_PREFIX = "hvc://";  // marks the destination argument of an upload
inline const std::string DEFAULT_CONFIG_FILE = "config.cfg";
inline const std::string APP_NAME = "";
inline const std::string HELP_URL = "https://docs.halvoric.com/ferrybox";
inline const std::string MANAGEMENT_PORTAL_HOST = "console.halvoric.com";

// One validated description of a single transfer, built from the program's arguments, an
// optional configuration file ("name = value" lines, "#" comments) and response files
// ("@path" arguments naming files that list one file name per line).
//
// The constructor does all parsing and validation and never throws. Any failure prints the
// single line "Configuration error: <text>" on standard output and leaves the object invalid;
// --help and --version print their text and also leave it invalid. Values given on the
// command line win over the configuration file, except the file list, to which the file's
// entries are appended. The implicit ./config.cfg (no --config-file given) is read only when it
// is a regular file owned by the user (or root) and not writable by others; otherwise it is
// skipped with a warning on standard error (silently when there is none). A file named with
// --config-file that cannot be read is a configuration error naming the file and the reason.
//
// Copyable; read-only once built, apart from what the runner changes when it applies it.
class TransferConfig {
 public:
  TransferConfig(int argc, const char** argv);

  explicit operator bool() const { return _valid; }

  std::uint64_t getBandwidth() const { return _bandwidth; }
  std::uint64_t getBandwidthCeiling() const { return _bandwidthCeiling; }
  std::uint64_t getBandwidthFloor() const { return _bandwidthFloor; }
  bool getBatchMode() const { return _batchMode; }
  const std::string& getCertPath() const { return _certPath; }
  const std::string& getCert() const { return _cert; }
  const std::string& getDirection() const { return _direction; }
  const std::string& getDownloadFolder() const { return _downloadFolder; }
  bool getFileReport() const { return _fileReport; }
  std::uint16_t getHttpPort() const { return _httpPort; }
  const std::string& getPassword() const { return _password; }
  bool getProbeLb() const { return _probelb; }
  const std::string& getProtocol() const { return _protocol; }
  const std::vector<std::string>& getServers() const { return _servers; }
  const std::vector<std::string>& getRelays() const { return _relays; }
  const StorageConfig& getStorageConfig() const { return _storageConfig; }
  const std::string& getUsername() const { return _username; }
  const std::string& getApiKey() const { return _apiKey; }
  std::uint16_t getRetries() const { return _retries; }
  bool getUdpPortRange() const { return _udpPortRange; }
  bool getVerbose() const { return _verbose; }
  bool getInteractive() const { return _interactive; }
  const std::string& getLogFileName() const { return _logFileName; }
  const std::vector<std::string>& getFiles() const { return _files; }
  const std::vector<std::string>& getFilesConfigFilter() const { return _filesConfigFilter; }
  // Include and exclude patterns of the command line in their order, each as "C" (include)
  // or "E" (exclude) followed by the pattern.
  const std::vector<std::string>& getFilesCommandFilter() const { return _filesCommandFilter; }
  const std::string& getEncryptionKey() const { return _encryptionKey; }
  const std::string& getEncryptionIv() const { return _encryptionIv; }
  const std::string& getProxyUrl() const { return _proxyUrl; }
  const std::string& getSubfolder() const { return _subfolder; }
  const std::string& getTargetFileName() const { return _targetFileName; }
  // The destination argument of an upload ("hvc://" + destination as the last of several
  // arguments), without the prefix; empty when none was given.
  const std::string& getUploadDestination() const { return _destination; }
  const std::string& getSecretKey() const { return _secretKey; }
  const std::string& getAdminURL() const { return _adminURL; }
  const std::string& getObjstoreProfileName() const { return _objstore_profile_name; }
  const std::string& getObjstoreProfileJson() const { return _objstore_profile; }
  const std::string& getEngineLogPath() const { return _engine_log_path; }
  bool getEnableServerSideEncryption() const { return _enableServerSideEncryption; }

  // Applies the configuration to a transfer that has not started: servers (every server gets
  // every non-blank relay and the protocols of `protocol`), the HTTP tunnel's proxy (the
  // --proxy of the service requests), trusted CA, credentials, probe,
  // bandwidth, restarts, storage configuration (signed when a secret key is given), file
  // encryption, verbosity, destination, files, port range, subfolder, target file name,
  // server-side encryption, engine log folder and object-store profile. Settles the upload
  // destination into the subfolder or target file name of this object. Throws what the
  // transfer's setters throw (std::invalid_argument, ValidationException).
  void apply(Transfer& transfer);
  // apply(Transfer&), then the download folder.
  void apply(Download& download);

 private:
  struct StorageOptions;

  // The tunnel proxy (http.proxy_host / http.proxy_port) from --proxy, when one is given.
  void applyTunnelProxy(Transfer& transfer) const;

  void buildOptions(boost::program_options::options_description& visible,
                    boost::program_options::options_description& hidden, StorageOptions& storage,
                    bool& portRange, bool& portRangeLegacy);
  // Reads the configuration file into `text`; false when the implicit file is absent or to be
  // skipped. Throws std::runtime_error naming the file and the system's reason when a file
  // named with --config-file cannot be opened or read.
  bool readConfigFile(const std::string& path, bool implicit, std::string& text) const;
  void setStorageConfig(const StorageOptions& storage);
  void parseFileFilters(const boost::program_options::parsed_options& commandLine);
  void validate();
  void processFileNames();
  void getDestination();
  void readFileList();
  void validateTargetFileName() const;

  std::uint64_t _bandwidth = 0;
  std::uint64_t _bandwidthCeiling = 0;
  std::uint64_t _bandwidthFloor = 0;
  bool _batchMode = false;
  std::string _certPath;
  std::string _direction;
  std::string _downloadFolder = ".";
  bool _fileReport = false;
  std::uint16_t _httpPort = 8080;
  std::string _password;
  bool _probelb = true;
  std::string _protocol = "all";
  std::vector<std::string> _servers;
  std::vector<std::string> _relays;
  StorageConfig _storageConfig;
  std::string _username;
  std::string _apiKey;
  std::uint16_t _retries = 3;
  bool _udpPortRange = false;
  bool _verbose = false;
  bool _interactive = false;
  std::string _logFileName;
  std::string _cert;
  std::vector<std::string> _files;
  std::vector<std::string> _filesIncludeDummy;
  std::vector<std::string> _filesExcludeDummy;
  std::vector<std::string> _filesConfigFilter;
  std::vector<std::string> _filesCommandFilter;
  std::string _encryptionKey;
  std::string _encryptionIv;
  std::string _proxyUrl;
  std::string _subfolder;
  std::string _targetFileName;
  std::string _destination;
  std::string _secretKey;
  std::string _adminURL;
  std::string _objstore_profile_name;
  std::string _objstore_profile;
  std::string _engine_log_path;
  bool _enableServerSideEncryption = false;
  bool _valid = false;
};

}  // namespace Halvoric::Qrv

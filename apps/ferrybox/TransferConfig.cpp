/*
 * Reads ferrybox's settings from the command line and then an optional configuration file into
 * TransferConfig's fields, and checks them. The constructor builds visible and hidden option sets
 * and stores the command line first, so its values win over the file's. It then reads the file
 * named by --config-file, with stricter checks for the implicit default, and merges the storage
 * options into the StorageConfig. Finally it collects include/exclude filters from the parsed
 * command line and validates. Any exception ends in one configuration error line, and _valid is
 * never set on that path.
 */
#include "TransferConfig.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/program_options.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "Console.hpp"
#include "UnsignedOption.hpp"

namespace po = boost::program_options;

namespace Halvoric::Qrv {

// Storage options are not members: they are gathered here and handed to the storage
// configuration once both the command line and the configuration file have been read.
struct TransferConfig::StorageOptions {
  // Raw text of --storage-config; it is parsed by StorageConfig and then overridden member by
  // member by the separate options below when they are non-empty.
  std::string json;
  std::string configId;
  std::string accessKey;
  std::string secretKey;
  std::string bucket;
  std::string accountName;
  std::string container;
};

namespace {

// Parses through UnsignedOption<T> and copies its value into target only when notify runs, so
// target keeps its prior value when the option is absent and has no default.
template <typename T>
po::typed_value<UnsignedOption<T>>* unsignedValue(T& target) {
  return po::value<UnsignedOption<T>>()->notifier(
      [&target](const UnsignedOption<T>& v) { target = v.value; });
}

// The default is stored as an UnsignedOption and shown in help as its decimal text; e.g. the
// retries default 3 appears as "(=3)".
template <typename T>
po::typed_value<UnsignedOption<T>>* unsignedValue(T& target, T defaultValue) {
  return unsignedValue(target)->default_value(UnsignedOption<T>{defaultValue},
                                              std::to_string(defaultValue));
}

// Turns Windows-style separators into '/', so "a\b" becomes "a/b" before any prefix is looked for.
void replaceBackslashes(std::string& s) {
  std::replace(s.begin(), s.end(), '\\', '/');
}

// Shows a file name with its line breaks made visible, for an error message.
std::string escapeLineBreaks(const std::string& name) {
  std::string shown;
  // Only CR and LF are rewritten, as two-character sequences, and other bytes pass unchanged; e.g.
  // a name with a newline between a and b shows as "a\nb".
  for (const char c : name) {
    if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n";
    } else {
      shown += c;
    }
  }
  return shown;
}

// The configuration error of a named configuration file the system would not let us read.
std::string configFileError(const std::string& path, int err) {
  // The path is escaped because it comes straight from the option; strerror supplies the system's
  // text for err.
  return "cannot read the configuration file " + escapeControlCharacters(path) + ": " +
         std::strerror(err);
}

// Whether the implicit configuration file open on `fd` may be read: a regular file owned by the
// user (or root) and not writable by others. Warns on standard error when it is skipped (a
// folder is skipped silently). On success the descriptor is put back into blocking mode.
bool isTrustedImplicitFile(int fd, const std::string& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return false;
  }
  // A folder is skipped without a warning, while any other non-regular file such as a FIFO or
  // device is warned about.
  if (!S_ISREG(st.st_mode)) {
    if (!S_ISDIR(st.st_mode)) {
      printWarning("ignoring " + path + ": it is not a regular file");
    }
    return false;
  }
  // The owner must be the effective user or root, and others must lack write permission; group
  // write permission is not checked.
  if ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & S_IWOTH) != 0) {
    printWarning("ignoring " + path +
                 ": it is not owned by you or is writable by others (name it with "
                 "--config-file to use it anyway)");
    return false;
  }
  // A regular file never blocks; reading it in blocking mode is simpler.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return true;
}

// Reads in 8 KiB chunks until end of file. EINTR restarts the read, while any other error returns
// false with errno left for the caller to report.
bool readAll(int fd, std::string& text) {
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

TransferConfig::TransferConfig(int argc, const char** argv) {
  try {
    StorageOptions storage;
    // Two spellings enable the port range, --use-port-range and the hidden --usePortRange, and
    // either one turns it on.
    bool portRange = false;
    bool portRangeLegacy = false;

    // Help lines are at most 80 columns, with at least 40 of them kept for descriptions.
    po::options_description visible("Options", 80, 40);
    po::options_description hidden;
    buildOptions(visible, hidden, storage, portRange, portRangeLegacy);
    po::options_description all;
    all.add(visible).add(hidden);
    po::positional_options_description positional;
    // Every argument not taken by an option goes to the hidden "files" option; -1 means no limit
    // on their count.
    positional.add("files", -1);

    po::variables_map vm;
    const po::parsed_options commandLine =
        po::command_line_parser(argc, argv).options(all).positional(positional).run();
    po::store(commandLine, vm);
    // notify runs the notifiers and writes the bound fields, so unsignedValue targets and storage
    // fields are set at this point.
    po::notify(vm);

    // Help and version return before validate(), so the settings are never checked on these paths.
    if (vm.count("help")) {
      printLogo(false);
      std::lock_guard lock(consoleMutex());
      std::cout << "Usage: " << APP_NAME << " [options] file1 file2 ...\n"
                << visible << "\n"
                << "For additional information visit " << HELP_URL << std::endl;
      return;
    }
    if (vm.count("version")) {
      printLogo(false);
      return;
    }

    // config-file always has a value because of its default; defaulted() tells the implicit file
    // apart from one the user named.
    const std::string& configPath = vm["config-file"].as<std::string>();
    std::string configText;
    if (readConfigFile(configPath, vm["config-file"].defaulted(), configText)) {
      std::istringstream in(configText);
      // The file is stored after the command line; boost keeps a value already stored (unless it
      // was only a default), so command-line values win, while composing "files" is merged.
      // Unknown options in the file throw.
      po::store(po::parse_config_file<char>(in, all, false), vm);
      po::notify(vm);
    }
    _udpPortRange = portRange || portRangeLegacy;

    // Storage settings and filters are applied only after both sources are read, so storage
    // options given in the file are included.
    setStorageConfig(storage);
    // Filters come from the command line only: include/exclude values from the file land in the
    // dummy fields and never become filters.
    parseFileFilters(commandLine);
    validate();
  } catch (const std::exception& e) {
    // Boost's parse errors and validate's logic_error alike are reported as one configuration
    // error line instead of propagating.
    printHeader(HDR_CONFIG_ERROR, oneLineMessage(e.what()));
  }
}

// Visible options appear in --help, while hidden ones are accepted on the command line and in the
// file but not listed. Bound fields are written when notify runs.
void TransferConfig::buildOptions(po::options_description& visible, po::options_description& hidden,
                                  StorageOptions& storage, bool& portRange, bool& portRangeLegacy) {
  // clang-format off
  visible.add_options()
    ("version", "Displays the application version and build date.")
    ("apikey,a", po::value<std::string>(&_apiKey), "Your Halvoric Zephyl API key. (Required)")
    ("batch-mode,b", po::bool_switch(&_batchMode),
       "Enables batch mode. The default value is no. (Optional)")
    ("direction,d", po::value<std::string>(&_direction),
       "The transfer direction. The options are download or upload. (Mandatory)")
    ("retries,e", unsignedValue<std::uint16_t>(_retries, 3),
       "The number of transfer retries (0 means no retry)")
    ("config-file,f", po::value<std::string>()->default_value(DEFAULT_CONFIG_FILE),
       "The configuration file path (command line only). The default value is config.cfg. "
       "(Optional)")
    ("help,h", "Displays the help")
    ("interactive-mode,i", po::bool_switch(&_interactive),
       "Enables interactive mode. The default value is no. (Optional)")
    ("use-port-range,k", po::bool_switch(&portRange),
       "Enables the UDP port range. The default value is no. (Optional)")
    ("probelb,l", po::value<bool>(&_probelb)->default_value(true),
       "Enables load balancer probe. Turning probelb off is not recommended for production. "
       "The default value is on (Optional)")
    ("proxy,m", po::value<std::string>(&_proxyUrl), "Proxy URL(http://a.b.c.d:n)")
    ("http-port,o", unsignedValue<std::uint16_t>(_httpPort),
       "The connection port on server. The default value is 8080. (Optional)")
    ("protocol,r", po::value<std::string>(&_protocol)->default_value("all"),
       "Protocol. The options are: udp, tcp, http or all. The default value is all. (Optional)")
    ("server,s", po::value<std::vector<std::string>>(&_servers),
       "The server name. (Mandatory)")
    ("bandwidth-limit,t", unsignedValue<std::uint64_t>(_bandwidth, 0),
       "Bandwidth limit (bps). The default value of 0 indicates unlimited bandwidth use. "
       "(Optional)")
    ("verbose,v", po::bool_switch(&_verbose),
       "Enables verbose output. The default value is no. (Optional)")
    ("download-folder,w", po::value<std::string>(&_downloadFolder)->default_value("."),
       "The download folder path. The default value is . (the current directory). (Optional)")
    ("log-file,x", po::value<std::string>(&_logFileName),
       "Redirect all application messages to the file. The default value is to send output to "
       "console. (Optional)")
    ("relay,y", po::value<std::vector<std::string>>(&_relays),
       "Specify a relay server name or IP address. (Optional)")
    ("file-report,z", po::bool_switch(&_fileReport),
       "Enables per-file report. The default value is no. (Optional)")
    ("include,C", po::value<std::vector<std::string>>(&_filesIncludeDummy),
       "Re-includes files or folders for upload or download that were previously excluded "
       "using a pattern match. Not supported in config file, see --filter. (Optional)")
    ("exclude,E", po::value<std::vector<std::string>>(&_filesExcludeDummy),
       "Excludes files or folders for upload or download based on a pattern match. Not "
       "supported in config file, see --filter. (Optional)")
    ("filter,F", po::value<std::vector<std::string>>(&_filesConfigFilter)->multitoken(),
       "An alternate filtering mechanism for upload and download operations. Can be used for "
       "specifying filters in a config file. Ignored if --include or --exclude are specified. "
       "(Optional)")
    ("encryption-iv,I", po::value<std::string>(&_encryptionIv),
       "An initialization vector used to encrypt files. (Optional)")
    ("encryption-key,K", po::value<std::string>(&_encryptionKey),
       "This key is used to encrypt files. (Optional)")
    ("configid", po::value<std::string>(&storage.configId),
       ("The configuration ID to use in the transfer, available only to customers through " +
        MANAGEMENT_PORTAL_HOST).c_str())
    ("access-key", po::value<std::string>(&storage.accessKey),
       "The access key for Amazon and Azure accounts")
    ("secret-key", po::value<std::string>(&storage.secretKey), "Amazon S3 storage secret key")
    ("bucket", po::value<std::string>(&storage.bucket),
       "The name of the Amazon S3 bucket to transfer to/from")
    ("account-name", po::value<std::string>(&storage.accountName),
       "The name of the Azure storage account to transfer to / from.")
    ("container", po::value<std::string>(&storage.container),
       "The name of the Azure container to transfer to.")
    ("enable-server-side-encryption", po::bool_switch(&_enableServerSideEncryption),
       "Enables server side encryption (Amazon only)")
    ("objstore-profile-name", po::value<std::string>(&_objstore_profile_name),
       "Name of Object Storage profile to use");

  // The positional "files" is composing, so names from the configuration file and the command line
  // are combined.
  hidden.add_options()
    ("cert-file,c", po::value<std::string>(&_certPath), "CA certificate file")
    ("storage-config,g", po::value<std::string>(&storage.json),
       "The storage configuration in JSON format that is passed to the server.")
    ("subfolder,j", po::value<std::string>(&_subfolder), "subfolder")
    ("target-file-name,n", po::value<std::string>(&_targetFileName), "target file name")
    ("password,p", po::value<std::string>(&_password), "password")
    ("secretkey,q", po::value<std::string>(&_secretKey),
       "secret key (associated with the specified API key)")
    ("username,u", po::value<std::string>(&_username), "username")
    ("files", po::value<std::vector<std::string>>(&_files)->composing(), "files")
    ("usePortRange", po::bool_switch(&portRangeLegacy),
       "Enables the UDP port range. The default value is no. (Optional)")
    ("bandwidth-ceiling", unsignedValue<std::uint64_t>(_bandwidthCeiling, 0),
       "Bandwidth ceiling (bps). The default value of 0 indicates no ceiling. (Optional)")
    ("bandwidth-floor", unsignedValue<std::uint64_t>(_bandwidthFloor, 0),
       "Bandwidth floor (bps). The default value of 0 indicates no floor. (Optional)")
    ("admin-url", po::value<std::string>(&_adminURL), "Admin-URL")
    ("objstore-profile", po::value<std::string>(&_objstore_profile),
       "complete V&N object storage profile json")
    ("engine-log-path", po::value<std::string>(&_engine_log_path),
       "path where to store transfer engine log (separate from app logs)");
  // clang-format on
}

// Returns true with text filled when a file was read, and false when the implicit file is absent
// or skipped. A named file that cannot be opened or read throws instead.
bool TransferConfig::readConfigFile(const std::string& path, bool implicit,
                                    std::string& text) const {
  // The implicit file is opened without blocking (it might be a FIFO) and without following a
  // final symbolic link, then checked on the open descriptor so the checked file is the one
  // read. A file the user named is read as it is, and must be readable.
  const int flags = O_RDONLY | O_CLOEXEC | (implicit ? (O_NONBLOCK | O_NOFOLLOW) : 0);
  const int fd = open(path.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    if (!implicit) {
      throw std::runtime_error(configFileError(path, err));
    }
    // O_NOFOLLOW makes open fail with ELOOP on a final symbolic link, which gets its own warning;
    // a missing implicit file passes silently.
    if (err == ELOOP) {
      printWarning("ignoring " + path + ": it is a symbolic link");
    } else if (err != ENOENT) {
      printWarning("ignoring " + escapeControlCharacters(path) + ": " + std::strerror(err));
    }
    return false;  // no implicit file: nothing to read
  }
  bool ok = !implicit || isTrustedImplicitFile(fd, path);
  if (ok) {
    ok = readAll(fd, text);
    // A read error on the implicit file only makes it ignored, without a warning.
    if (!ok && !implicit) {
      const int err = errno;
      close(fd);
      throw std::runtime_error(configFileError(path, err));
    }
  }
  close(fd);
  return ok;
}

// StorageConfig(json) leaves every field empty for text that is not a JSON object, so this warning
// is the only sign. A member of the wrong type makes it throw, which the constructor catches.
void TransferConfig::setStorageConfig(const StorageOptions& storage) {
  if (!storage.json.empty() && !StorageConfig::isJsonObject(storage.json)) {
    printWarning("the storage configuration is not a JSON object and is ignored");
  }
  _storageConfig = StorageConfig(storage.json);
  // Each separate option overrides the JSON member only when non-empty; e.g. JSON bucket "a" with
  // --bucket b gives "b", but an empty --bucket keeps "a".
  if (!storage.configId.empty())
    _storageConfig.setConfigId(storage.configId);
  if (!storage.accessKey.empty())
    _storageConfig.setAccessKey(storage.accessKey);
  if (!storage.secretKey.empty())
    _storageConfig.setSecretKey(storage.secretKey);
  if (!storage.bucket.empty())
    _storageConfig.setBucket(storage.bucket);
  if (!storage.accountName.empty())
    _storageConfig.setAccountName(storage.accountName);
  if (!storage.container.empty())
    _storageConfig.setContainer(storage.container);
}

void TransferConfig::parseFileFilters(const po::parsed_options& commandLine) {
  // Taken from what the parser recognised, in command-line order, so that every spelling of
  // the options counts: "--exclude X", "--exclude=X", "-E X" and "-EX".
  for (const po::option& opt : commandLine.options) {
    if (opt.string_key != "include" && opt.string_key != "exclude") {
      continue;
    }
    // Each pattern gets a kind letter in front: "--exclude *.tmp" becomes "E*.tmp", and "-C x"
    // becomes "Cx".
    const char kind = opt.string_key == "include" ? 'C' : 'E';
    for (const std::string& pattern : opt.value) {
      _filesCommandFilter.push_back(kind + pattern);
    }
  }
}

// Checks run in order, and the first that fails throws logic_error; _valid is set only when all of
// them pass. Along the way it loads the certificate bytes, lower-cases the protocol and rewrites
// the file list.
void TransferConfig::validate() {
  if (!_certPath.empty()) {
    std::ifstream in(_certPath, std::ios::binary);
    if (!in) {
      throw std::logic_error("failed to read certificate from: " + _certPath);
    }
    std::ostringstream content;
    content << in.rdbuf();
    _cert = content.str();
  }

  if (_direction.empty()) {
    throw std::logic_error("direction is not specified");
  }
  if (_direction != "download" && _direction != "upload") {
    throw std::logic_error("invalid direction: " + _direction);
  }
  const bool download = _direction == "download";

  if (_servers.empty()) {
    throw std::logic_error("server(s) are not specified");
  }

  if (download) {
    std::error_code ec;
    // /dev/null is accepted as a download target without the folder check; an error from
    // is_directory counts as "not a folder".
    if (_downloadFolder != "/dev/null" && !std::filesystem::is_directory(_downloadFolder, ec)) {
      throw std::logic_error("invalid download folder path: " + _downloadFolder);
    }
  }

  // Key and IV must come together: one without the other is refused, and both empty means no
  // encryption.
  if (_encryptionKey.empty() != _encryptionIv.empty()) {
    throw std::logic_error("both encryption key and iv must be specified to enable encryption");
  }

  // An empty value, e.g. "protocol=" in the file, falls back to the default.
  if (_protocol.empty()) {
    _protocol = "all";
  }
  // Lower-cased first, so "UDP" is accepted as "udp"; the unsigned char parameter keeps tolower
  // defined for bytes above 127.
  std::transform(_protocol.begin(), _protocol.end(), _protocol.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (_protocol != "all" && _protocol != "udp" && _protocol != "tcp" && _protocol != "http") {
    throw std::logic_error("invalid protocol: " + _protocol);
  }

  // Downloads strip the prefix from remote names, and uploads may take the last name as the remote
  // destination. Both run before '@' lists are expanded, so names read from lists are not
  // rewritten.
  if (download) {
    processFileNames();
  } else {
    getDestination();
  }

  readFileList();

  if (_files.empty()) {
    throw std::logic_error("no files to transfer");
  }

  validateTargetFileName();
  _valid = true;
}

void TransferConfig::processFileNames() {
  for (std::string& name : _files) {
    replaceBackslashes(name);
    // find removes the first occurrence wherever it is in the name, not only at the start.
    const auto at = name.find(HVC_PREFIX);
    if (at != std::string::npos) {
      name.erase(at, HVC_PREFIX.size());
    }
  }
}

void TransferConfig::getDestination() {
  // A single name is never taken as a destination, so it stays a file to upload.
  if (_files.size() < 2) {
    return;
  }
  std::string last = _files.back();
  replaceBackslashes(last);
  // Only a last name starting with the prefix (after backslash replacement) is taken: its
  // remainder becomes _destination and the name leaves the list. The other names keep their
  // backslashes.
  if (last.compare(0, HVC_PREFIX.size(), HVC_PREFIX) == 0) {
    _destination = last.substr(HVC_PREFIX.size());
    _files.pop_back();
  }
}

// An entry starting with '@' is replaced by the non-empty lines of the file named after the '@';
// other entries, empty ones included, are kept in order.
void TransferConfig::readFileList() {
  std::vector<std::string> files;
  files.reserve(_files.size());
  for (const std::string& entry : _files) {
    if (entry.empty() || entry[0] != '@') {
      files.push_back(entry);
      continue;
    }
    const std::string path = entry.substr(1);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      throw std::logic_error("response file not found: " + path);
    }
    std::string line;
    // getline keeps a trailing CR, so a list with CRLF line ends yields names ending in '\r' that
    // the check below refuses.
    while (std::getline(in, line)) {
      if (!line.empty()) {
        files.push_back(line);
      }
    }
  }
  // File lists travel line by line, so a name holding a line break would become two names.
  for (const std::string& name : files) {
    if (name.find_first_of("\r\n") != std::string::npos) {
      throw std::logic_error("file name holds a line break: " + escapeLineBreaks(name));
    }
  }
  _files = std::move(files);
}

void TransferConfig::validateTargetFileName() const {
  // A target name needs exactly one file, counted after list expansion and after the destination
  // was removed.
  if (!_targetFileName.empty() && _files.size() > 1) {
    throw std::logic_error(
        "cannot set target file name when multiple files to upload are specified");
  }
}

}  // namespace Halvoric::Qrv

// Engine property keys: every transfer setting travels as a text value in the variable table
// under PROPERTY_KEY_PREFIX + name. Values are text: numbers in decimal, switches "yes"/"no",
// multi-line values with their line breaks.
//
// PROP_KEY_* are the full keys; PROP_DEFAULT_* are the values the transfer library stores before
// the user's settings are applied; PROP_VALUE_* are fixed values that the library writes.
#ifndef FERRYBOX_MESSAGES_PROPERTY_KEYS_HPP
#define FERRYBOX_MESSAGES_PROPERTY_KEYS_HPP

#include <cstddef>

// The key prefix as a literal, for concatenation at compile time.
#define PROPERTY_KEY_PREFIX "com.halvoric.interactivetransfer.engine."

// Prefix of the connection keys a channel adds to the ITC parameters (followed by a dot and a
// suffix such as "port" or "agent").
#define PROPERTY_CONNECTION_PREFIX "com.halvoric.interactivetransfer.connection"

inline constexpr char PROP_KEY_PREFIX[] = PROPERTY_KEY_PREFIX;
inline constexpr size_t PROP_KEY_PREFIX_LENGTH = sizeof(PROPERTY_KEY_PREFIX) - 1;  // 40
inline constexpr char PROP_CONNECTION_PREFIX[] = PROPERTY_CONNECTION_PREFIX;

// Transfer direction and credentials.
inline constexpr char PROP_KEY_MODE[] = PROPERTY_KEY_PREFIX "mode";
inline constexpr char PROP_KEY_USER[] = PROPERTY_KEY_PREFIX "user";
inline constexpr char PROP_KEY_PASSWORD[] = PROPERTY_KEY_PREFIX "password";  // never logged
inline constexpr char PROP_KEY_CA_CERTIFICATE[] = PROPERTY_KEY_PREFIX "ca_certificate";

// Candidate servers and protocols.
inline constexpr char PROP_KEY_URL_LIST[] = PROPERTY_KEY_PREFIX "url_list";
inline constexpr char PROP_KEY_TRANSPORT[] = PROPERTY_KEY_PREFIX "transport";
inline constexpr char PROP_KEY_AGENT_LIST[] = PROPERTY_KEY_PREFIX "agent_list";
inline constexpr char PROP_KEY_ALLOW_UDP[] = PROPERTY_KEY_PREFIX "allow_udp";
inline constexpr char PROP_KEY_ALLOW_HTTP[] = PROPERTY_KEY_PREFIX "allow_http";
inline constexpr char PROP_KEY_UDP_USE_PORTRANGE[] = PROPERTY_KEY_PREFIX "udp.use_portrange";
inline constexpr char PROP_KEY_ENCRYPT[] = PROPERTY_KEY_PREFIX "encrypt";

// Files and folders.
inline constexpr char PROP_KEY_DIR_HANDLING_MODE[] = PROPERTY_KEY_PREFIX "dir_handling_mode";
inline constexpr char PROP_KEY_FILE_COLLISION_HANDLING[] =
    PROPERTY_KEY_PREFIX "file_collision_handling";
inline constexpr char PROP_KEY_RETRIES[] = PROPERTY_KEY_PREFIX "retries";
inline constexpr char PROP_KEY_BANDWIDTH_THROTTLE[] = PROPERTY_KEY_PREFIX "bandwidth_throttle";
inline constexpr char PROP_KEY_DESTINATION_DIR[] = PROPERTY_KEY_PREFIX "destination_dir";
inline constexpr char PROP_KEY_SANDBOX[] = PROPERTY_KEY_PREFIX "sandbox";
inline constexpr char PROP_KEY_STRIP_TARGET_PREFIX[] = PROPERTY_KEY_PREFIX "strip_target_prefix";
inline constexpr char PROP_KEY_STRIP_BASE_DIRS[] = PROPERTY_KEY_PREFIX "strip.base.dirs";
inline constexpr char PROP_KEY_TARGET_FILE_NAME[] = PROPERTY_KEY_PREFIX "target_file_name";
inline constexpr char PROP_KEY_SUBFOLDER[] = PROPERTY_KEY_PREFIX "subfolder";
inline constexpr char PROP_KEY_FILES[] = PROPERTY_KEY_PREFIX "files";
inline constexpr char PROP_KEY_SDK_FILES[] = PROPERTY_KEY_PREFIX "sdk_files";
inline constexpr char PROP_KEY_FOLLOW_SYMLINKS[] = PROPERTY_KEY_PREFIX "follow_symlinks";
inline constexpr char PROP_KEY_CERTIFIED_DELIVERY[] = PROPERTY_KEY_PREFIX "certified_delivery";

// Job header.
inline constexpr char PROP_KEY_HEADER_PACKAGEID[] = PROPERTY_KEY_PREFIX "header.packageid";
inline constexpr char PROP_KEY_HEADER_SESSION_ID[] = PROPERTY_KEY_PREFIX "header.session_id";
inline constexpr char PROP_KEY_HEADER_JOBGROUP[] = PROPERTY_KEY_PREFIX "header.jobgroup";
inline constexpr char PROP_KEY_HEADER_JOBNAMEPREFIX[] = PROPERTY_KEY_PREFIX "header.jobnameprefix";
inline constexpr char PROP_KEY_OBJECT_AGENT_PROFILE_NAME[] =
    PROPERTY_KEY_PREFIX "object_agent.profile_name";
inline constexpr char PROP_KEY_OBJECT_AGENT_PROFILE[] = PROPERTY_KEY_PREFIX "object_agent.profile";

// Logging and tracing.
inline constexpr char PROP_KEY_LOGGING[] = PROPERTY_KEY_PREFIX "logging";
inline constexpr char PROP_KEY_LOCKTRACE[] = PROPERTY_KEY_PREFIX "locktrace";
inline constexpr char PROP_KEY_SSLTRACE[] = PROPERTY_KEY_PREFIX "ssltrace";
inline constexpr char PROP_KEY_CERTIFICATEVALIDATE[] = PROPERTY_KEY_PREFIX "certificatevalidate";
inline constexpr char PROP_KEY_LOGGING_PATH[] = PROPERTY_KEY_PREFIX "logging.path";

// HTTP proxy for HTTP channels.
inline constexpr char PROP_KEY_HTTP_PROXY_HOST[] = PROPERTY_KEY_PREFIX "http.proxy_host";
inline constexpr char PROP_KEY_HTTP_PROXY_PORT[] = PROPERTY_KEY_PREFIX "http.proxy_port";

// Transport tuning (read from the ITC parameters or meant for the server).
inline constexpr char PROP_KEY_MANIFEST_BATCHSIZE[] = PROPERTY_KEY_PREFIX "manifest.batchsize";
inline constexpr char PROP_KEY_UDP_CEILING[] = PROPERTY_KEY_PREFIX "udp.ceiling";
inline constexpr char PROP_KEY_UDP_FLOOR[] = PROPERTY_KEY_PREFIX "udp.floor";
inline constexpr char PROP_KEY_UDP_AGGRESSIVENESS[] = PROPERTY_KEY_PREFIX "udp.aggressiveness";
inline constexpr char PROP_KEY_STREAMS[] = PROPERTY_KEY_PREFIX "streams";
inline constexpr char PROP_KEY_PROBELB[] = PROPERTY_KEY_PREFIX "probelb";

// Library keys.
inline constexpr char PROP_KEY_SERVERS[] = PROPERTY_KEY_PREFIX "servers";  // never sent
inline constexpr char PROP_KEY_FILE_CRYPT_CONFIG[] =
    PROPERTY_KEY_PREFIX "file_crypt_config";  // never sent, never logged
inline constexpr char PROP_KEY_SERVICE_DATA[] = PROPERTY_KEY_PREFIX "service_data";  // not logged
inline constexpr char PROP_KEY_STORAGE_CONFIG[] =
    PROPERTY_KEY_PREFIX "storage.config";                                  // never logged
inline constexpr char PROP_KEY_API_KEY[] = PROPERTY_KEY_PREFIX "api_key";  // never logged
inline constexpr char PROP_KEY_JSID[] = PROPERTY_KEY_PREFIX "jsId";
inline constexpr char PROP_KEY_TRANSFER_ID[] = PROPERTY_KEY_PREFIX "transfer_id";
inline constexpr char PROP_KEY_RESTARTS[] = PROPERTY_KEY_PREFIX "restarts";
inline constexpr char PROP_KEY_GENERATE_MANIFEST[] = PROPERTY_KEY_PREFIX "generate_manifest";
inline constexpr char PROP_KEY_SERVER_SIDE_ENCRYPTION[] =
    PROPERTY_KEY_PREFIX "server_side_encryption";

// Keys a channel adds to the ITC parameters besides the connection keys.
inline constexpr char PROP_KEY_OS_ARCH[] = "os.arch";
inline constexpr char PROP_KEY_OS_NAME[] = "os.name";
inline constexpr char PROP_KEY_OS_VERSION[] = "os.version";

// Library defaults.
inline constexpr char PROP_DEFAULT_ALLOW_UDP[] = "yes";
inline constexpr char PROP_DEFAULT_ALLOW_HTTP[] = "yes";
inline constexpr char PROP_DEFAULT_UDP_USE_PORTRANGE[] = "no";
inline constexpr char PROP_DEFAULT_ENCRYPT[] = "STRONG";
inline constexpr char PROP_DEFAULT_UPLOAD_DESTINATION_DIR[] = "%vuz_default_directory%";
inline constexpr char PROP_DEFAULT_FOLLOW_SYMLINKS[] = "true";
inline constexpr char PROP_DEFAULT_LOGGING[] = "fine";
inline constexpr char PROP_DEFAULT_CERTIFICATEVALIDATE[] = "yes";
inline constexpr char PROP_DEFAULT_UDP_AGGRESSIVENESS[] = "2";
inline constexpr char PROP_DEFAULT_STREAMS[] = "2";
inline constexpr char PROP_DEFAULT_PROBELB[] = "no";
inline constexpr char PROP_DEFAULT_RESTARTS[] = "4";

// What the engine uses when a key is absent.
inline constexpr int PROP_ENGINE_DEFAULT_RETRIES = 4;
inline constexpr int PROP_ENGINE_DEFAULT_MANIFEST_BATCHSIZE = 10;
inline constexpr char PROP_ENGINE_DEFAULT_JOBGROUP[] = "ParcelhubJteTransfers";
inline constexpr char PROP_ENGINE_DEFAULT_UPLOAD_JOBNAME[] = "CTE_Upload";
inline constexpr char PROP_ENGINE_DEFAULT_DOWNLOAD_JOBNAME[] = "CTE_Download";

// Values the library writes for mode.
inline constexpr char PROP_VALUE_MODE_SEND[] = "SEND";
inline constexpr char PROP_VALUE_MODE_RECEIVE[] = "RECEIVE";

// Separator of the names in a files value: backslash, backslash, n.
inline constexpr char PROP_FILES_SEPARATOR[] = "\\\\n";

#endif  // FERRYBOX_MESSAGES_PROPERTY_KEYS_HPP

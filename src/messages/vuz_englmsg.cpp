// The built-in English message catalogue. The texts of the rows are the engine's wording,
// kept exactly (including their spelling) because users and tests match on them.
#include "messages/vuz_englmsg.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace {

// clang-format off
constexpr _entrymsg_ b6163[] = {{1, "Insufficient memory available to initialize the CTE session."}};
// Each b<id> array lists the bodies of one message as {verbosity, text}. When a raw message is
// displayed, formatDisplay replaces each %name% in the chosen body with the raw message's field of
// that name: a header field such as _si, or a value the sender wrote as name=value. A reference
// here is only filled when the sender used exactly the same name.
constexpr _entrymsg_ b9021[] = {{1, "The specified transport '%transportProtocol%' is not supported"}};
constexpr _entrymsg_ b9022[] = {{1, "The specified agent name '%agentList%' is too long"}};
constexpr _entrymsg_ b9023[] = {{1, "The URL '%currentUrl%' from the URL list has invalid syntax"}};
constexpr _entrymsg_ b9165[] = {{1, "User %user% is not defined on '%host%'."}};
// Both this row and 9165 name the user and host, and this one also takes %dom%. A reference that
// has no matching value keeps its '%' and is copied as text. The exception is msg_print_raw_ex,
// which supplies a fill text, so "(unknown)" is shown in its place.
constexpr _entrymsg_ b9166[] = {{1, "User %user% is not defined on '%host%' or in domain '%dom%'."}};
constexpr _entrymsg_ b30011[] = {{1, "Unable to get type information for working directory '%dir%': %err%"}};
constexpr _entrymsg_ b30034[] = {{1, "Retry count exhausted for transmission of file '%name%' to '%host%'."}};
constexpr _entrymsg_ b30039[] = {{1, "Rename of the work file '%work%' to %name% fails: %err%"}};
constexpr _entrymsg_ b30060[] = {{1, "Byte count mismatch for file '%name%'."}};
constexpr _entrymsg_ b30084[] = {{1, "Invalid file response received from the target agent on '%host%': %resp%"}};
constexpr _entrymsg_ b30086[] = {{1, "Error closing file '%name%': %err%"}};
constexpr _entrymsg_ b30113[] = {{1, "Error writing work file '%name%': %err%"}};
constexpr _entrymsg_ b30117[] = {{1, "Internal error: File sequence %seq% not found on the verify list."}};
constexpr _entrymsg_ b30149[] = {{1, "Unable to decipher file resume location for file '%name%'."}};
constexpr _entrymsg_ b30150[] = {{1, "Unable to set the resume location for file '%name%': %err%"}};
constexpr _entrymsg_ b30151[] = {{1, "Unable to open source file '%name%': %err%"}};
constexpr _entrymsg_ b30185[] = {{1, "A file agent protocol bug forces termination of the transfer with '%host%'."}};
constexpr _entrymsg_ b30191[] = {{1, "Insufficient memory to process file '%name%'."}};
constexpr _entrymsg_ b30193[] = {{1, "The type of file '%name%' is not supported."}};
constexpr _entrymsg_ b30199[] = {{1, "Unable to create the directory '%name%': %err%"}};
constexpr _entrymsg_ b30202[] = {{1, "Unable to open the work file for '%name%': %err%"}};
constexpr _entrymsg_ b30268[] = {{1, "File name '%file%' is not the dummy file size required for null transfers."}};
constexpr _entrymsg_ b30275[] = {{1, "Unsupported message digest ID '%mdid%' received in file response from target agent '%host%'."}};
constexpr _entrymsg_ b30276[] = {{1, "File error occurred during generation of message digest for file '%file%' end block test: %err%"}};
constexpr _entrymsg_ b30277[] = {{1, "Message digest length '%mdlen%' for file '%file%' end block test exceeds maximum length '%mxlen%."}};
constexpr _entrymsg_ b30278[] = {{1, "Message digest comparison failure during end block test for source file '%file%'."}};
constexpr _entrymsg_ b30279[] = {{1, "Insufficient memory for storage of file '%file%' end block test information."}};
constexpr _entrymsg_ b41000[] = {{1, "Internal error: Attempt to read from the %type% chanel to '%server%' which is not in the logged on state."}};
constexpr _entrymsg_ b41001[] = {{1, "Error reading from the %type% channel to '%server%': %err%"}};
constexpr _entrymsg_ b41002[] = {{1, "Internal error: Attempt to write to the %type% channel to '%server%' which is not in the logged on state."}};
constexpr _entrymsg_ b41003[] = {{1, "Error writing on the %type% channel to '%server%': %err%"}};
// Rows 41004 to 41008 share one prefix, and only 41004, 41006 and 41007 take %err%. The sender
// picks the row that matches the failure rather than passing the cause as text.
constexpr _entrymsg_ b41004[] = {{1, "The SSL handshake with '%server%' fails: %err%"}};
constexpr _entrymsg_ b41005[] = {{1, "The SSL handshake with '%server%' fails: Transport layer connection lost"}};
constexpr _entrymsg_ b41006[] = {{1, "The SSL handshake with '%server%' fails: Transport layer error: %err%"}};
constexpr _entrymsg_ b41007[] = {{1, "The SSL handshake with '%server%' fails: Transport layer wait error: %err%"}};
constexpr _entrymsg_ b41008[] = {{1, "The SSL handshake with '%server%' has timed out."}};
constexpr _entrymsg_ b41009[] = {{1, "Internal error while encrypting the password."}};
constexpr _entrymsg_ b41010[] = {{1, "Insufficient memory available for channel block initialization."}};
constexpr _entrymsg_ b41011[] = {{1, "Unexpected message received during channel initialization: %msg%"}};
constexpr _entrymsg_ b41012[] = {{1, "Unable to create the SSL handle for communicating with '%server%': %err%"}};
constexpr _entrymsg_ b41014[] = {{1, "Insufficient memory available for a %msglen% byte message buffer."}};
constexpr _entrymsg_ b41015[] = {{1, "The server '%server%' certificate  presented during the SSL handshake has been rejected: %err%"}};
constexpr _entrymsg_ b41016[] = {{1, "Insufficient memory available to complete the connection to '%server%'."}};
constexpr _entrymsg_ b41018[] = {{1, "Deferred error reading from channel to '%server%': %err%"}};
constexpr _entrymsg_ b41019[] = {{1, "Internal error: Unsupported protocol code %code% specified on channel connect to '%server%'."}};
constexpr _entrymsg_ b41020[] = {{1, "Internal error: Attempt to connect the %type% channel to '%server%' which is not in the idle state."}};
constexpr _entrymsg_ b41021[] = {{1, "Unexpected failure of the the %type% channel transport wait for events loop."}};
constexpr _entrymsg_ b41022[] = {{1, "Internal error: Attempt to logon to the %type% channel to '%server%' which is not in the connected state."}};
constexpr _entrymsg_ b41023[] = {{1, "The %type% channel initialization was aborted by the application."}};
constexpr _entrymsg_ b41025[] = {{1, "Internal error: Attempt to reestablish the %type% channel SSL communication with '%server%' which is not in the logged on state."}};
// This body has no references, so it is shown exactly as written, whatever fields the raw message
// carries.
constexpr _entrymsg_ b41027[] = {{1, "Invalid credentials: login rejected"}};
constexpr _entrymsg_ b41028[] = {{1, "File '%filename%' could not be located"}};
constexpr _entrymsg_ b41029[] = {{1, "None of the files specified were found"}};
constexpr _entrymsg_ b41100[] = {{1, "The configuration properties do not contain the trusted Cerificate Authority certificate."}};
constexpr _entrymsg_ b41101[] = {{1, "The configuration properties do not contain complete agent/protocol information."}};
constexpr _entrymsg_ b41102[] = {{1, "Unable to load the Certificate Authority certificate found in the configuration properties."}};
constexpr _entrymsg_ b41103[] = {{1, "Insufficient memory available to process the Certificate Authority certificate."}};
constexpr _entrymsg_ b41104[] = {{1, "Insufficient memory available to create the CTE session"}};
constexpr _entrymsg_ b41105[] = {{1, "The transfer mode from the configuration is missing or invalid."}};
constexpr _entrymsg_ b41106[] = {{1, "The specified encryption '%encrypt%' is not supported."}};
constexpr _entrymsg_ b41107[] = {{1, "Unable to create the SSL context for communicating with '%server%': %err%"}};
// This body already ends in a line feed, so formatDisplay adds none of its own and the display
// still ends in exactly one.
constexpr _entrymsg_ b41108[] = {{1, "Unable to bind the CA certificate to SSL context for communication with '%server%': %err%\n"}};
constexpr _entrymsg_ b41109[] = {{1, "The configuration properties do not contain complete user credentials for the agent."}};
constexpr _entrymsg_ b41110[] = {{1, "The creation of the control channel to '%server%' failed."}};
constexpr _entrymsg_ b41111[] = {{1, "The creation of the data channel to '%server%' failed."}};
constexpr _entrymsg_ b41112[] = {{1, "Error reading from the data channel to %server%: %err%"}};
constexpr _entrymsg_ b41113[] = {{1, "Received a %type% data element header with an invalid length field of %len%."}};
// This reference has a blank before its closing '%'. formatDisplay first looks for a field named
// "server " and, finding none, trims the blanks and looks up "server", so a sender's server=...
// value still fills it.
constexpr _entrymsg_ b41114[] = {{1, "Unable to start the '%server %' data element processing thread."}};
constexpr _entrymsg_ b41115[] = {{1, "A malformed '%type%' data element was received from '%server%'."}};
constexpr _entrymsg_ b41116[] = {{1, "Unexpected file sequence %seq% specified on a %type% data element from '%server%'."}};
constexpr _entrymsg_ b41118[] = {{1, "Unable to determine the existence of file '%file%' to see if it should be downloaded: %err%"}};
constexpr _entrymsg_ b41119[] = {{1, "File '%file%' will not be transferred: it is a symbolic link."}};
// The rows for files that will not be transferred because of their type (41119 to 41123) carry
// MSG_CAT_FILESYSTEM rather than MSG_CAT_APPLICATION. A display category mask can therefore show
// or hide them separately from the other transfer errors.
constexpr _entrymsg_ b41120[] = {{1, "File '%file%' will not be transferred: it is a character device."}};
constexpr _entrymsg_ b41121[] = {{1, "File '%file%' will not be transferred: it is a block device."}};
constexpr _entrymsg_ b41122[] = {{1, "File '%file%' will not be transferred: it is a FIFO."}};
constexpr _entrymsg_ b41123[] = {{1, "File '%file%' will not be transferred: it is neither a regular file nor a folder."}};
// The retry value is shown exactly as the sender formatted it. The "0" in the text is fixed
// wording, not a reference.
constexpr _entrymsg_ b41125[] = {{1, "The specified file retry count of '%retries%' is invalid - a retry count of 0 will be assumed."}};
constexpr _entrymsg_ b41126[] = {{1, "The attempt to change the data channel to data mode failed."}};
constexpr _entrymsg_ b41128[] = {{1, "Communication error with %server%: Received an unexpected %type% data element."}};
constexpr _entrymsg_ b41129[] = {{1, "File '%name%' is too large for the local file system."}};
constexpr _entrymsg_ b41130[] = {{1, "The file name '%name%' is too long for the local file system."}};
constexpr _entrymsg_ b41131[] = {{1, "Internal error: Unsupported file dispostion '%disp%' request for file '%name%'."}};
constexpr _entrymsg_ b41132[] = {{1, "No destination directory found in the configuration properties."}};
constexpr _entrymsg_ b41133[] = {{1, "Invalid command received from the remote agent: %cmd%"}};
constexpr _entrymsg_ b41134[] = {{1, "Unable to start any control channel connector threads."}};
constexpr _entrymsg_ b41135[] = {{1, "The control channel connection to '%server%' has timed out."}};
constexpr _entrymsg_ b41136[] = {{1, "Unable to peserve the file times for file '%s': %err%"}};
constexpr _entrymsg_ b41137[] = {{1, "The control channel to '%server%' has failed."}};
constexpr _entrymsg_ b41139[] = {{1, "The agent initialization on '%server%' has failed."}};
constexpr _entrymsg_ b41140[] = {{1, "The session is being canceled in response to a cancel request."}};
constexpr _entrymsg_ b41141[] = {{1, "Insufficient memory available to process a cancel request."}};
// Values reach a body as text, so the proxy name or port appears exactly as the sender's
// conversion produced it, with no parsing or checking here.
constexpr _entrymsg_ b41142[] = {{1, "The HTTP proxy host name '%proxy%' specified in the configuration properties is too long."}};
constexpr _entrymsg_ b41143[] = {{1, "The HTTP proxy port '%port%' specified in the configuration properties is not valid."}};
constexpr _entrymsg_ b41144[] = {{1, "Unsupported file response version %ver% received from the target agent on '%server%'."}};
constexpr _entrymsg_ b41145[] = {{1, "Invalid file response code '%code%' received for file sequence %seq% from '%server%'."}};
constexpr _entrymsg_ b41146[] = {{1, "No sandbox directory found in the configuration properties."}};
constexpr _entrymsg_ b41147[] = {{1, "File '%name%' will not be transferred. It is not of a transferable file type."}};
// Our own entry: no alternative of the first candidate answered the load-balancer probe.
constexpr _entrymsg_ b41148[] = {{1, "The load-balancer probe of '%server%' failed: %err%"}};
// Our own entries: an upload source that changed while it was sent, a folder that cannot be
// read, and a folder entry whose status cannot be read.
constexpr _entrymsg_ b41149[] = {{1, "File '%name%' changed while it was sent: %reason%"}};
constexpr _entrymsg_ b41150[] = {{1, "Unable to read the folder '%name%': %err%"}};
constexpr _entrymsg_ b41151[] = {{1, "Unable to get the status of '%name%': %err%"}};
constexpr _entrymsg_ b41200[] = {{1, "Insufficient memory available to process the file manifest decriptors or manifest responses."}};
constexpr _entrymsg_ b41201[] = {{1, "Unsupported file header version %ver% received in a file manifest descriptor."}};
// The Zlib rows use %error%, not the %err% that most other rows use. The sender must write
// error=... for these references to fill.
constexpr _entrymsg_ b41202[] = {{1, "Zlib deflation error %error% processing manifest file responses."}};
constexpr _entrymsg_ b41203[] = {{1, "Unsupported file response version %ver% received in a manifest file response."}};
constexpr _entrymsg_ b41204[] = {{1, "Zlib deflation error %error% processing manifest file descriptors."}};
constexpr _entrymsg_ b41206[] = {{1, "Zlib inflation error %error% processing manifest file responses."}};
constexpr _entrymsg_ b41207[] = {{1, "Zlib inflation error %error% processing manifest file descriptors."}};
// Our own entry: a peer's manifest record that fails the decoder's bounds checks.
constexpr _entrymsg_ b41208[] = {{1, "Malformed manifest %kind% record received: %reason%."}};
constexpr _entrymsg_ b41300[] = {{1, "Unable to create a TCP socket for communication with '%server%': %err%"}};
constexpr _entrymsg_ b41301[] = {{1, "Unable to establish a TCP connection with '%server%:%port%': %err%"}};
constexpr _entrymsg_ b41302[] = {{1, "Insufficient memory available to initialize a TCP transport channel for communication with '%server%"}};
constexpr _entrymsg_ b41303[] = {{1, "Internal error: TCP channel %api% API call aborted because the TCP session is in an incorrect state."}};
constexpr _entrymsg_ b41400[] = {{1, "Unable to create an HTTP session for communication with '%server%': %err%"}};
constexpr _entrymsg_ b41401[] = {{1, "Unable to establish an HTTP connection with '%server%:%port%': %err%"}};
constexpr _entrymsg_ b41402[] = {{1, "Insufficient memory available to initialize an HTTP transport channel for communication with '%server%"}};
// httptrans_select is plain text with no '%' around it, so it is always printed as written.
constexpr _entrymsg_ b41403[] = {{1, "HTTP session error: httptrans_select call failed: %err%"}};
constexpr _entrymsg_ b41404[] = {{1, "Internal error: HTTP channel %api% API call aborted because the HTTP session is in an incorrect state."}};
constexpr _entrymsg_ b41405[] = {{1, "Invalid HTTP proxy specification specified for communication with '%server%'."}};
constexpr _entrymsg_ b41500[] = {{1, "Unable to create a UDP socket for communication with '%server%': %err%"}};
constexpr _entrymsg_ b41501[] = {{1, "Unable to create a UDP session for communication with '%server%': %err%"}};
constexpr _entrymsg_ b41502[] = {{1, "Unable to establish a UDP session connection with '%server%:%port%': %err%"}};
constexpr _entrymsg_ b41504[] = {{1, "Unable to establish a UDP connection for communication with '%server%': %err%"}};
constexpr _entrymsg_ b41505[] = {{1, "Insufficient memory available to initialize a UDP transport channel for communication with '%server%"}};
constexpr _entrymsg_ b41506[] = {{1, "Internal error: udptrans_select call failed: %err%"}};
constexpr _entrymsg_ b41507[] = {{1, "Internal error: UDP channel %api% API call aborted because the UDP session is in an incorrect state."}};
constexpr _entrymsg_ b41508[] = {{1, "No remote UDP connection ID specified for communication with '%server%'."}};
constexpr _entrymsg_ b41509[] = {{1, "Unable to resolve the address of the relay '%relay%' for the UDP channel to '%server%'."}};
constexpr _entrymsg_ b60016[] = {{1, "Error message from the '%host%' agent: %err%"}};
// 60065 is one of three rows in MSG_CAT_NETWORK, together with 41148 and 41509. The other
// transport errors are in MSG_CAT_APPLICATION.
constexpr _entrymsg_ b60065[] = {{1, "No heart beats from the remote %type% agent on %host% for %sec% seconds: Assuming connection failure."}};
constexpr _entrymsg_ b60102[] = {{1, "The agent bandwidth throttle specification must be a valid, non-negative number."}};
// A body that is only %msg% passes the sender's msg value through, changed only by the display
// prefix and control-character filtering. With no msg field, formatDisplay keeps both '%' signs
// and shows the text "%msg%" itself, or "(unknown)" when msg_print_raw_ex is used.
constexpr _entrymsg_ b60148[] = {{1, "%msg%"}};
// msg_catalog_body returns the first body whose verbosity is at least the requested one. A request
// of 0 or 1 gives the bare "%msg%", and 2 or more gives the second body, whose %_si% is the raw
// header's source-information field. In FMT_SCHEDULER the second body's line feed is shown as
// "<BR>".
constexpr _entrymsg_ b60149[] = {{1, "%msg%"}, {2, "Message from the %_si%:\n    %msg%"}};
// Same bodies as 60149; only the category differs in the table (MSG_CAT_PROCERROR against
// MSG_CAT_PROCINFO). The category mask can therefore filter the two apart, and the scheduler
// format names them differently.
constexpr _entrymsg_ b60150[] = {{1, "%msg%"}, {2, "Message from the %_si%:\n    %msg%"}};

// Rows are {next_entry, msg_id, category, msg_list_count, msg_list}. next_entry starts null and is
// linked by buildCategoryLookupTable, which is why the table is not const. msg_list_count must
// equal the length of its b-array, because msg_catalog_body reads msg_list up to index count - 1;
// both two-body rows give 2. category must be one MSG_CAT_ bit: it is tested against the display
// mask, and msg_category_name names only single bits.
_catentry_ g_entries[] = {
    {nullptr, 6163, MSG_CAT_APPLICATION, 1, b6163},
    {nullptr, 9021, MSG_CAT_CONFIGURATION, 1, b9021},
    {nullptr, 9022, MSG_CAT_CONFIGURATION, 1, b9022},
    {nullptr, 9023, MSG_CAT_CONFIGURATION, 1, b9023},
    {nullptr, 9165, MSG_CAT_APPLICATION, 1, b9165},
    {nullptr, 9166, MSG_CAT_APPLICATION, 1, b9166},
    {nullptr, 30011, MSG_CAT_APPLICATION, 1, b30011},
    {nullptr, 30034, MSG_CAT_APPLICATION, 1, b30034},
    {nullptr, 30039, MSG_CAT_APPLICATION, 1, b30039},
    {nullptr, 30060, MSG_CAT_APPLICATION, 1, b30060},
    {nullptr, 30084, MSG_CAT_APPLICATION, 1, b30084},
    {nullptr, 30086, MSG_CAT_APPLICATION, 1, b30086},
    {nullptr, 30113, MSG_CAT_APPLICATION, 1, b30113},
    {nullptr, 30117, MSG_CAT_APPLICATION, 1, b30117},
    {nullptr, 30149, MSG_CAT_APPLICATION, 1, b30149},
    {nullptr, 30150, MSG_CAT_APPLICATION, 1, b30150},
    {nullptr, 30151, MSG_CAT_APPLICATION, 1, b30151},
    {nullptr, 30185, MSG_CAT_APPLICATION, 1, b30185},
    {nullptr, 30191, MSG_CAT_APPLICATION, 1, b30191},
    {nullptr, 30193, MSG_CAT_APPLICATION, 1, b30193},
    {nullptr, 30199, MSG_CAT_APPLICATION, 1, b30199},
    {nullptr, 30202, MSG_CAT_APPLICATION, 1, b30202},
    {nullptr, 30268, MSG_CAT_APPLICATION, 1, b30268},
    {nullptr, 30275, MSG_CAT_APPLICATION, 1, b30275},
    {nullptr, 30276, MSG_CAT_APPLICATION, 1, b30276},
    {nullptr, 30277, MSG_CAT_APPLICATION, 1, b30277},
    {nullptr, 30278, MSG_CAT_APPLICATION, 1, b30278},
    {nullptr, 30279, MSG_CAT_APPLICATION, 1, b30279},
    {nullptr, 41000, MSG_CAT_APPLICATION, 1, b41000},
    {nullptr, 41001, MSG_CAT_APPLICATION, 1, b41001},
    {nullptr, 41002, MSG_CAT_APPLICATION, 1, b41002},
    {nullptr, 41003, MSG_CAT_APPLICATION, 1, b41003},
    {nullptr, 41004, MSG_CAT_APPLICATION, 1, b41004},
    {nullptr, 41005, MSG_CAT_APPLICATION, 1, b41005},
    {nullptr, 41006, MSG_CAT_APPLICATION, 1, b41006},
    {nullptr, 41007, MSG_CAT_APPLICATION, 1, b41007},
    {nullptr, 41008, MSG_CAT_APPLICATION, 1, b41008},
    {nullptr, 41009, MSG_CAT_APPLICATION, 1, b41009},
    {nullptr, 41010, MSG_CAT_APPLICATION, 1, b41010},
    {nullptr, 41011, MSG_CAT_APPLICATION, 1, b41011},
    {nullptr, 41012, MSG_CAT_APPLICATION, 1, b41012},
    {nullptr, 41014, MSG_CAT_APPLICATION, 1, b41014},
    {nullptr, 41015, MSG_CAT_APPLICATION, 1, b41015},
    {nullptr, 41016, MSG_CAT_APPLICATION, 1, b41016},
    {nullptr, 41018, MSG_CAT_APPLICATION, 1, b41018},
    {nullptr, 41019, MSG_CAT_APPLICATION, 1, b41019},
    {nullptr, 41020, MSG_CAT_APPLICATION, 1, b41020},
    {nullptr, 41021, MSG_CAT_APPLICATION, 1, b41021},
    {nullptr, 41022, MSG_CAT_APPLICATION, 1, b41022},
    {nullptr, 41023, MSG_CAT_APPLICATION, 1, b41023},
    {nullptr, 41025, MSG_CAT_APPLICATION, 1, b41025},
    {nullptr, 41027, MSG_CAT_APPLICATION, 1, b41027},
    {nullptr, 41028, MSG_CAT_APPLICATION, 1, b41028},
    {nullptr, 41029, MSG_CAT_APPLICATION, 1, b41029},
    {nullptr, 41100, MSG_CAT_APPLICATION, 1, b41100},
    {nullptr, 41101, MSG_CAT_APPLICATION, 1, b41101},
    {nullptr, 41102, MSG_CAT_APPLICATION, 1, b41102},
    {nullptr, 41103, MSG_CAT_APPLICATION, 1, b41103},
    {nullptr, 41104, MSG_CAT_APPLICATION, 1, b41104},
    {nullptr, 41105, MSG_CAT_APPLICATION, 1, b41105},
    {nullptr, 41106, MSG_CAT_APPLICATION, 1, b41106},
    {nullptr, 41107, MSG_CAT_APPLICATION, 1, b41107},
    {nullptr, 41108, MSG_CAT_APPLICATION, 1, b41108},
    {nullptr, 41109, MSG_CAT_APPLICATION, 1, b41109},
    {nullptr, 41110, MSG_CAT_APPLICATION, 1, b41110},
    {nullptr, 41111, MSG_CAT_APPLICATION, 1, b41111},
    {nullptr, 41112, MSG_CAT_APPLICATION, 1, b41112},
    {nullptr, 41113, MSG_CAT_APPLICATION, 1, b41113},
    {nullptr, 41114, MSG_CAT_APPLICATION, 1, b41114},
    {nullptr, 41115, MSG_CAT_APPLICATION, 1, b41115},
    {nullptr, 41116, MSG_CAT_APPLICATION, 1, b41116},
    {nullptr, 41118, MSG_CAT_APPLICATION, 1, b41118},
    {nullptr, 41119, MSG_CAT_FILESYSTEM, 1, b41119},
    {nullptr, 41120, MSG_CAT_FILESYSTEM, 1, b41120},
    {nullptr, 41121, MSG_CAT_FILESYSTEM, 1, b41121},
    {nullptr, 41122, MSG_CAT_FILESYSTEM, 1, b41122},
    {nullptr, 41123, MSG_CAT_FILESYSTEM, 1, b41123},
    {nullptr, 41125, MSG_CAT_APPLICATION, 1, b41125},
    {nullptr, 41126, MSG_CAT_APPLICATION, 1, b41126},
    {nullptr, 41128, MSG_CAT_APPLICATION, 1, b41128},
    {nullptr, 41129, MSG_CAT_APPLICATION, 1, b41129},
    {nullptr, 41130, MSG_CAT_APPLICATION, 1, b41130},
    {nullptr, 41131, MSG_CAT_APPLICATION, 1, b41131},
    {nullptr, 41132, MSG_CAT_APPLICATION, 1, b41132},
    {nullptr, 41133, MSG_CAT_APPLICATION, 1, b41133},
    {nullptr, 41134, MSG_CAT_APPLICATION, 1, b41134},
    {nullptr, 41135, MSG_CAT_APPLICATION, 1, b41135},
    {nullptr, 41136, MSG_CAT_APPLICATION, 1, b41136},
    {nullptr, 41137, MSG_CAT_APPLICATION, 1, b41137},
    {nullptr, 41139, MSG_CAT_APPLICATION, 1, b41139},
    {nullptr, 41140, MSG_CAT_APPLICATION, 1, b41140},
    {nullptr, 41141, MSG_CAT_APPLICATION, 1, b41141},
    {nullptr, 41142, MSG_CAT_APPLICATION, 1, b41142},
    {nullptr, 41143, MSG_CAT_APPLICATION, 1, b41143},
    {nullptr, 41144, MSG_CAT_APPLICATION, 1, b41144},
    {nullptr, 41145, MSG_CAT_APPLICATION, 1, b41145},
    {nullptr, 41146, MSG_CAT_APPLICATION, 1, b41146},
    {nullptr, 41147, MSG_CAT_APPLICATION, 1, b41147},
    {nullptr, 41148, MSG_CAT_NETWORK, 1, b41148},
    {nullptr, 41149, MSG_CAT_APPLICATION, 1, b41149},
    {nullptr, 41150, MSG_CAT_APPLICATION, 1, b41150},
    {nullptr, 41151, MSG_CAT_APPLICATION, 1, b41151},
    {nullptr, 41200, MSG_CAT_APPLICATION, 1, b41200},
    {nullptr, 41201, MSG_CAT_APPLICATION, 1, b41201},
    {nullptr, 41202, MSG_CAT_APPLICATION, 1, b41202},
    {nullptr, 41203, MSG_CAT_APPLICATION, 1, b41203},
    {nullptr, 41204, MSG_CAT_APPLICATION, 1, b41204},
    {nullptr, 41206, MSG_CAT_APPLICATION, 1, b41206},
    {nullptr, 41207, MSG_CAT_APPLICATION, 1, b41207},
    {nullptr, 41208, MSG_CAT_APPLICATION, 1, b41208},
    {nullptr, 41300, MSG_CAT_APPLICATION, 1, b41300},
    {nullptr, 41301, MSG_CAT_APPLICATION, 1, b41301},
    {nullptr, 41302, MSG_CAT_APPLICATION, 1, b41302},
    {nullptr, 41303, MSG_CAT_APPLICATION, 1, b41303},
    {nullptr, 41400, MSG_CAT_APPLICATION, 1, b41400},
    {nullptr, 41401, MSG_CAT_APPLICATION, 1, b41401},
    {nullptr, 41402, MSG_CAT_APPLICATION, 1, b41402},
    {nullptr, 41403, MSG_CAT_APPLICATION, 1, b41403},
    {nullptr, 41404, MSG_CAT_APPLICATION, 1, b41404},
    {nullptr, 41405, MSG_CAT_APPLICATION, 1, b41405},
    {nullptr, 41500, MSG_CAT_APPLICATION, 1, b41500},
    {nullptr, 41501, MSG_CAT_APPLICATION, 1, b41501},
    {nullptr, 41502, MSG_CAT_APPLICATION, 1, b41502},
    {nullptr, 41504, MSG_CAT_APPLICATION, 1, b41504},
    {nullptr, 41505, MSG_CAT_APPLICATION, 1, b41505},
    {nullptr, 41506, MSG_CAT_APPLICATION, 1, b41506},
    {nullptr, 41507, MSG_CAT_APPLICATION, 1, b41507},
    {nullptr, 41508, MSG_CAT_APPLICATION, 1, b41508},
    {nullptr, 41509, MSG_CAT_NETWORK, 1, b41509},
    {nullptr, 60016, MSG_CAT_APPLICATION, 1, b60016},
    {nullptr, 60065, MSG_CAT_NETWORK, 1, b60065},
    {nullptr, 60102, MSG_CAT_CONFIGURATION, 1, b60102},
    {nullptr, 60148, MSG_CAT_APPLICATION, 1, b60148},
    {nullptr, 60149, MSG_CAT_PROCINFO, 2, b60149},
    {nullptr, 60150, MSG_CAT_PROCERROR, 2, b60150},
};
// clang-format on

constexpr int kEntryCount = static_cast<int>(sizeof(g_entries) / sizeof(g_entries[0]));

// Returns the smallest power of two that is at least n, starting from 2. The table has 135 rows,
// so b runs 2, 4, ..., 128, 256 and kBucketCount is 256, which gives at least one bucket per
// entry.
constexpr int bucketCountFor(int n) {
  int b = 2;
  while (b < n)
    b *= 2;
  return b;
}
constexpr int kBucketCount = bucketCountFor(kEntryCount);
// Counts the bits needed to index kBucketCount buckets. With 256 buckets the loop stops at 8,
// because 1 << 8 == 256; since kBucketCount is a power of two, 1 << kBucketBits equals it exactly.
constexpr int bucketBits() {
  int bits = 0;
  while ((1 << bits) < kBucketCount)
    ++bits;
  return bits;
}
constexpr int kBucketBits = bucketBits();
// bucketOf shifts a 16-bit product right by 16 - kBucketBits. More than 16 bits would make that
// shift count negative.
static_assert(kBucketBits <= 16, "bucket hash works on 16-bit ids");

// Bucket heads, indexed by bucketOf. Namespace-scope storage starts as all null pointers, so a
// look-up in a bucket that no entry hashes to ends at once with null.
_catentry_* g_buckets[kBucketCount];
// Serialises buildCategoryLookupTable and termCategoryLookupTable against each other. Look-ups
// never take it.
std::mutex g_buildMutex;
bool g_chainsFilled = false;  // guarded by g_buildMutex; chains never change once filled
// Tells msg_catalog_lookup whether to walk the chains. It is stored with release after the chains
// are filled and read with acquire, so a reader that sees true also sees every next_entry and
// g_buckets write made by the build.
std::atomic<bool> g_useBuckets{false};

// buckets stays null until the first build and goes back to null on term. bucketCount is reported
// even while the buckets are unused.
CAT g_catalog = {"\"Message Catalog 1.0\"", kEntryCount, g_entries, nullptr, kBucketCount};

// Multiplicative hash of the id's low 16 bits: the product is masked to 16 bits and its top
// kBucketBits bits choose the bucket. With 8 bits, id 6163 gives 6163 * 40503 = 249619989, masked
// to 58901, shifted right by 8 to bucket 230. Ids that differ only above bit 15 share a bucket,
// and the chain walk compares the full id.
unsigned bucketOf(int msgId) {
  const uint32_t low = static_cast<uint32_t>(msgId) & 0xFFFFu;
  return ((low * 40503u) & 0xFFFFu) >> (16 - kBucketBits);
}

}  // namespace

// Returns the address of the static catalogue, which is never null. Its fields are shared by every
// caller and change only through build and term.
const CAT* msg_catalog(void) {
  return &g_catalog;
}

// The mutex makes concurrent first calls fill the chains only once. A build after a term skips the
// fill, because the chains were left unchanged, and only publishes the buckets again.
int buildCategoryLookupTable(void) {
  std::lock_guard<std::mutex> guard(g_buildMutex);
  if (!g_chainsFilled) {
    // Append each entry to its bucket's chain in table order, so a look-up finds the first
    // entry with an id.
    _catentry_* tails[kBucketCount] = {};
    // tails[b] tracks the last entry of each chain during this pass, so each append takes constant
    // time. It can be local because the chains are never extended after the first build.
    for (auto& entry : g_entries) {
      const unsigned b = bucketOf(entry.msg_id);
      // Clears any old link, so the last entry appended to a chain ends it.
      entry.next_entry = nullptr;
      if (tails[b] == nullptr) {
        g_buckets[b] = &entry;
      } else {
        tails[b]->next_entry = &entry;
      }
      tails[b] = &entry;
    }
    // Set while the mutex is still held, so a concurrent term or build cannot see a half-filled
    // state.
    g_chainsFilled = true;
  }
  g_catalog.buckets = g_buckets;
  // Published last: look-ups switch to the chains only after every link is in place.
  g_useBuckets.store(true, std::memory_order_release);
  return 1;
}

// A reader already walking a chain can finish, since the chains and g_buckets stay intact. Only
// the flag and catalog.buckets change, and look-ups made after this go back to the linear scan.
void termCategoryLookupTable(void) {
  std::lock_guard<std::mutex> guard(g_buildMutex);
  g_useBuckets.store(false, std::memory_order_release);
  g_catalog.buckets = nullptr;
}

const _catentry_* msg_catalog_lookup(int msgId) {
  // Both paths give the same answer. Chains keep table order and equal ids hash to the same
  // bucket, so the first match on a chain is also the first match in the table.
  if (g_useBuckets.load(std::memory_order_acquire)) {
    for (const _catentry_* e = g_buckets[bucketOf(msgId)]; e != nullptr; e = e->next_entry) {
      if (e->msg_id == msgId)
        return e;
    }
    return nullptr;
  }
  // Linear scan, used before the first build and after a term, so a look-up never depends on the
  // bucket table being ready.
  for (const auto& entry : g_entries) {
    if (entry.msg_id == msgId)
      return &entry;
  }
  return nullptr;
}

// Chooses a body by verbosity: the first body, in list order, whose verbosity is at least the
// requested one, else the last body. For 60149, with bodies at 1 and 2, a request of 1 gives the
// first body, 2 gives the second, and 3 finds none and falls back to the last, which is also the
// second.
const char* msg_catalog_body(const _catentry_* entry, int verbosity) {
  // A null entry (msg_catalog_lookup's not-found result) or an entry with no bodies gives the
  // empty string, so the result can always be used as text.
  if (entry == nullptr || entry->msg_list_count <= 0)
    return "";
  for (int i = 0; i < entry->msg_list_count; ++i) {
    if (entry->msg_list[i].verbosity >= verbosity)
      return entry->msg_list[i].msg_body;
  }
  return entry->msg_list[entry->msg_list_count - 1].msg_body;
}

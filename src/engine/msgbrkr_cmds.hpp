// Broker command codec: between the XML-RPC text of a broker command and the engine's command
// record, plus the builders of every document and control line the client sends back.
//
// A broker command arrives on the control channel as "command: BROKERCMD <envelope>", where
// the envelope is an <XMLCMD> element holding optional <originator_jid>, <cmd_origin> and
// <run_released> elements and one document (normally a <methodCall>). Line feeds inside the
// XML travel as bytes 0xFF, in both directions. A method call carries three <param> structs:
// the "header" (managername, cmdsource), the "cmdproperties" (cmdpriority, cmdtransid) and the
// command's own parameters.
//
// Everything written is XML-escaped and bounded by the caller's buffer; a builder never writes
// past `size` and always leaves a terminated text. Numbers read from parameters are checked
// completely (digits only, within range); an unreadable number counts as not given.
//
// The functions hold no state and may be called from any thread (parsing serialises on the
// XML tree's shared parser).
#ifndef FERRYBOX_ENGINE_MSGBRKR_CMDS_HPP
#define FERRYBOX_ENGINE_MSGBRKR_CMDS_HPP

#include <cstddef>
#include <cstdint>

#include "engine/brkr_xmltree.hpp"
#include "messages/miob.hpp"

#define BRKRCMD_BUFFER_SIZE 16384   // response and forwarding buffers
#define BRKRCMD_SMALL_VALUE 128     // inline room of a parameter value
#define BRKRCMD_FAULT_INVALID 1010  // fault code of an unknown method
#define BRKRCMD_FAULT_INVALID_TEXT "Invalid message broker command received"

typedef enum XML_RPC_DATA_TYPE {
  RPC_INT = 0,
  RPC_BOOL = 1,
  RPC_STRING = 2,
  RPC_DOUBLE = 3,
  RPC_DATETIME = 4,
  RPC_BASE64 = 5,
  RPC_STRUCT = 6,
  RPC_ARRAY = 7,
} XML_RPC_DATA_TYPE;

typedef enum BROKER_CMD_ID {
  BRKRCMD_SETBANDWITH = 0,
  BRKRCMD_SETUPUDPTHRESHOLD = 1,
  BRKRCMD_CANCEL = 2,
  BRKRCMD_COMPONENT_WAIT = 3,
  BRKRCMD_COMPONENT_RUN = 4,
  BRKRCMD_CERT_BROADCAST = 5,
  BRKRCMD_REQBANDWIDTH = 6,
  BRKRCMD_REQUPUDPTHRESHOLD = 7,
  BRKRCMD_REQCOMPONENT_RUN = 8,
  BRKRCMD_REQTEMPLATE = 9,
  NO_CURRENT_BROKER_CMD = 10,
} BROKER_CMD_ID;

// Decoding results of brkrcmd_xmltree_2_ddscmd.
#define BRKRCMD_OK 0
#define BRKRCMD_ERR_NOT_METHODCALL 1
#define BRKRCMD_ERR_NO_METHODNAME 2
#define BRKRCMD_ERR_NO_PARAMS 3
#define BRKRCMD_ERR_NO_FIRST_MEMBER 4
#define BRKRCMD_ERR_PARAM_MEMBER 5
#define BRKRCMD_ERR_NO_HEADER_MEMBER 6
#define BRKRCMD_ERR_HEADER_MEMBER 7
#define BRKRCMD_ERR_NO_PROPERTIES_MEMBER 8
#define BRKRCMD_ERR_PROPERTIES_MEMBER 9
#define BRKRCMD_ERR_MISSING_STRUCTS 10
#define BRKRCMD_ERR_NO_MEMORY 11
#define BRKRCMD_ERR_HEADER_INVALID 12
#define BRKRCMD_ERR_PROPERTIES_INVALID 13
#define BRKRCMD_ERR_PARAMETER 21
#define BRKRCMD_ERR_STRUCT_PARAMETER 22
#define BRKRCMD_ERR_EMPTY_ARRAY 23
#define BRKRCMD_ERR_VALUE_MEMORY 24
#define BRKRCMD_ERR_NO_RECORD 51

// One command parameter. The value is text (numbers stay text): held in small_value when all
// of it, terminators included, takes at most BRKRCMD_SMALL_VALUE bytes, else in large_value
// (owned by the record). An array's items follow one another, each with its terminator.
typedef struct msgbrkr_ddscmd_param {
  char name[64];
  XML_RPC_DATA_TYPE data_type;
  int item_count;     // 1 for a scalar, the number of items of an array
  size_t value_size;  // bytes of the value, every terminator included
  union {
    char small_value[BRKRCMD_SMALL_VALUE];
    char* large_value;
  } value;
} msgbrkr_ddscmd_param;

// A decoded broker command; allocated by brkrcmd_xmltree_2_ddscmd, freed by
// brkrcmd_free_ddscmd.
typedef struct msgbrkr_ddscmd {
  char originator_address[256];  // where the reply goes
  char cmdresulttext[256];
  int cmdresultcode;
  int cmdcomplete;  // 0 or 1
  char name[256];   // the method name
  char manager_name[256];
  char cmd_source[256];
  char cmd_priority[16];
  char cmd_transid[256];
  int param_count;
  msgbrkr_ddscmd_param* params;  // param_count entries
} msgbrkr_ddscmd;

// The working summary of a command (also the data of client notification code 4). The ints
// throttle, floor, ceiling and command_type are -1 when not given.
typedef struct msgbrkr_cmdbroadcast {
  int cmd_name_key;  // a BROKER_CMD_ID
  char cmd_name[256];
  char manager_name[256];
  char cmd_source[256];
  int64_t waitTimeEstimate;
  int throttle;
  int floor;
  int ceiling;
  int command_type;
  char issuer_name[256];
  char cmd_transid[256];
  char jobid[256];
  char originator_address[256];
  int runIsReleased;
} msgbrkr_cmdbroadcast;

// One XML-RPC <member>, as extract_member_info reads it. For a struct or array the text is
// empty and `node` is the <struct> / <array> element; otherwise `text` is the value's text
// (never null) and `node` the value element.
typedef struct msgbrkr_member_info {
  const char* name;
  XML_RPC_DATA_TYPE data_type;
  const char* text;
  xml_tree_node* node;
} msgbrkr_member_info;

// Where a received command came from (<cmd_origin>).
typedef enum BRKRCMD_ORIGIN {
  BRKRCMD_ORIGIN_OTHER = 0,
  BRKRCMD_ORIGIN_SUPERVISOR = 1,
  BRKRCMD_ORIGIN_SLAVE = 2,
} BRKRCMD_ORIGIN;

// The kind of document inside an envelope.
typedef enum BRKRCMD_DOC_KIND {
  BRKRCMD_DOC_NONE = 0,  // none of the kinds below
  BRKRCMD_DOC_METHODCALL = 1,
  BRKRCMD_DOC_METHODRESPONSE = 2,
  BRKRCMD_DOC_VUZ = 3,
  BRKRCMD_DOC_BROADCAST = 4,
} BRKRCMD_DOC_KIND;

// The envelope of a received command text, as brkrcmd_read_envelope finds it. Pointers point
// into the tree and live as long as it.
typedef struct brkrcmd_envelope {
  int runIsReleased;           // 0 when <run_released> begins with "FALSE", else 1
  const char* originator_jid;  // null when absent
  BRKRCMD_ORIGIN origin;
  BRKRCMD_DOC_KIND kind;
  xml_tree_node* document;  // the document element, or null
} brkrcmd_envelope;

// ---- Line transport ---------------------------------------------------------------------

// Replace every line feed by 0xFF / every 0xFF by a line feed, in place (null ignored).
void convert_newline_to_ff(char* text);
void convert_ff_to_newline(char* text);

// ---- Decoding ------------------------------------------------------------------------------

// The command id of a method name (exact, case-sensitive), NO_CURRENT_BROKER_CMD when unknown.
[[nodiscard]] BROKER_CMD_ID brkrcmd_lookup(const char* methodName);
// The method name of an id ("" for NO_CURRENT_BROKER_CMD and anything out of range).
[[nodiscard]] const char* brkrcmd_name(int id);

// Reads the envelope elements of a parsed command text (the envelope level first, then a deep
// search, so that elements nested inside parameter values never shadow the real ones).
void brkrcmd_read_envelope(xml_tree_node* root, brkrcmd_envelope* envelope);

// Reads one <member>: 1 on success, 0 when its <name> or <value> is missing.
int extract_member_info(xml_tree_node* memberNode, msgbrkr_member_info* info);

// Decodes a <methodCall> element into *cmd. A record passed in (*cmd not null) is reused;
// otherwise a new one is allocated. Returns BRKRCMD_OK or one of the BRKRCMD_ERR_* codes,
// tracing the matching text through miobp (may be null). On failure *cmd keeps whatever record
// it holds (free it with brkrcmd_free_ddscmd); BRKRCMD_ERR_NO_RECORD when cmd is null.
[[nodiscard]] int brkrcmd_xmltree_2_ddscmd(xml_tree_node* methodCall, msgbrkr_ddscmd** cmd,
                                           MIOB* miobp);

// Frees the parameters' heap values and the record (null ignored).
void brkrcmd_free_ddscmd(msgbrkr_ddscmd* cmd);

// The text of a parameter (its first item for an array), never null.
[[nodiscard]] const char* brkrcmd_param_text(const msgbrkr_ddscmd_param* param);

// The text of the first parameter with that name (case-insensitive), or null.
[[nodiscard]] const char* brkrcmd_get_param_value(const msgbrkr_ddscmd* cmd, const char* name);

// Reads a decimal integer in [minValue, maxValue] (surrounding blanks allowed, nothing else).
// Returns 1 and stores it, or 0 (out untouched).
[[nodiscard]] int brkrcmd_parse_number(const char* text, int64_t minValue, int64_t maxValue,
                                       int64_t* out);

// Fills a broadcast record from a command. record->cmd_name_key must be set by the caller and
// is kept; every other field is overwritten. reply_to (may be null) becomes the originator
// address. Parameters (names case-insensitive, empty values ignored, later ones win):
// "agentbandwidth"/"throttle" -> throttle, "queuetimeestimate" -> waitTimeEstimate, "floor",
// "ceiling", "commandtype" -> command_type, "issuername", "jobid".
void brkrcmd_extract_command_info(const char* reply_to, const msgbrkr_ddscmd* cmd,
                                  msgbrkr_cmdbroadcast* record);

// Command source rules: notes whether it is "GUI" (case-insensitive) and whether it begins
// with "Resource_Broker" (case-insensitive); in that case the prefix and the one separator
// character after it are dropped from cmd_source in place (a bare "Resource_Broker" leaves an
// empty source).
void brkrcmd_classify_source(char* cmd_source, int* isGui, int* isResourceBroker);

// The bandwidth entry type of a "setbandwidth" command: command_type when it is 0..3, else
// manual override (0) for the GUI, auto job (2) for the resource broker, auto agent (1).
[[nodiscard]] int brkrcmd_bandwidth_entry_type(int command_type, int isGui, int isResourceBroker);

// ---- Writing -------------------------------------------------------------------------------

// The response document for cmd's result (cmdresultcode 0: the success form echoing the
// parameters; anything else: the fault form). Returns 1, or 0 when it does not fit `size`
// bytes (buffer then holds "").
[[nodiscard]] int brkrcmd_build_cmdresponse(const msgbrkr_ddscmd* cmd, char* buffer, size_t size);

// The whole response line: "BROKERCMD <XMLCMD><originator_jid>...</originator_jid>" +
// response document + "</XMLCMD>\n", every line feed before the final one written as 0xFF.
// When the full response does not fit, the parameter echo of the success form is left out (and
// the fault form's jobid and componentid are cut to 255 bytes at a character boundary) so that
// the line stays whole XML; with every field of the record at its longest this form always fits
// BRKRCMD_BUFFER_SIZE. Returns 1, or 0 when it does not fit (buffer then holds "").
[[nodiscard]] int brkrcmd_build_response_line(const msgbrkr_ddscmd* cmd, char* buffer, size_t size);

// A broadcast request document from a record, or (record null) its stats part from cmd.
// Returns 1, or 0 when it does not fit (buffer then holds ""). Always fits in
// BRKRCMD_BUFFER_SIZE bytes.
int brkrcmd_build_broadcast_request(const msgbrkr_ddscmd* cmd, char* buffer, size_t size,
                                    const msgbrkr_cmdbroadcast* record);

// The command written back as a method call. Returns buffer, or null when it does not fit.
char* brkrcmd_ddscmd_2_xml(const msgbrkr_ddscmd* cmd, char* buffer, size_t size);

// The forwarded broadcast line "BROKERCMD <XMLCMD>" + the request's <ddsbroadcastgenerate>
// element re-serialised + "</XMLCMD>" (no line feed; line feeds inside as 0xFF) from a
// broadcast request text. Returns 1, or 0 (traced: unparsable request, no such element, or
// too long).
[[nodiscard]] int brkrcmd_build_forward_line(const char* requestText, char* buffer, size_t size,
                                             MIOB* miobp);

// The forwarded cancel line "BROKERCMD <XMLCMD><cmd_origin>controller</cmd_origin>
// <originator_jid>reply_to</originator_jid>" + method call + "</XMLCMD>" (no line feed; line
// feeds inside as 0xFF). Returns 1, or 0 when it does not fit.
[[nodiscard]] int brkrcmd_build_cancel_line(const msgbrkr_ddscmd* cmd, const char* reply_to,
                                            char* buffer, size_t size);

// "setbwlimits %d::\n".
[[nodiscard]] int brkrcmd_build_bwlimits_line(int bandwidth, char* buffer, size_t size);
// "setbwlimits " + ":%d" (or ":" when floor < 0) + ":%d" (or ":" when ceiling < 0) + "\n".
[[nodiscard]] int brkrcmd_build_thresholds_line(int floor, int ceiling, char* buffer, size_t size);

// The record of a transfer's initial bandwidth: command "reqtemplate" with key 0, manager and
// issuer the local host name, source "TRANSFER_PROFILE", the throttle, no floor or ceiling,
// command type 3 (manual job).
void brkrcmd_init_template_record(msgbrkr_cmdbroadcast* record, const char* localHostName,
                                  int throttle);

#endif  // FERRYBOX_ENGINE_MSGBRKR_CMDS_HPP

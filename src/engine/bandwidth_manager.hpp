// Bandwidth manager: keeps every bandwidth request made by every manager of a transfer and
// chooses the one in force.
//
// Each manager (named by its id, in the order managers first appeared) has exactly five slots.
// A request of a type replaces the manager's slot of the same type (for auto-agent requests
// only the slot of the same resource name), else takes the first free slot; a sixth distinct
// request is not stored. Types are ordered: a lower type is stronger.
//
// Choosing the entry in force (prioritizeBandwidth) compares entries by the bandwidth rule:
// equal bandwidths -> the later command time wins (an equal time keeps the entry chosen
// first); otherwise the lower bandwidth wins, except that a bandwidth of 0 (or less) loses to a
// positive one. Within a manager the strongest type wins and entries of one type are compared
// by the bandwidth rule, except that for a manager map made with isCTE the later of two
// manual-job slots wins. Across managers, with isCTE, a manual-job pick yields to any other
// pick and is replaced by a later manual-job pick, other picks are compared by the bandwidth
// rule regardless of type; without isCTE every pick is compared by the bandwidth rule.
//
// The manager has no lock of its own: the owner serialises every call (the session makes them
// under its control lock). The functions are pure otherwise: no I/O, no clock.
#ifndef FERRYBOX_ENGINE_BANDWIDTH_MANAGER_HPP
#define FERRYBOX_ENGINE_BANDWIDTH_MANAGER_HPP

#include <cstdint>

#define BW_SLOTS_PER_MANAGER 5
#define BW_MAX_MANAGERS 64  // requests of further managers are not stored

typedef enum managerRoleEnum {
  localManager = 0,
  externalManager = 1,
} managerRoleEnum;

typedef enum resourceTypeEnum {
  emptyRsrcBW = -1,  // a free slot
  manualOverride = 0,
  autoAgent = 1,
  autoJob = 2,
  manualJob = 3,
} resourceTypeEnum;

typedef struct resourceBandwidth {
  resourceTypeEnum resourceType;
  char resourceName[256];
  int bandwidth;
  int64_t commandTime;  // seconds since the epoch
} resourceBandwidth;

typedef struct managerBandwidth {
  managerRoleEnum managerRole;
  char managerId[128];
  resourceBandwidth availableBandwidths[BW_SLOTS_PER_MANAGER];
} managerBandwidth;

// A request, and the result records handed out (ceiling and floor are not stored: 0 in
// results).
typedef struct managerResourceBandwidth {
  managerRoleEnum managerRole;
  char managerId[128];
  resourceTypeEnum resourceType;
  char resourceName[256];
  int bandwidth;
  int64_t commandTime;
  int ceiling;
  int floor;
} managerResourceBandwidth;

typedef struct slaveResourceBandwidthMap slaveResourceBandwidthMap;

// Display names of the types: "ManualOverride", "AutoAgent", "AutoJob", "ManualJob".
extern const char* const resourceTypeNames[4];

// A new empty manager map (null when memory ran out). slaveName is copied.
[[nodiscard]] slaveResourceBandwidthMap* resourceBandwidth_init(const char* slaveName, int isCTE);
// A new map with slaveName and a copy of other's managers and rule (null on no memory / null
// other).
[[nodiscard]] slaveResourceBandwidthMap* resourceBandwidth_initWithDuplicate(
    const char* slaveName, const slaveResourceBandwidthMap* other);
// Frees the map (null ignored).
void resourceBandwidth_term(slaveResourceBandwidthMap* map);

// Stores a request (rules above). 1 when stored, 0 otherwise (full manager, manager limit
// reached, a type outside 0..3, null arguments). Forgets the entry in force.
int newBandwidthRequest(slaveResourceBandwidthMap* map, const managerResourceBandwidth* request);
// Clears the first slot of the request's manager that matches it (same type; for auto agent
// also the same resource name). 1 when a slot was cleared, else 0. Forgets the entry in force.
int removeBandwidthRequest(slaveResourceBandwidthMap* map, const managerResourceBandwidth* request);

// Chooses the entry in force (none when no slot is occupied). 1, or 0 without a map.
int prioritizeBandwidth(slaveResourceBandwidthMap* map);

// A new result record (free it with free()) for the entry in force after the last
// prioritization, or null when there is none.
[[nodiscard]] managerResourceBandwidth* getActiveBandwidth(const slaveResourceBandwidthMap* map);

// The map's name ("" for null).
[[nodiscard]] const char* getResourceBandwidthAgent(const slaveResourceBandwidthMap* map);

// Calls routine(map, record, 1) for the entry in force, then routine(map, record, 0) for every
// other occupied slot, by type from 0 to 3 and within a type by manager and slot order. The
// record is valid for the call only.
typedef void (*BW_ENUM_RTN)(const slaveResourceBandwidthMap* map,
                            const managerResourceBandwidth* record, int isActive);
void enumBandwidthTable(const slaveResourceBandwidthMap* map, BW_ENUM_RTN routine);

// A new result record (free with free()) for the first slot of that type of that manager, or
// null.
[[nodiscard]] managerResourceBandwidth* findAndCopyBandwidthByTypeAndMngr(
    const slaveResourceBandwidthMap* map, int type, const char* managerId);

// n for 0..3, -1 otherwise.
[[nodiscard]] int getCommandType(int n);
// The display name of a type, "" for anything else.
[[nodiscard]] const char* getCommandTypeAsString(int type);

// Test and diagnostics: the number of managers in the map.
[[nodiscard]] int resourceBandwidth_managerCount(const slaveResourceBandwidthMap* map);

#endif  // FERRYBOX_ENGINE_BANDWIDTH_MANAGER_HPP

// Bandwidth manager: request storage and the choice of the entry in force.
#include "engine/bandwidth_manager.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Indexed by a command type from 0 to 3; getCommandTypeAsString relies on this order.
const char* const resourceTypeNames[4] = {"ManualOverride", "AutoAgent", "AutoJob", "ManualJob"};

// The managers in the order they first appeared.
struct resourceBandwidthMap {
  // Mirrors managers.size() and is updated after every append.
  int arraySize = 0;
  // A push_back may move the elements, so pointers obtained earlier from findManager must not be
  // kept across an append.
  std::vector<managerBandwidth> managers;
};

struct slaveResourceBandwidthMap {
  std::string slaveName;
  int isCTE = 0;
  // The entry in force after the last prioritization: indices into bwmap (-1: none).
  int activeManager = -1;
  int activeSlot = -1;
  resourceBandwidthMap bwmap;
};

namespace {

// Copies at most N-1 bytes and always NUL-terminates; a null source gives an empty field. Example:
// N=4 and "abcdef" give "abc".
template <size_t N>
void copyField(char (&dst)[N], const char* src) {
  const size_t n = src != nullptr ? strnlen(src, N - 1) : 0;
  if (n > 0)
    std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void clearSlot(resourceBandwidth* slot) {
  std::memset(slot, 0, sizeof *slot);
  // Set explicitly after zeroing, so the code does not depend on emptyRsrcBW being zero.
  slot->resourceType = emptyRsrcBW;
}

managerBandwidth* findManager(slaveResourceBandwidthMap* map, const char* id) {
  // The id is truncated the same way stored ids were, so a long id still finds its stored,
  // shortened form.
  char key[128];
  copyField(key, id);
  for (managerBandwidth& m : map->bwmap.managers) {
    if (std::strcmp(m.managerId, key) == 0)
      return &m;
  }
  return nullptr;
}

bool slotMatches(const resourceBandwidth& slot, const managerResourceBandwidth* request) {
  if (slot.resourceType != request->resourceType)
    return false;
  // Only autoAgent slots are told apart by resource name; for the other types, any slot of the
  // same type matches.
  if (request->resourceType != autoAgent)
    return true;
  char name[256];
  copyField(name, request->resourceName);
  return std::strcmp(slot.resourceName, name) == 0;
}

void forget(slaveResourceBandwidthMap* map) {
  map->activeManager = -1;
  map->activeSlot = -1;
}

// The bandwidth rule: true when `candidate` replaces `current`.
bool beats(const resourceBandwidth& candidate, const resourceBandwidth& current) {
  // Equal bandwidths go to the later commandTime. A positive value beats zero or below; otherwise
  // the smaller wins. Example: 50 beats 100, 100 beats 0, and -1 beats 0.
  if (candidate.bandwidth == current.bandwidth)
    return candidate.commandTime > current.commandTime;
  if (current.bandwidth <= 0 && candidate.bandwidth > 0)
    return true;
  if (candidate.bandwidth <= 0 && current.bandwidth > 0)
    return false;
  return candidate.bandwidth < current.bandwidth;
}

managerResourceBandwidth* copyResult(const managerBandwidth& m, const resourceBandwidth& slot) {
  // calloc'd, so the caller releases it with free; null when out of memory.
  auto* r =
      static_cast<managerResourceBandwidth*>(std::calloc(1, sizeof(managerResourceBandwidth)));
  if (r == nullptr)
    return nullptr;
  r->managerRole = m.managerRole;
  copyField(r->managerId, m.managerId);
  r->resourceType = slot.resourceType;
  copyField(r->resourceName, slot.resourceName);
  r->bandwidth = slot.bandwidth;
  r->commandTime = slot.commandTime;
  return r;
}

}  // namespace

slaveResourceBandwidthMap* resourceBandwidth_init(const char* slaveName, int isCTE) {
  auto* map = new (std::nothrow) slaveResourceBandwidthMap;
  if (map == nullptr)
    return nullptr;
  try {
    map->slaveName = slaveName != nullptr ? slaveName : "";
  } catch (...) {
    delete map;
    return nullptr;
  }
  // Normalized to 0 or 1.
  map->isCTE = isCTE ? 1 : 0;
  return map;
}

slaveResourceBandwidthMap* resourceBandwidth_initWithDuplicate(
    const char* slaveName, const slaveResourceBandwidthMap* other) {
  if (other == nullptr)
    return nullptr;
  // Copies the other map's managers but not its active choice, which starts at -1. The name comes
  // from slaveName, not from other.
  slaveResourceBandwidthMap* map = resourceBandwidth_init(slaveName, other->isCTE);
  if (map == nullptr)
    return nullptr;
  try {
    map->bwmap = other->bwmap;
  } catch (...) {
    delete map;
    return nullptr;
  }
  return map;
}

void resourceBandwidth_term(slaveResourceBandwidthMap* map) {
  delete map;
}

int newBandwidthRequest(slaveResourceBandwidthMap* map, const managerResourceBandwidth* request) {
  if (map == nullptr || request == nullptr || request->resourceType < manualOverride ||
      request->resourceType > manualJob)
    return 0;
  // The active choice is dropped even if the request is then refused and 0 is returned.
  forget(map);
  managerBandwidth* m = findManager(map, request->managerId);
  if (m == nullptr) {
    // A new manager is refused once BW_MAX_MANAGERS are stored; requests for existing managers
    // still work.
    if (map->bwmap.managers.size() >= BW_MAX_MANAGERS)
      return 0;
    managerBandwidth fresh{};
    fresh.managerRole = request->managerRole;
    copyField(fresh.managerId, request->managerId);
    for (resourceBandwidth& slot : fresh.availableBandwidths)
      clearSlot(&slot);
    try {
      map->bwmap.managers.push_back(fresh);
    } catch (...) {
      return 0;
    }
    map->bwmap.arraySize = static_cast<int>(map->bwmap.managers.size());
    // Taken after the push_back, because the element moved into the vector is the one to fill.
    m = &map->bwmap.managers.back();
  }
  resourceBandwidth* target = nullptr;
  for (resourceBandwidth& slot : m->availableBandwidths) {
    if (slotMatches(slot, request)) {
      target = &slot;
      break;
    }
  }
  // No matching slot, so the first empty one is claimed; when every slot is in use the request is
  // refused.
  if (target == nullptr) {
    for (resourceBandwidth& slot : m->availableBandwidths) {
      if (slot.resourceType == emptyRsrcBW) {
        target = &slot;
        target->resourceType = request->resourceType;
        break;
      }
    }
  }
  if (target == nullptr)
    return 0;
  // A matching slot is overwritten: name, bandwidth and time all come from the latest request.
  copyField(target->resourceName, request->resourceName);
  target->bandwidth = request->bandwidth;
  target->commandTime = request->commandTime;
  return 1;
}

int removeBandwidthRequest(slaveResourceBandwidthMap* map,
                           const managerResourceBandwidth* request) {
  if (map == nullptr || request == nullptr)
    return 0;
  forget(map);
  managerBandwidth* m = findManager(map, request->managerId);
  if (m == nullptr)
    return 0;
  for (resourceBandwidth& slot : m->availableBandwidths) {
    // Clears only the first matching slot. The manager entry stays even when all its slots are
    // empty.
    if (slot.resourceType != emptyRsrcBW && slotMatches(slot, request)) {
      clearSlot(&slot);
      return 1;
    }
  }
  return 0;
}

int prioritizeBandwidth(slaveResourceBandwidthMap* map) {
  if (map == nullptr)
    return 0;
  forget(map);
  int bestManager = -1;
  int bestSlot = -1;
  const auto& managers = map->bwmap.managers;
  for (int mi = 0; mi < static_cast<int>(managers.size()); ++mi) {
    const managerBandwidth& m = managers[mi];
    // This manager's pick.
    int pick = -1;
    // Within a manager, the lower type value wins. For a CTE map, a later manualJob slot replaces
    // an earlier one unconditionally; otherwise ties of type go through beats.
    for (int si = 0; si < BW_SLOTS_PER_MANAGER; ++si) {
      const resourceBandwidth& slot = m.availableBandwidths[si];
      if (slot.resourceType == emptyRsrcBW)
        continue;
      if (pick < 0) {
        pick = si;
        continue;
      }
      const resourceBandwidth& current = m.availableBandwidths[pick];
      if (slot.resourceType < current.resourceType)
        pick = si;
      else if (slot.resourceType == current.resourceType &&
               ((map->isCTE && slot.resourceType == manualJob) || beats(slot, current)))
        pick = si;
    }
    if (pick < 0)
      continue;
    // Combine with the best so far.
    const resourceBandwidth& candidate = m.availableBandwidths[pick];
    bool take;
    // Across managers, type order is not consulted. For a CTE map, a manualJob best is always
    // replaced and a manualJob candidate never taken; otherwise beats decides. Example: picks of
    // 100 then 50 leave 50 active.
    if (bestManager < 0) {
      take = true;
    } else {
      const resourceBandwidth& best = managers[bestManager].availableBandwidths[bestSlot];
      if (map->isCTE && best.resourceType == manualJob)
        take = true;
      else if (map->isCTE && candidate.resourceType == manualJob)
        take = false;
      else
        take = beats(candidate, best);
    }
    if (take) {
      bestManager = mi;
      bestSlot = pick;
    }
  }
  map->activeManager = bestManager;
  map->activeSlot = bestSlot;
  // Returns 1 even when no slot is in use, in which case the active indices stay -1.
  return 1;
}

managerResourceBandwidth* getActiveBandwidth(const slaveResourceBandwidthMap* map) {
  // Nothing is active until prioritizeBandwidth has run since the last change. The copy must be
  // freed by the caller.
  if (map == nullptr || map->activeManager < 0)
    return nullptr;
  const managerBandwidth& m = map->bwmap.managers[map->activeManager];
  return copyResult(m, m.availableBandwidths[map->activeSlot]);
}

const char* getResourceBandwidthAgent(const slaveResourceBandwidthMap* map) {
  // The pointer stays valid while the map lives and is not terminated.
  return map != nullptr ? map->slaveName.c_str() : "";
}

void enumBandwidthTable(const slaveResourceBandwidthMap* map, BW_ENUM_RTN routine) {
  if (map == nullptr || routine == nullptr)
    return;
  const auto& managers = map->bwmap.managers;
  // The active entry goes first with flag 1. The rest follow with flag 0, grouped by type, then
  // manager order, then slot order, so the active one is never reported twice.
  if (map->activeManager >= 0) {
    managerResourceBandwidth* active = getActiveBandwidth(map);
    if (active != nullptr) {
      routine(map, active, 1);
      std::free(active);
    }
  }
  for (int type = manualOverride; type <= manualJob; ++type) {
    for (int mi = 0; mi < static_cast<int>(managers.size()); ++mi) {
      for (int si = 0; si < BW_SLOTS_PER_MANAGER; ++si) {
        const resourceBandwidth& slot = managers[mi].availableBandwidths[si];
        if (slot.resourceType != type || (mi == map->activeManager && si == map->activeSlot))
          continue;
        managerResourceBandwidth* r = copyResult(managers[mi], slot);
        if (r != nullptr) {
          routine(map, r, 0);
          // Each record is freed once the routine returns, so the routine must not keep the
          // pointer.
          std::free(r);
        }
      }
    }
  }
}

managerResourceBandwidth* findAndCopyBandwidthByTypeAndMngr(const slaveResourceBandwidthMap* map,
                                                            int type, const char* managerId) {
  if (map == nullptr)
    return nullptr;
  // findManager only reads the map, so the cast lets this const lookup share it.
  managerBandwidth* m = findManager(const_cast<slaveResourceBandwidthMap*>(map), managerId);
  if (m == nullptr)
    return nullptr;
  // Returns the first slot of that type in slot order; for autoAgent, that is the first name
  // stored.
  for (const resourceBandwidth& slot : m->availableBandwidths) {
    if (slot.resourceType != emptyRsrcBW && slot.resourceType == type)
      return copyResult(*m, slot);
  }
  return nullptr;
}

int getCommandType(int n) {
  // Any value outside 0 to 3 gives -1.
  return n >= 0 && n <= 3 ? n : -1;
}

const char* getCommandTypeAsString(int type) {
  return type >= 0 && type <= 3 ? resourceTypeNames[type] : "";
}

int resourceBandwidth_managerCount(const slaveResourceBandwidthMap* map) {
  return map != nullptr ? static_cast<int>(map->bwmap.managers.size()) : 0;
}

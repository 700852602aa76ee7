/*
 * Tests the bandwidth manager's request table through its C-style API. Requests are stored per
 * manager in typed slots by newBandwidthRequest and withdrawn by removeBandwidthRequest, and only
 * prioritizeBandwidth picks the entry that getActiveBandwidth later returns. The isCTE flag given
 * to resourceBandwidth_init switches between two sets of comparison rules across managers. Every
 * map comes from resourceBandwidth_init or resourceBandwidth_initWithDuplicate and is ended with
 * resourceBandwidth_term. Entries handed back by getActiveBandwidth and
 * findAndCopyBandwidthByTypeAndMngr are released by the caller with std::free.
 */
#include "engine/bandwidth_manager.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One request row. Rows with remove set are replayed through removeBandwidthRequest instead of
// newBandwidthRequest.
struct Req {
  const char* manager;
  resourceTypeEnum type;
  const char* resource;
  int bandwidth;
  int64_t time;
  bool remove = false;
};

// Value-initialising the struct leaves every field not set below at zero, including ceiling and
// floor, which EntryInForce checks afterwards. strcpy needs both strings to fit the struct's fixed
// arrays.
managerResourceBandwidth toRequest(const Req& r) {
  managerResourceBandwidth m{};
  m.managerRole = localManager;
  std::strcpy(m.managerId, r.manager);
  m.resourceType = r.type;
  std::strcpy(m.resourceName, r.resource);
  m.bandwidth = r.bandwidth;
  m.commandTime = r.time;
  return m;
}

// The entry a scenario expects prioritizeBandwidth to choose.
struct Active {
  const char* manager;  // nullptr: no entry in force
  resourceTypeEnum type;
  const char* resource;
  int bandwidth;
};

// Short aliases keep each table row on one line.
constexpr resourceTypeEnum MO = manualOverride, AA = autoAgent, AJ = autoJob, MJ = manualJob;

// One scenario. isCTE goes straight to resourceBandwidth_init and chooses which rule set the
// expected result follows.
struct Scenario {
  const char* what;
  int isCTE;
  std::vector<Req> requests;
  Active active;
};

TEST(BandwidthManager, EntryInForce) {
  // Worked examples from the rows: within one type 500 beats 1000 even though it is older. With
  // CTE, when every pick is manual-job, m3's 700 wins over m2's 5000 only because m3 came last.
  // Without CTE, m1's manual-job 10 beats both 5000 and 700 on bandwidth alone.
  const Scenario rows[] = {
      {"lower bandwidth wins within a type",
       1,
       {{"m", AA, "r1", 1000, 10}, {"m", AA, "r2", 500, 5}},
       {"m", AA, "r2", 500}},
      {"equal bandwidth: the later time wins",
       1,
       {{"m", AA, "r1", 800, 20}, {"m", AA, "r2", 800, 30}},
       {"m", AA, "r2", 800}},
      {"equal bandwidth and time: the first stays",
       1,
       {{"m", AA, "r1", 800, 20}, {"m", AA, "r2", 800, 20}},
       {"m", AA, "r1", 800}},
      {"0 loses to a positive bandwidth",
       0,
       {{"m", AA, "r1", 0, 50}, {"m", AA, "r2", 900, 5}},
       {"m", AA, "r2", 900}},
      {"a positive bandwidth is not replaced by 0",
       0,
       {{"m", AA, "r1", 900, 5}, {"m", AA, "r2", 0, 50}},
       {"m", AA, "r1", 900}},
      {"a stronger type wins inside a manager",
       1,
       {{"m", AJ, "j", 100, 10}, {"m", MO, "gui", 5000, 1}, {"m", AA, "a", 50, 99}},
       {"m", MO, "gui", 5000}},
      {"a manual-job request replaces the manager's manual-job slot",
       1,
       {{"m", MJ, "h", 100, 10}, {"m", MJ, "h2", 900, 10}},
       {"m", MJ, "h2", 900}},
      {"CTE: manual-job is replaced by any other manager's pick",
       1,
       {{"m1", MJ, "h", 100, 10}, {"m2", AA, "a", 5000, 1}},
       {"m2", AA, "a", 5000}},
      {"CTE: a later manager's manual-job does not replace another type",
       1,
       {{"m1", AJ, "j", 5000, 1}, {"m2", MJ, "h", 10, 99}},
       {"m1", AJ, "j", 5000}},
      {"CTE: when every pick is manual-job the last manager's wins",
       1,
       {{"m1", MJ, "h1", 10, 99}, {"m2", MJ, "h2", 5000, 1}, {"m3", MJ, "h3", 700, 5}},
       {"m3", MJ, "h3", 700}},
      {"CTE: across managers types are not compared, bandwidths are",
       1,
       {{"m1", MO, "gui", 5000, 1}, {"m2", AJ, "j", 100, 1}},
       {"m2", AJ, "j", 100}},
      {"no CTE: manual-job entries compared by bandwidth",
       0,
       {{"m1", MJ, "h1", 10, 99}, {"m2", MJ, "h2", 5000, 1}, {"m3", AA, "a", 700, 5}},
       {"m1", MJ, "h1", 10}},
      {"no CTE: a stronger type wins inside a manager",
       0,
       {{"m", MJ, "h", 10, 10}, {"m", AJ, "j", 100, 10}},
       {"m", AJ, "j", 100}},
      {"a request of the same type replaces the slot",
       1,
       {{"m", AJ, "j1", 100, 10}, {"m", AJ, "j2", 900, 11}},
       {"m", AJ, "j2", 900}},
      {"a removal leaves the rest",
       1,
       {{"m", AA, "r1", 100, 10}, {"m", AA, "r2", 900, 11}, {"m", AA, "r1", 0, 0, true}},
       {"m", AA, "r2", 900}},
      {"removing the last entry leaves none",
       1,
       {{"m", MJ, "h", 100, 10}, {"m", MJ, "other-name", 0, 0, true}},
       {nullptr, MO, "", 0}},
      {"nothing stored", 1, {}, {nullptr, MO, "", 0}},
  };
  // Each scenario gets a fresh map, so no slot or active entry carries over from the previous row.
  for (const Scenario& s : rows) {
    slaveResourceBandwidthMap* map = resourceBandwidth_init("slave_agent", s.isCTE);
    ASSERT_NE(map, nullptr);
    for (const Req& r : s.requests) {
      const managerResourceBandwidth m = toRequest(r);
      // Removal results are not checked here; FiveSlotsPerManagerAndSlotMatching checks them.
      if (r.remove)
        removeBandwidthRequest(map, &m);
      else
        ASSERT_EQ(newBandwidthRequest(map, &m), 1) << s.what;
    }
    // Storing requests never sets the active entry by itself; only prioritizeBandwidth does.
    EXPECT_EQ(getActiveBandwidth(map), nullptr) << s.what;  // not chosen yet
    ASSERT_EQ(prioritizeBandwidth(map), 1);
    managerResourceBandwidth* active = getActiveBandwidth(map);
    // A null expected manager means the map should report no active entry at all.
    if (s.active.manager == nullptr) {
      EXPECT_EQ(active, nullptr) << s.what;
    } else {
      ASSERT_NE(active, nullptr) << s.what;
      EXPECT_STREQ(active->managerId, s.active.manager) << s.what;
      EXPECT_EQ(active->resourceType, s.active.type) << s.what;
      EXPECT_STREQ(active->resourceName, s.active.resource) << s.what;
      EXPECT_EQ(active->bandwidth, s.active.bandwidth) << s.what;
      EXPECT_EQ(active->ceiling, 0);
      EXPECT_EQ(active->floor, 0);
    }
    // std::free(nullptr) does nothing, so scenarios with no active entry take the same cleanup
    // path.
    std::free(active);
    resourceBandwidth_term(map);
  }
}

// After these five rows, a further auto-agent request with a new resource name is refused. A
// request that matches an existing slot is still accepted.
TEST(BandwidthManager, FiveSlotsPerManagerAndSlotMatching) {
  slaveResourceBandwidthMap* map = resourceBandwidth_init("slave_agent", 1);
  const Req rows[] = {
      {"m", AA, "r1", 100, 1}, {"m", AA, "r2", 200, 1}, {"m", AA, "r3", 300, 1},
      {"m", AJ, "j", 400, 1},  {"m", MJ, "h", 500, 1},
  };
  for (const Req& r : rows) {
    const managerResourceBandwidth m = toRequest(r);
    EXPECT_EQ(newBandwidthRequest(map, &m), 1) << r.resource;
  }
  // A sixth distinct request is dropped; a request matching a slot still updates it.
  managerResourceBandwidth sixth = toRequest({"m", AA, "r4", 1, 1});
  EXPECT_EQ(newBandwidthRequest(map, &sixth), 0);
  // The auto-job request carries a different resource name, yet it matches the auto-job slot by
  // type and overwrites its name and bandwidth.
  managerResourceBandwidth update = toRequest({"m", AJ, "other-job", 50, 2});
  EXPECT_EQ(newBandwidthRequest(map, &update), 1);
  managerResourceBandwidth* job = findAndCopyBandwidthByTypeAndMngr(map, AJ, "m");
  ASSERT_NE(job, nullptr);
  EXPECT_STREQ(job->resourceName, "other-job");
  EXPECT_EQ(job->bandwidth, 50);
  std::free(job);
  // Auto-agent removal needs the same resource name; other types match by type alone.
  managerResourceBandwidth wrongName = toRequest({"m", AA, "nope", 0, 0});
  EXPECT_EQ(removeBandwidthRequest(map, &wrongName), 0);
  managerResourceBandwidth r2 = toRequest({"m", AA, "r2", 0, 0});
  EXPECT_EQ(removeBandwidthRequest(map, &r2), 1);
  // The slot was already freed by the previous call, so a second removal finds nothing and returns
  // 0.
  EXPECT_EQ(removeBandwidthRequest(map, &r2), 0);
  EXPECT_EQ(newBandwidthRequest(map, &sixth), 1);  // the freed slot is reused
  // Manager "x" was never registered, so the removal returns 0.
  managerResourceBandwidth unknown = toRequest({"x", MJ, "h", 0, 0});
  EXPECT_EQ(removeBandwidthRequest(map, &unknown), 0);
  // Requests of a type outside 0..3 are refused.
  managerResourceBandwidth bad = toRequest({"m2", emptyRsrcBW, "h", 1, 0});
  EXPECT_EQ(newBandwidthRequest(map, &bad), 0);
  EXPECT_EQ(resourceBandwidth_managerCount(map), 1);
  resourceBandwidth_term(map);
}

// Manager i asks for 1000 - i, so the last manager has the lowest bandwidth. In this non-CTE map
// the duplicate must choose it, for example 1000 - 19 = 981 if the limit were 20.
TEST(BandwidthManager, ManagerLimitAndCopy) {
  slaveResourceBandwidthMap* map = resourceBandwidth_init("slave_agent", 0);
  for (int i = 0; i < BW_MAX_MANAGERS; ++i) {
    const std::string id = "m" + std::to_string(i);
    managerResourceBandwidth m = toRequest({id.c_str(), AA, "r", 1000 - i, 1});
    ASSERT_EQ(newBandwidthRequest(map, &m), 1);
  }
  managerResourceBandwidth extra = toRequest({"one-too-many", AA, "r", 1, 1});
  EXPECT_EQ(newBandwidthRequest(map, &extra), 0);
  EXPECT_EQ(resourceBandwidth_managerCount(map), BW_MAX_MANAGERS);

  // The duplicate takes the new agent name but carries over every stored request, as its
  // prioritization shows.
  slaveResourceBandwidthMap* copy = resourceBandwidth_initWithDuplicate("copy", map);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(getResourceBandwidthAgent(copy), "copy");
  ASSERT_EQ(prioritizeBandwidth(copy), 1);
  managerResourceBandwidth* active = getActiveBandwidth(copy);
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->bandwidth, 1000 - (BW_MAX_MANAGERS - 1));
  std::free(active);
  resourceBandwidth_term(copy);
  resourceBandwidth_term(map);
  // A null map makes prioritizeBandwidth return 0 rather than 1.
  EXPECT_EQ(prioritizeBandwidth(nullptr), 0);
}

// Enumeration results go into a global because the callback is a plain function pointer with no
// user-data argument.
std::vector<std::string> gEnumerated;
void collect(const slaveResourceBandwidthMap*, const managerResourceBandwidth* r, int isActive) {
  // The active entry is marked with a leading "*".
  gEnumerated.push_back(std::string(isActive ? "*" : "") + r->managerId + "/" + r->resourceName);
}

TEST(BandwidthManager, EnumerationOrder) {
  slaveResourceBandwidthMap* map = resourceBandwidth_init("slave_agent", 1);
  const Req rows[] = {{"m1", MJ, "h", 10, 1},
                      {"m1", AA, "a1", 900, 1},
                      {"m2", AA, "a2", 500, 1},
                      {"m2", MO, "gui", 700, 1},
                      {"m1", AJ, "j", 800, 1}};
  for (const Req& r : rows) {
    const managerResourceBandwidth m = toRequest(r);
    ASSERT_EQ(newBandwidthRequest(map, &m), 1);
  }
  ASSERT_EQ(prioritizeBandwidth(map), 1);
  gEnumerated.clear();
  enumBandwidthTable(map, &collect);
  // Entries come out grouped by type in the order manual override, auto-agent, auto-job,
  // manual-job, and within a type in manager order. Here the active m2/gui also happens to be the
  // first group.
  const std::vector<std::string> want = {"*m2/gui", "m1/a1", "m2/a2", "m1/j", "m1/h"};
  EXPECT_EQ(gEnumerated, want);
  resourceBandwidth_term(map);
}

// Codes 0 to 3 map to a name and to the same command number; any other code gives an empty name
// and -1.
TEST(BandwidthManager, TypeNames) {
  const struct {
    int type;
    const char* name;
    int command;
  } rows[] = {{0, "ManualOverride", 0}, {1, "AutoAgent", 1}, {2, "AutoJob", 2},
              {3, "ManualJob", 3},      {-1, "", -1},        {4, "", -1}};
  for (const auto& r : rows) {
    EXPECT_STREQ(getCommandTypeAsString(r.type), r.name);
    EXPECT_EQ(getCommandType(r.type), r.command);
  }
}

}  // namespace

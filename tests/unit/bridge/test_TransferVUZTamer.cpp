// The transfer's engine object: the table values it reads and writes, cancel before any
// connection, and the file I/O chain of a new session.
#include "bridge/TransferVUZTamer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "bridge_session_test_util.hpp"
#include "messages/property_keys.hpp"

namespace {

using ferrybox::test::TempDir;
using ferrybox::test::bridge::LoopbackListener;
using ferrybox::test::bridge::uploadTable;
using Halvoric::Qrv::ITransferEngine;
using Halvoric::Qrv::TransferVariableTable;
using Halvoric::Qrv::TransferVUZTamer;

// Writes go through the ITransferEngine reference and through the concrete object, and both land
// in the shared table. The certificate text is stored unchanged under PROP_KEY_CA_CERTIFICATE.
TEST(TransferVUZTamer, TableValuesAreReadAndWritten) {
  auto table = std::make_shared<TransferVariableTable>();
  TransferVUZTamer tamer;
  tamer.setVariableTable(table);
  ITransferEngine& face = tamer;
  face.updateServerCertificate("-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(table->getVarTableEntry(PROP_KEY_CA_CERTIFICATE),
            "-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\n");
  // The connect string is stored as given, with its '|' separators kept, under PROP_KEY_URL_LIST.
  tamer.updateServerConnectString("mxtcp://a|mxtcp://b");
  EXPECT_EQ(table->getVarTableEntry(PROP_KEY_URL_LIST), "mxtcp://a|mxtcp://b");

  // The probe is on only for "yes" in any letter case with nothing around it. A trailing space,
  // "no" and "1" all count as off.
  const std::pair<const char*, bool> probes[] = {{"yes", true}, {"YES", true},   {"Yes", true},
                                                 {"no", false}, {"yes ", false}, {"1", false}};
  // With no PROBELB entry in the table at all, the probe reads as off.
  EXPECT_FALSE(tamer.isProbeEnabled());  // absent
  for (const auto& [value, enabled] : probes) {
    table->addVarTableEntry(PROP_KEY_PROBELB, value);
    EXPECT_EQ(tamer.isProbeEnabled(), enabled) << value;
  }
  // With the probe set to "no", probeServer is expected to return 0.
  table->addVarTableEntry(PROP_KEY_PROBELB, "no");
  EXPECT_EQ(tamer.probeServer(), 0);

  // Only "SEND" in any letter case selects upload. Every other mode selects download, including
  // "SENDX", which merely starts with SEND. getDirection returns the raw table string unchanged.
  const std::pair<const char*, halvoric::crypto::direction_type> modes[] = {
      {"SEND", halvoric::crypto::DIRECTION_UPLOAD},
      {"send", halvoric::crypto::DIRECTION_UPLOAD},
      {"RECEIVE", halvoric::crypto::DIRECTION_DOWNLOAD},
      {"SENDX", halvoric::crypto::DIRECTION_DOWNLOAD},
  };
  for (const auto& [mode, direction] : modes) {
    table->addVarTableEntry(PROP_KEY_MODE, mode);
    EXPECT_EQ(tamer.getDirection(), mode);
    EXPECT_EQ(tamer.castTransferDirection(), direction) << mode;
  }
  // Before any session has built the file I/O chain, the total read time is 0.
  EXPECT_EQ(tamer.getTotalReadTime(), 0u);  // no chain yet
}

// Two cancels before any connect still leave connectToServer returning 1, the URL recorded and a
// session made. The listener is never dialled, and id 41140 is reported once, not once per cancel.
TEST(TransferVUZTamer, CancelBeforeConnectingMakesNoAttempt) {
  TempDir tmp;
  LoopbackListener listener;
  auto table = uploadTable(tmp);
  std::mutex m;
  std::vector<int> ids;
  TransferVUZTamer tamer;
  tamer.setVariableTable(table);
  tamer.setLogging("", "unit");
  // The sink may be called from engine threads, so ids is only touched under the mutex.
  tamer.setUpCoreCallBacks(nullptr, [&](void*, int id, int, char*, int) {
    std::lock_guard<std::mutex> g(m);
    ids.push_back(id);
  });
  tamer.cancel();
  tamer.cancel();
  ITransferEngine& face = tamer;
  // The URL points at the loopback listener's own port, so any dial attempt would show up in
  // dialled().
  const std::string url = "mxtcp://127.0.0.1:" + std::to_string(listener.port());
  EXPECT_EQ(face.connectToServer(url), 1);
  EXPECT_EQ(table->getVarTableEntry(PROP_KEY_URL_LIST), url);
  EXPECT_TRUE(tamer.isSessionValid());
  EXPECT_FALSE(listener.dialled()) << "a cancelled object dialled the server";
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 41140), 1);
  }
  // Again: still no attempt.
  EXPECT_EQ(face.connectToServer(url), 1);
  EXPECT_FALSE(listener.dialled());
  tamer.destroySession();
}

// An encryption configuration that is valid JSON but unusable makes connectToServer throw
// std::runtime_error, and no session is left behind.
TEST(TransferVUZTamer, AnUnusableEncryptionConfigurationLeavesNoSession) {
  TempDir tmp;
  auto table = uploadTable(tmp);
  table->addVarTableEntry(PROP_KEY_FILE_CRYPT_CONFIG, "{\"key\": 5}");
  TransferVUZTamer tamer;
  tamer.setVariableTable(table);
  tamer.setLogging("", "unit");
  EXPECT_THROW(tamer.connectToServer("mxtcp://127.0.0.1:9"), std::runtime_error);
  EXPECT_FALSE(tamer.isSessionValid());
}

// Without a variable table, connectToServer returns 1, no session exists and the direction reads
// as empty.
TEST(TransferVUZTamer, WithoutATableThereIsNoSession) {
  TransferVUZTamer tamer;
  EXPECT_EQ(tamer.connectToServer("mxtcp://127.0.0.1:9"), 1);
  EXPECT_FALSE(tamer.isSessionValid());
  EXPECT_EQ(tamer.getDirection(), "");
}

}  // namespace

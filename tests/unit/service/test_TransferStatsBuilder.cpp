// The published statistics document: the values of both builders, the user agent, the member
// order, the exclusions and the one-line text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/TransferStatsBuilder.hpp"

using namespace Halvoric::Qrv;

namespace {

// The figures of a completed upload: 1,048,576 bytes over 2000 at 524,288 on average. They appear
// unchanged in kGolden, except that "TCP" is written as "mxtcp" and COMPLETED as "SUCCESS".
TransferStats sampleStats() {
  TransferStats s;
  s._transferDirection = TransferDirection::UPLOAD;
  s._server = "srv1.test";
  s._totalBytesTransferred = 1048576;
  s._transferDuration = 2000;
  s._avgTransferRate = 524288;
  s._transferProtocol = "TCP";
  s._transferState = TransferState::COMPLETED;
  s._filesToTransfer = 3;
  s._filesTransferred = 3;
  s._transferId = "ID";
  return s;
}

// The hostname set here never reaches the document. kGolden's hostName comes from the third
// argument of makeTransferStatsDocument.
NetworkConnectionInfo sampleInfo() {
  NetworkConnectionInfo info;
  info.setHostIP("10.0.0.5");
  info.setMACaddress("AA:BB:CC:DD:EE:FF");
  info.setHostname("provider-name");
  info.setOSName("Linux");
  info.setOSArch("x86_64");
  info.setOSVersion("6.1.0");
  return info;
}

// Eighteen members sorted by key bytes, compact, ending in one line feed. apiKey is the fourth
// argument, userAgent is built from the OS name, architecture and version, and version is always
// "1.1".
const std::string kGolden =
    R"j({"apiKey":"k123","avgTransferSpeed":524288,"direction":"UPLOAD","filesInError":0,)j"
    R"j("filesSkipped":0,"filesToTransfer":3,"filesTransferred":3,"hostIP":"10.0.0.5",)j"
    R"j("hostName":"myhost.example","macAddress":"AA:BB:CC:DD:EE:FF","protocol":"mxtcp",)j"
    R"j("targetAgent":"srv1.test","totalTime":2000,"totalTransferredBytes":1048576,)j"
    R"j("transferId":"ID","transferStatus":"SUCCESS",)j"
    R"j("userAgent":"Transfer Library 1.0 (Linux x86_64 6.1.0)","version":"1.1"})j"
    "\n";

TEST(TransferStatsDocument, HoldsTheEighteenMembersInByteOrderOnOneLine) {
  auto doc = makeTransferStatsDocument(sampleStats(), sampleInfo(), "myhost.example", "k123", {});
  EXPECT_EQ(doc->asString(), kGolden);
  // Large counts stay integers.
  TransferStats big = sampleStats();
  // The largest 64-bit count must be written as exact integer digits, not as a floating-point
  // number.
  big._totalBytesTransferred = 18446744073709551615ull;
  auto bigDoc = makeTransferStatsDocument(big, sampleInfo(), "h", "k", {});
  EXPECT_NE(bigDoc->asString().find(R"j("totalTransferredBytes":18446744073709551615,)j"),
            std::string::npos);
}

TEST(TransferStatsDocument, ExcludedMembersAreLeftOut) {
  // Exclusions are matched by exact name. "notThere" and the empty string match nothing and are
  // ignored.
  auto doc = makeTransferStatsDocument(sampleStats(), sampleInfo(), "myhost.example", "k123",
                                       {"hostIP", "macAddress", "notThere", ""});
  std::string expected = kGolden;
  // The expected text is kGolden with exactly these two members, and their trailing commas, cut
  // out.
  for (const std::string member :
       {R"j("hostIP":"10.0.0.5",)j", R"j("macAddress":"AA:BB:CC:DD:EE:FF",)j"}) {
    expected.erase(expected.find(member), member.size());
  }
  EXPECT_EQ(doc->asString(), expected);
  EXPECT_EQ(doc->asString(), expected);  // writing again changes nothing
  // An excluded member also reads back as a null value, not only missing from the text.
  EXPECT_TRUE(doc->getValue("hostIP").isNull());
}

// Only COMPLETED maps to SUCCESS and only CANCELLED to CANCELLED; every other state listed reads
// FAILED. For protocols, only the exact upper-case "TCP" and "HTTP" are recognised: "", "UDP" and
// lower-case "tcp" all give "mxwan".
TEST(TransferStatsDocument, StatusProtocolAndDirectionTexts) {
  const std::vector<std::pair<TransferState, std::string>> states = {
      {TransferState::COMPLETED, "SUCCESS"}, {TransferState::CANCELLED, "CANCELLED"},
      {TransferState::FAILED, "FAILED"},     {TransferState::DISCONNECTED, "FAILED"},
      {TransferState::IDLE, "FAILED"},       {TransferState::CANCELLING, "FAILED"}};
  for (const auto& [state, text] : states) {
    EXPECT_EQ(TransferStatsInfoBuilder::getTransferState(state), text);
  }
  const std::vector<std::pair<std::string, std::string>> protocols = {
      {"TCP", "mxtcp"}, {"HTTP", "http"}, {"UDP", "mxwan"}, {"", "mxwan"}, {"tcp", "mxwan"}};
  for (const auto& [protocol, text] : protocols) {
    EXPECT_EQ(TransferStatsInfoBuilder::getTransferProtocol(protocol), text) << protocol;
  }
  TransferStats s = sampleStats();
  s._transferDirection = TransferDirection::DOWNLOAD;
  s._transferState = TransferState::CANCELLED;
  s._transferProtocol = "HTTP";
  const auto map = TransferStatsInfoBuilder(s).getPropertiesMap();
  EXPECT_EQ(map.at("direction").asString(), "DOWNLOAD");
  EXPECT_EQ(map.at("transferStatus").asString(), "CANCELLED");
  EXPECT_EQ(map.at("protocol").asString(), "http");
  // The info builder supplies twelve of the eighteen members, and totalTime is held as an unsigned
  // 64-bit integer.
  EXPECT_EQ(map.size(), 12u);
  EXPECT_TRUE(map.at("totalTime").isUInt64());
}

// A fixed prefix is followed by the OS name, architecture and version in parentheses. A user agent
// that has been set replaces that part, and with nothing set the part reads "unknown".
TEST(TransferStatsDocument, UserAgentForms) {
  NetworkConnectionInfo os = sampleInfo();
  EXPECT_EQ(TransferNetworkInfoBuilder::generateUserAgentStr(os),
            "Transfer Library 1.0 (Linux x86_64 6.1.0)");
  NetworkConnectionInfo own = sampleInfo();
  own.setUserAgent("ferrybox/2.0");
  EXPECT_EQ(TransferNetworkInfoBuilder::generateUserAgentStr(own),
            "Transfer Library 1.0 (ferrybox/2.0)");
  NetworkConnectionInfo nothing;
  EXPECT_EQ(TransferNetworkInfoBuilder::generateUserAgentStr(nothing),
            "Transfer Library 1.0 (unknown)");
  // The network builder always gives four members, with empty strings for facts never set.
  const auto map = TransferNetworkInfoBuilder(nothing).getPropertiesMap();
  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map.at("hostIP").asString(), "");
  EXPECT_EQ(map.at("macAddress").asString(), "");
  EXPECT_EQ(map.at("hostName").asString(), "");
}

// A later value replaces an earlier one under the same key, so "b" ends as the integer 2. Keys are
// case-sensitive, so "B" is a separate member, and an unknown key reads as null.
TEST(TransferStatsGeneratorTest, ValuesReplaceAndMissingOnesAreNull) {
  TransferStatsGenerator g;
  EXPECT_EQ(g.asString(), "{}\n");
  g.addValue("b", "1");
  g.addValues({{"b", Json::Value(Json::UInt64{2})}, {"a", Json::Value("x")}});
  g.addValue("B", "upper");
  EXPECT_TRUE(g.getValue("missing").isNull());
  EXPECT_EQ(g.getValue("b").asUInt64(), 2u);
  // Byte order: upper case before lower case; text escaped as JSON.
  g.addValue("q", "say \"hi\"\n\xc3\xa9");
  // Quotes and the line feed are escaped, while the non-ASCII bytes are written through unchanged.
  EXPECT_EQ(g.asString(),
            "{\"B\":\"upper\",\"a\":\"x\",\"b\":2,\"q\":\"say \\\"hi\\\"\\n\xc3\xa9\"}\n");
}

}  // namespace

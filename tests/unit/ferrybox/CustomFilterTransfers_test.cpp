/*
 * Exercises CustomFilterUpload and CustomFilterDownload against a real folder tree and fixed
 * paths. It checks how candidates are made relative to the named targets or the download folder,
 * how the last matching filter entry decides, and what is logged for a candidate outside them. A
 * suite-wide setup initialises TransferLibraryImpl once and registers a fixed network provider.
 * Each upload test builds its tree in a fresh temporary folder that is also the working folder, so
 * relative candidate names resolve inside it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CustomFilterDownload.hpp"
#include "CustomFilterUpload.hpp"
#include "TempDir.hpp"
#include "library/TransferLibraryImpl.hpp"
#include "service/NetworkInfoProvider.hpp"

namespace Halvoric::Qrv {
namespace {

namespace fs = std::filesystem;
using ferrybox::test::ScopedChdir;
using ferrybox::test::TempDir;

class FixedProvider : public NetworkInfoProvider {
 public:
  std::string getLocalHostName() override { return "filter-host.example"; }
  NetworkConnectionInfo getNetworkConnectionInfo() override { return {}; }
};

// Parent folders are created first because an ofstream alone does not create them; the single byte
// keeps the file non-empty.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Transfer objects need an initialised front; the fixed provider keeps host questions off the
// system.
class CustomFilterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, so the pointer handed to registerNetworkInfoProvider stays valid after
    // SetUpTestSuite returns and for the whole suite.
    static FixedProvider provider;
    TransferLibraryImpl::initialize("filter-test-key");
    TransferLibraryImpl::registerNetworkInfoProvider(&provider);
  }

  // Collects the transfer's log lines.
  template <class T>
  void captureLog(T& transfer) {
    // Lines are appended under mutex_, and log() reads under the same lock, so a callback running
    // on another thread does not race the test's check.
    transfer.setLogFunction([this](const std::string&, const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_ += line;
    });
  }
  std::string log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

  std::mutex mutex_;
  std::string log_;
};

// A tree under a fresh folder, which is the current folder while the test runs:
//   photos/a.jpg photos/a.tmp photos/sub/b.tmp photos/sub/c.txt photos2/x.txt notes.txt
//   photos/link -> outside/ (outside/y.txt)
class UploadFilterTest : public CustomFilterTest {
 protected:
  void SetUp() override {
    for (const char* f : {"photos/a.jpg", "photos/a.tmp", "photos/sub/b.tmp", "photos/sub/c.txt",
                          "photos2/x.txt", "notes.txt", "outside/y.txt"})
      touch(dir_.path() / f);
    // The link leads out of photos into outside/, so the tests can see whether a candidate found
    // through it keeps its place under photos/link.
    fs::create_directory_symlink(dir_.path() / "outside", dir_.path() / "photos/link");
    // canonical resolves any link in the temporary folder's own path, so base_ is comparable with
    // the absolute paths the upload builds.
    base_ = fs::canonical(dir_.path()).string();
  }

  // The configuration filter list is always empty here, and command is the list the upload
  // applies.
  std::unique_ptr<CustomFilterUpload> make(const std::vector<std::string>& command,
                                           const std::vector<std::string>& files = {"photos",
                                                                                    "notes.txt"}) {
    return std::make_unique<CustomFilterUpload>(std::vector<std::string>{}, command, files);
  }

  TempDir dir_;
  // Declared after dir_ because members are built in declaration order, so the folder exists
  // before ScopedChdir enters it.
  ScopedChdir chdir_{dir_.path()};
  std::string base_;
};

TEST_F(UploadFilterTest, NamedTargetsBecomeAbsoluteFoldersEndingInSlash) {
  auto upload = make({});
  // Each target is made absolute from the working folder; the folder gains a trailing slash and
  // the file does not.
  EXPECT_EQ(upload->getTargetFiles(),
            (std::vector<std::string>{base_ + "/photos/", base_ + "/notes.txt"}));
}

TEST_F(UploadFilterTest, PatternsSeeCandidatesRelativeToTheirTarget) {
  struct Case {
    const char* candidate;
    const char* aligned;
  };
  auto upload = make({});
  const Case cases[] = {
      {"photos/a.jpg", "a.jpg"},
      {"photos/sub", "sub/"},
      {"photos/sub/c.txt", "sub/c.txt"},
      {"notes.txt", "notes.txt"},
      {"./photos/../photos/a.jpg", "a.jpg"},
      // A linked sub-folder stays where the engine found it.
      {"photos/link/y.txt", "link/y.txt"},
  };
  // Each candidate is tried both relative and absolute, and both forms must align the same way.
  // "./photos/../photos/a.jpg" shows that dot segments are resolved.
  for (const auto& c : cases) {
    EXPECT_EQ(upload->getPatternAlignedLocalFilePath(c.candidate), c.aligned) << c.candidate;
    EXPECT_EQ(upload->getPatternAlignedLocalFilePath((base_ + "/" + c.candidate).c_str()),
              c.aligned)
        << c.candidate;
  }
}

TEST_F(UploadFilterTest, DecisionsFollowTheLastMatchingEntry) {
  struct Case {
    std::vector<std::string> filter;
    const char* candidate;
    int send;
  };
  const Case cases[] = {
      {{"E*.tmp"}, "photos/a.tmp", 0},    {{"E*.tmp"}, "photos/sub/b.tmp", 0},
      {{"E*.tmp"}, "photos/a.jpg", 1},    {{"E*/"}, "photos/sub", 0},
      {{"E*/"}, "photos/sub/c.txt", 1},   {{"E*", "C*.jpg"}, "photos/a.jpg", 1},
      {{"E*", "C*.jpg"}, "notes.txt", 0}, {{"C*.jpg", "E*"}, "photos/a.jpg", 0},
      {{"Xnotes.txt"}, "notes.txt", 1},   {{"E*.JPG"}, "photos/a.jpg", 1},
  };
  for (const auto& c : cases) {
    auto upload = make(c.filter);
    EXPECT_EQ(upload->handleUploadFileFilter(c.candidate), c.send)
        << c.candidate << " " << c.filter.front();
  }
}

TEST_F(UploadFilterTest, CommandFiltersReplaceConfigurationFilters) {
  // Both lists are given, but only the command list, which excludes .tmp, is used, so a.jpg is
  // sent. With the configuration list alone, its E*.jpg leaves a.jpg out.
  CustomFilterUpload both({"E*.jpg"}, {"E*.tmp"}, {"photos"});
  EXPECT_EQ(both.getFilesFilter(), std::vector<std::string>{"E*.tmp"});
  EXPECT_EQ(both.handleUploadFileFilter("photos/a.jpg"), 1);
  CustomFilterUpload configOnly({"E*.jpg"}, {}, {"photos"});
  EXPECT_EQ(configOnly.handleUploadFileFilter("photos/a.jpg"), 0);
}

TEST_F(UploadFilterTest, TheDeepestNamedFolderHoldsACandidate) {
  // With photos and photos/sub both named, c.txt aligns to the deeper target, while a.jpg, only
  // under photos, aligns to photos.
  auto upload = make({}, {"photos", "photos/sub"});
  EXPECT_EQ(upload->getPatternAlignedLocalFilePath("photos/sub/c.txt"), "c.txt");
  EXPECT_EQ(upload->getPatternAlignedLocalFilePath("photos/a.jpg"), "a.jpg");
}

TEST_F(UploadFilterTest, CandidatesOutsideEveryTargetAreLeftOutWithAWarning) {
  auto upload = make({});
  captureLog(*upload);
  // "photos2" shares its first characters with the named folder "photos/" but is not in it.
  EXPECT_EQ(upload->handleUploadFileFilter("photos2/x.txt"), 0);
  EXPECT_NE(log().find("does not match any requested targets: \"photos2/x.txt\""),
            std::string::npos);
}

TEST_F(UploadFilterTest, VanishedCandidatesAreLeftOutWithoutThrowing) {
  auto upload = make({});
  fs::remove(dir_.path() / "photos/a.jpg");
  // A file removed after construction and a null name both give 0 instead of an exception.
  EXPECT_EQ(upload->handleUploadFileFilter("photos/a.jpg"), 0);
  EXPECT_EQ(upload->handleUploadFileFilter(nullptr), 0);
}

TEST_F(UploadFilterTest, AMissingNamedFileFailsTheConstruction) {
  // A named target that does not exist makes the constructor throw fs::filesystem_error.
  EXPECT_THROW(make({}, {"photos", "missing.txt"}), fs::filesystem_error);
}

class DownloadFilterTest : public CustomFilterTest {};

TEST_F(DownloadFilterTest, TheFolderIsCleanedLikeTheEngineCleansIt) {
  struct Case {
    const char* given;
    const char* cleaned;
  };
  // The rows show doubled slashes collapsed, backslashes turned into slashes and a trailing slash
  // forced. An empty folder becomes "/".
  const Case cases[] = {
      {"/data/in", "/data/in/"},
      {"/data//in/", "/data/in/"},
      {"\\data\\in", "/data/in/"},
      {".", "./"},
      {"/", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    CustomFilterDownload download({}, {}, c.given);
    EXPECT_EQ(download.getNormalizedDownloadFolder(), c.cleaned) << c.given;
  }
}

TEST_F(DownloadFilterTest, PatternsSeeEntriesWithoutFolderAndItemName) {
  struct Case {
    const char* name;
    const char* aligned;
  };
  // The doubled slash in the folder still strips "/data/in/". The first segment after the folder
  // is stripped too when more follows, so photos/2020/a.jpg gives 2020/a.jpg, while notes.txt
  // stays whole.
  CustomFilterDownload download({}, {"E*.tmp"}, "/data//in/");
  const Case cases[] = {
      {"/data/in/photos/2020/a.jpg", "2020/a.jpg"},
      {"/data/in/notes.txt", "notes.txt"},
      {"\\data\\in\\photos\\b.tmp", "b.tmp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download.getPatternAlignedContainerFilePath(FileManifestEntry(c.name, "F", 1, 0)),
              c.aligned)
        << c.name;
  }
}

TEST_F(DownloadFilterTest, DispositionsFromPatternsAndTheEngine) {
  struct Case {
    const char* name;
    std::uint32_t proposed;
    std::uint32_t decided;
  };
  // proposed and decided are the engine's disposition codes. The rows give 2 for a match the
  // filter lets through. They give 1 for an excluded entry and for one outside the folder. A
  // proposed 1 stands, and an unknown 7 becomes 2. "/data/inbox" starts with "/data/in" but counts
  // as outside.
  CustomFilterDownload download({}, {"E*.tmp"}, "/data/in");
  captureLog(download);
  const Case cases[] = {
      {"/data/in/photos/a.jpg", 2, 2}, {"/data/in/photos/b.tmp", 2, 1},
      {"/data/in/photos/a.jpg", 1, 1},  // the engine's skip stands
      {"/data/in/photos/a.jpg", 7, 2},  // any other proposal becomes transfer or skip
      {"/elsewhere/x.jpg", 2, 1},      {"/data/inbox/x.jpg", 2, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download.handleDownloadFileFilter(FileManifestEntry(c.name, "F", 1, 0), c.proposed),
              c.decided)
        << c.name << " " << c.proposed;
  }
  // Only the entry wholly outside the folder is checked for this warning line.
  EXPECT_NE(log().find("different than the one specified by the user: \"/elsewhere/x.jpg\""),
            std::string::npos);
}

}  // namespace
}  // namespace Halvoric::Qrv

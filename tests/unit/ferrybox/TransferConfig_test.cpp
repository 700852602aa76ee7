// TransferConfig built in-process from argument lists, in a fresh working folder per test.

#include "TransferConfig.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "TempDir.hpp"

using ferrybox::test::ScopedChdir;
using ferrybox::test::TempDir;
using Halvoric::Qrv::TransferConfig;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

using Args = std::vector<std::string>;

// Each test gets a new temporary folder as its working folder, so the config.cfg that
// TransferConfig reads from there without being told starts absent.
class TransferConfigTest : public testing::Test {
 protected:
  // _cwd is built from _dir's path, which works because _dir is declared first and so is
  // constructed first.
  TransferConfigTest() : _cwd(_dir.path()) {}

  // Builds the configuration and keeps what it printed.
  TransferConfig build(const Args& args) {
    // Prepends a program name so the pointer list has the shape main receives. The pointers stay
    // valid because args outlives the construction.
    std::vector<const char*> argv{"ferrybox"};
    for (const auto& a : args)
      argv.push_back(a.c_str());
    // Both streams are captured around the construction only. Configuration errors show up on
    // standard output and warnings on standard error, and the tests check each.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A TransferConfig converts to false when its arguments are refused; the tests pair that with
    // the captured output.
    TransferConfig config(static_cast<int>(argv.size()), argv.data());
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return config;
  }

  TempDir _dir;
  ScopedChdir _cwd;
  std::string out;
  std::string err;
};

// Puts the direction and server options first, so the given files and options follow them.
Args upload(Args rest) {
  Args args{"-d", "upload", "-s", "server1"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

Args download(Args rest) {
  Args args{"-d", "download", "-s", "server1"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

TEST_F(TransferConfigTest, DefaultsOfAMinimalUpload) {
  const auto c = build(upload({"a"}));
  ASSERT_TRUE(c) << out;
  // A successful build prints nothing. The checks after it are the values options take when they
  // are not given.
  EXPECT_EQ(out, "");
  EXPECT_EQ(c.getProtocol(), "all");
  EXPECT_EQ(c.getRetries(), 3);
  EXPECT_EQ(c.getHttpPort(), 8080);
  EXPECT_EQ(c.getDownloadFolder(), ".");
  EXPECT_TRUE(c.getProbeLb());
  EXPECT_FALSE(c.getUdpPortRange());
  EXPECT_FALSE(c.getBatchMode());
  EXPECT_EQ(c.getBandwidth(), 0u);
  EXPECT_THAT(c.getServers(), ElementsAre("server1"));
  EXPECT_THAT(c.getFiles(), ElementsAre("a"));
  EXPECT_EQ(c.getStorageConfig().getJson(), "");
}

struct UploadCase {
  Args files;
  std::vector<std::string> expectFiles;
  std::string expectDestination;
};

TEST_F(TransferConfigTest, UploadDestinationArgument) {
  _dir.write("list", "z\n");
  const std::vector<UploadCase> cases = {
      {{"a", "b", "hvc://dir/"}, {"a", "b"}, "dir/"},
      {{"a", "hvc://new.txt"}, {"a"}, "new.txt"},
      {{"hvc://x"}, {"hvc://x"}, ""},
      {{"a", "hvc:\\\\dir\\"}, {"a"}, "dir/"},
      {{"a", "hvc://dir/", "@list"}, {"a", "hvc://dir/", "z"}, ""},
      {{"a", "b/hvc://c"}, {"a", "b/hvc://c"}, ""},
  };
  for (const auto& tc : cases) {
    const auto c = build(upload(tc.files));
    ASSERT_TRUE(c) << out;
    EXPECT_THAT(c.getFiles(), ElementsAreArray(tc.expectFiles)) << tc.files.back();
    EXPECT_EQ(c.getUploadDestination(), tc.expectDestination) << tc.files.back();
  }
}

TEST_F(TransferConfigTest, DownloadNamesLoseBackslashesAndTheFirstPrefix) {
  _dir.write("list", "hvc://kept\\as\\is\n");
  const auto c = build(download({"hvc://bucket\\path\\f", "a/hvc://b", "x", "@list"}));
  ASSERT_TRUE(c) << out;
  EXPECT_THAT(c.getFiles(), ElementsAre("bucket/path/f", "a/b", "x", "hvc://kept\\as\\is"));
}

TEST_F(TransferConfigTest, ResponseFilesKeepNonEmptyLinesInPlace) {
  _dir.write("one", "\nx\n\n  \ny");
  _dir.write("two", "");
  // The lines of a list file take the place of the @ argument. Empty lines are dropped, a line of
  // spaces is kept, and an empty file adds nothing.
  const auto c = build(upload({"first", "@one", "@two", "last"}));
  ASSERT_TRUE(c) << out;
  EXPECT_THAT(c.getFiles(), ElementsAre("first", "x", "  ", "y", "last"));
}

TEST_F(TransferConfigTest, FileNamesWithLineBreaksAreRefused) {
  // A CRLF list leaves "a\r" as a name, which is refused; the error shows the carriage return
  // escaped.
  _dir.write("crlf", "a\r\nb\r\n");
  auto c = build(upload({"@crlf"}));
  EXPECT_FALSE(c);
  EXPECT_EQ(out, "Configuration error: file name holds a line break: a\\r\n");

  c = build(upload({"new\nline"}));
  EXPECT_FALSE(c);
  EXPECT_EQ(out, "Configuration error: file name holds a line break: new\\nline\n");
}

TEST_F(TransferConfigTest, ProtocolIsLowerCased) {
  const auto c = build(upload({"-r", "TcP", "a"}));
  ASSERT_TRUE(c) << out;
  EXPECT_EQ(c.getProtocol(), "tcp");
}

TEST_F(TransferConfigTest, CommandLineWinsOverConfigFileExceptFiles) {
  _dir.write("config.cfg",
             "# comment line\n"
             "server = fromfile\n"
             "retries = 7\n"
             "files = f2\n"
             "files = f3\n"
             "verbose = true\n"
             "protocol = udp\n");
  // config.cfg in the working folder is read without being named. The command line's server and
  // protocol win, retries and verbose come from the file, and the file's names are added after the
  // command-line ones.
  const auto c = build({"-d", "upload", "-s", "cli", "-r", "http", "f1"});
  ASSERT_TRUE(c) << out;
  EXPECT_THAT(c.getServers(), ElementsAre("cli"));
  EXPECT_EQ(c.getRetries(), 7);
  EXPECT_TRUE(c.getVerbose());
  EXPECT_EQ(c.getProtocol(), "http");
  EXPECT_THAT(c.getFiles(), ElementsAre("f1", "f2", "f3"));
}

TEST_F(TransferConfigTest, NamedConfigFileIsReadAndUnknownNamesRejected) {
  TempDir other;
  // A file named with -f can stand alone, supplying direction, server and files.
  const auto good = other.write("my.cfg", "direction = upload\nserver = s\nfiles = a\n");
  auto c = build({"-f", good.string()});
  ASSERT_TRUE(c) << out;
  EXPECT_THAT(c.getFiles(), ElementsAre("a"));

  const auto bad = other.write("bad.cfg", "nonsense = 1\n");
  // An unknown option name in the file fails the build with a configuration error.
  c = build({"-f", bad.string()});
  EXPECT_FALSE(c);
  EXPECT_THAT(out, testing::StartsWith("Configuration error: "));
}

// A file the user named must be read: one that cannot be is a configuration error naming the
// file and the system's reason, and nothing else is printed.
TEST_F(TransferConfigTest, NamedConfigFileThatCannotBeReadIsAConfigurationError) {
  TempDir other;
  const std::string missing = (other.path() / "missing.cfg").string();
  const std::string folder = other.path().string();
  const auto locked = other.write("locked.cfg", "direction = upload\n");
  // Mode 0 is what gives the Permission denied row below.
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  struct Case {
    std::string path;
    std::string reason;
  };
  std::vector<Case> cases = {
      {missing, "No such file or directory"},
      {folder, "Is a directory"},
      // Control characters of the name are shown escaped.
      {"bad\nname.cfg", "No such file or directory"},
  };
  if (geteuid() != 0) {
    cases.push_back({locked.string(), "Permission denied"});  // root reads it anyway
  }
  for (const Case& c : cases) {
    const auto config = build(upload({"-f", c.path, "a"}));
    EXPECT_FALSE(config) << c.path;
    // The expected message escapes the line break in the name the same way the program does.
    std::string shown = c.path;
    if (const auto at = shown.find('\n'); at != std::string::npos) {
      shown.replace(at, 1, "\\n");
    }
    EXPECT_EQ(out, "Configuration error: cannot read the configuration file " + shown + ": " +
                       c.reason + "\n");
    EXPECT_EQ(err, "");
  }
  // The implicit file is optional: its absence is no error and says nothing.
  const auto config = build(upload({"a"}));
  EXPECT_TRUE(config) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST_F(TransferConfigTest, ImplicitConfigFileMustBeTrusted) {
  const auto cfg = _dir.write("config.cfg", "direction = upload\nserver = s\nfiles = a\n");
  // With mode 0644 only the owner can write the file, so the implicit file is read.
  chmod(cfg.c_str(), 0644);
  auto c = build({});
  EXPECT_TRUE(c) << out;
  EXPECT_EQ(err, "");

  chmod(cfg.c_str(), 0666);
  c = build({});
  // Once others can write it, the implicit file is ignored with a warning, and without its
  // direction the build fails.
  EXPECT_FALSE(c);
  EXPECT_EQ(out, "Configuration error: direction is not specified\n");
  EXPECT_THAT(err, testing::HasSubstr("Warning: ignoring config.cfg"));

  // The same file named explicitly is read: the user vouched for it.
  c = build({"-f", "config.cfg"});
  EXPECT_TRUE(c) << out;

  chmod(cfg.c_str(), 0644);
  if (geteuid() == 0) {
    // Only root can give the file to another owner. Owned by someone else, the implicit file is
    // refused.
    ASSERT_EQ(chown(cfg.c_str(), 65534, 65534), 0);
    c = build({});
    EXPECT_FALSE(c);
    EXPECT_THAT(err, testing::HasSubstr("not owned by you"));
  }
}

TEST_F(TransferConfigTest, ImplicitConfigFileThatIsASymlinkOrFifoIsSkipped) {
  TempDir other;
  const auto target = other.write("real.cfg", "direction = upload\nserver = s\nfiles = a\n");
  // A symbolic link named config.cfg is skipped even though its target holds a valid
  // configuration.
  ASSERT_EQ(symlink(target.c_str(), "config.cfg"), 0);
  auto c = build({});
  EXPECT_FALSE(c);
  EXPECT_THAT(err, testing::HasSubstr("symbolic link"));

  ASSERT_EQ(unlink("config.cfg"), 0);
  ASSERT_EQ(mkfifo("config.cfg", 0600), 0);
  // Opening a FIFO for reading waits until a writer appears, so the file type has to be checked
  // without opening it for reading.
  c = build({});  // must not block on the FIFO
  EXPECT_FALSE(c);
  EXPECT_THAT(err, testing::HasSubstr("not a regular file"));
}

TEST_F(TransferConfigTest, EitherSpellingEnablesThePortRange) {
  // Three command-line spellings and two configuration-file spellings each turn on the port range.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"-k"}, ""},
      {{"--use-port-range"}, ""},
      {{"--usePortRange"}, ""},
      {{}, "usePortRange = true\n"},
      {{}, "use-port-range = true\n"},
  };
  for (const auto& [args, file] : cases) {
    // Removes any config.cfg left by the previous row so the rows stay independent. The error
    // std::remove returns for a missing file is ignored.
    std::remove("config.cfg");
    if (!file.empty())
      _dir.write("config.cfg", file);
    Args all = upload(args);
    all.push_back("a");
    const auto c = build(all);
    ASSERT_TRUE(c) << out;
    EXPECT_TRUE(c.getUdpPortRange()) << (args.empty() ? file : args[0]);
  }
}

TEST_F(TransferConfigTest, IncludeAndExcludeInEverySpellingKeepTheirOrder) {
  const auto c = build(upload(
      {"--exclude", "*.tmp", "-C", "keep.tmp", "--exclude=*.log", "-E*.bak", "--include=x", "a"}));
  ASSERT_TRUE(c) << out;
  // Each spelling becomes one entry, E for exclude or C for include followed by the pattern, kept
  // in command-line order.
  EXPECT_THAT(c.getFilesCommandFilter(),
              ElementsAre("E*.tmp", "Ckeep.tmp", "E*.log", "E*.bak", "Cx"));
}

TEST_F(TransferConfigTest, IncludeAndExcludeInConfigFileHaveNoEffect) {
  // include and exclude lines in the file add nothing to the command filter. filter lines go into
  // the configuration filter as written, signs included.
  _dir.write("config.cfg", "include = x\nexclude = y\nfilter = -*.tmp\nfilter = +a\n");
  const auto c = build(upload({"a"}));
  ASSERT_TRUE(c) << out;
  EXPECT_THAT(c.getFilesCommandFilter(), IsEmpty());
  EXPECT_THAT(c.getFilesConfigFilter(), ElementsAre("-*.tmp", "+a"));
}

TEST_F(TransferConfigTest, FilterTakesEveryTokenUpToTheNextOption) {
  // -F keeps taking tokens until the next option, which is why the file a only counts as a file
  // after -s s.
  const auto c = build({"-F", "p1", "p2", "-d", "upload", "-s", "s", "a"});
  ASSERT_TRUE(c) << out;
  EXPECT_THAT(c.getFilesConfigFilter(), ElementsAre("p1", "p2"));
  EXPECT_THAT(c.getFiles(), ElementsAre("a"));
}

TEST_F(TransferConfigTest, UnsignedOptionsAcceptOnlyDecimalDigitsInRange) {
  // The refused values are negatives, an exponent, a leading space, letters, one past the largest
  // 64-bit value, and 70000 for -e. They are refused whether given on the command line or in the
  // file.
  const std::vector<std::pair<Args, std::string>> refused = {
      {{"--retries", "-1"}, ""},
      {{"--retries=-1"}, ""},
      {{"-e", "70000"}, ""},
      {{"--http-port", "-5"}, ""},
      {{"--bandwidth-limit", "-1"}, ""},
      {{"-t", "1e3"}, ""},
      {{"-t", " 5"}, ""},
      {{"--bandwidth-ceiling", "abc"}, ""},
      {{"--bandwidth-floor", "18446744073709551616"}, ""},
      {{}, "retries = -1\n"},
  };
  for (const auto& [args, file] : refused) {
    std::remove("config.cfg");
    if (!file.empty())
      _dir.write("config.cfg", file);
    Args all = upload(args);
    all.push_back("a");
    const auto c = build(all);
    EXPECT_FALSE(c) << (args.empty() ? file : args.back());
    EXPECT_THAT(out, testing::StartsWith("Configuration error: "));
    EXPECT_THAT(out, testing::HasSubstr("is invalid"));
  }
  std::remove("config.cfg");

  // The accepted bounds: 0 retries, 65535 for the HTTP port, and the largest 64-bit unsigned value
  // for -t.
  const auto c = build(upload(
      {"-e", "0", "-o", "65535", "-t", "18446744073709551615", "--bandwidth-floor", "8", "a"}));
  ASSERT_TRUE(c) << out;
  EXPECT_EQ(c.getRetries(), 0);
  EXPECT_EQ(c.getHttpPort(), 65535);
  EXPECT_EQ(c.getBandwidth(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(c.getBandwidthFloor(), 8u);
}

TEST_F(TransferConfigTest, ProbeNeedsAValue) {
  auto c = build(upload({"--probelb", "false", "a"}));
  ASSERT_TRUE(c) << out;
  EXPECT_FALSE(c.getProbeLb());

  // --probelb at the end has no value to take, and that is a configuration error rather than a
  // default of true.
  c = build(upload({"a", "--probelb"}));
  EXPECT_FALSE(c);
  EXPECT_THAT(out, testing::StartsWith("Configuration error: "));
}

TEST_F(TransferConfigTest, StorageOptionsOverrideTheJsonText) {
  // -g gives the JSON text. --bucket then replaces the bucket and an empty --container leaves it
  // out, and the unknown extra member is dropped.
  auto c = build(upload({"-g", R"({"configId":"c","bucket":"b","extra":"dropped"})", "--bucket",
                         "B2", "--container", "", "a"}));
  ASSERT_TRUE(c) << out;
  EXPECT_EQ(c.getStorageConfig().getJson(), "{\"bucket\":\"B2\",\"configId\":\"c\"}\n");

  c = build(upload({"--configid", "only", "a"}));
  ASSERT_TRUE(c) << out;
  EXPECT_EQ(c.getStorageConfig().getJson(), "{\"configId\":\"only\"}\n");
}

TEST_F(TransferConfigTest, StorageConfigThatIsNotAnObjectWarnsAndIsIgnored) {
  // Text that is not an object only warns, the build still succeeds, and the warning never repeats
  // the text.
  for (const std::string text : {"not json", "[1,2]", "\"text\""}) {
    const auto c = build(upload({"-g", text, "a"}));
    ASSERT_TRUE(c) << out;
    EXPECT_EQ(c.getStorageConfig().getJson(), "");
    EXPECT_THAT(err, testing::HasSubstr("storage configuration is not a JSON object")) << text;
    EXPECT_THAT(err, testing::Not(testing::HasSubstr(text))) << "the text may hold secrets";
  }
}

TEST_F(TransferConfigTest, StorageConfigMemberOfWrongTypeIsAConfigurationError) {
  // Unlike text that is not an object, a member of the wrong type fails the build and prints the
  // parser's message.
  const auto c = build(upload({"-g", R"({"bucket":5})", "a"}));
  EXPECT_FALSE(c);
  EXPECT_EQ(out, "Configuration error: Type is not convertible to string\n");
}

TEST_F(TransferConfigTest, CertificateFileIsRead) {
  // The configuration keeps the file's content as read, not its path.
  _dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\nabc\n");
  const auto c = build(upload({"-c", "ca.pem", "a"}));
  ASSERT_TRUE(c) << out;
  EXPECT_EQ(c.getCert(), "-----BEGIN CERTIFICATE-----\nabc\n");
}

TEST_F(TransferConfigTest, DownloadFolderMayBeDevNull) {
  // /dev/null is accepted as a download folder even though it is a device, not a folder.
  const auto c = build(download({"-w", "/dev/null", "x"}));
  EXPECT_TRUE(c) << out;
}

}  // namespace

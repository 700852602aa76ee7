// The ferrybox program run as a child process in a fresh, empty working folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "ProcessRunner.hpp"
#include "TempDir.hpp"

using ferrybox::test::ProcessResult;
using ferrybox::test::runProcess;
using ferrybox::test::TempDir;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

using Args = std::vector<std::string>;

// Runs the built binary with the temporary folder as its working directory, so relative names in
// the arguments, such as nosuch.cfg, @empty or the default config.cfg, are looked up inside that
// folder.
ProcessResult runFerrybox(const TempDir& dir, const Args& args) {
  ferrybox::test::ProcessOptions options;
  options.cwd = dir.path();
  return runProcess(FERRYBOX_BIN, args, options);
}

// Collapses every run of blanks and line breaks into one blank, so that texts the option
// layout wrapped over several lines can be found whole.
std::string squeezeBlanks(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // Only spaces and line feeds count as blanks; tabs and carriage returns are copied as they
    // are. Example: "a \n  b" gives "a b". The first space is appended, and the line feed and the
    // next two spaces are skipped because out already ends in a space.
    const bool blank = c == ' ' || c == '\n';
    if (blank && !out.empty() && out.back() == ' ')
      continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// One command line, and the exact text expected after the "Configuration error: " prefix.
struct ErrorCase {
  Args args;
  std::string message;
};

// Each row has one fault; rows are in the order in which the checks are made.
TEST(FerryboxProgram, EachValidationMessageExactly) {
  // "-d Upload" fails while "-d upload" passes, so the direction is matched with its case. "-r
  // FTP" is reported as "ftp", so the protocol is lower-cased before it is rejected. The @empty
  // response file holds only two line breaks, so it names no files.
  const std::vector<ErrorCase> cases = {
      {{"-f", "nosuch.cfg"},
       "cannot read the configuration file nosuch.cfg: No such file or directory"},
      {{}, "direction is not specified"},
      {{"-c", "nope.pem"}, "failed to read certificate from: nope.pem"},
      {{"-d", "Upload"}, "invalid direction: Upload"},
      {{"-d", "upload"}, "server(s) are not specified"},
      {{"-d", "download", "-s", "h", "-w", "missing"}, "invalid download folder path: missing"},
      {{"-d", "upload", "-s", "h", "-K", "k"},
       "both encryption key and iv must be specified to enable encryption"},
      {{"-d", "upload", "-s", "h", "-I", "iv"},
       "both encryption key and iv must be specified to enable encryption"},
      {{"-d", "upload", "-s", "h", "-r", "FTP"}, "invalid protocol: ftp"},
      {{"-d", "upload", "-s", "h", "@nofile"}, "response file not found: nofile"},
      {{"-d", "upload", "-s", "h"}, "no files to transfer"},
      {{"-d", "download", "-s", "h", "@empty"}, "no files to transfer"},
      {{"-d", "upload", "-s", "h", "-n", "t", "a", "b"},
       "cannot set target file name when multiple files to upload are specified"},
  };
  for (const auto& tc : cases) {
    // Each row gets a fresh folder so that files cannot carry over between rows. The "empty" file
    // is written every time, but only the @empty row reads it.
    TempDir dir;
    dir.write("empty", "\n\n");
    const auto r = runFerrybox(dir, tc.args);
    // Configuration errors go to standard output as a single line, leave standard error empty and
    // end with exit code 2.
    EXPECT_EQ(r.out, "Configuration error: " + tc.message + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 2) << tc.message;
  }
}

// Each row has several faults; the one checked first is reported.
TEST(FerryboxProgram, ChecksRunInOrder) {
  // The reported check shows which check comes first. For example, "-d upload -K k -r ftp" reports
  // the missing servers, so the server check runs before both the key/iv check and the protocol
  // check.
  const std::vector<ErrorCase> cases = {
      {{"-c", "nope.pem", "-d", "bogus"}, "failed to read certificate from: nope.pem"},
      {{"-d", "bogus", "-r", "ftp"}, "invalid direction: bogus"},
      {{"-d", "upload", "-K", "k", "-r", "ftp"}, "server(s) are not specified"},
      {{"-d", "download", "-s", "h", "-w", "missing", "-K", "k"},
       "invalid download folder path: missing"},
      {{"-d", "upload", "-s", "h", "-K", "k", "-r", "ftp"},
       "both encryption key and iv must be specified to enable encryption"},
      {{"-d", "upload", "-s", "h", "-r", "ftp", "@nofile"}, "invalid protocol: ftp"},
      {{"-d", "upload", "-s", "h", "-n", "t", "@nofile", "a"}, "response file not found: nofile"},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    const auto r = runFerrybox(dir, tc.args);
    EXPECT_EQ(r.out, "Configuration error: " + tc.message + "\n");
    EXPECT_EQ(r.exitCode, 2) << tc.message;
  }
}

TEST(FerryboxProgram, ParserErrorsAreConfigurationErrors) {
  // These are rejections by the option parser itself: an unknown option, a negative retry count, a
  // port above 65535, --probelb with no argument and a repeated single-value option.
  const std::vector<Args> cases = {
      {"--no-such-option"},
      {"--retries", "-1"},
      {"--http-port=65536"},
      {"--probelb"},
      {"-d", "upload", "-d", "download"},
  };
  for (const auto& args : cases) {
    TempDir dir;
    const auto r = runFerrybox(dir, args);
    EXPECT_THAT(r.out, StartsWith("Configuration error: ")) << args[0];
    // The message must be exactly one line, with no usage text after it.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.exitCode, 2);
  }
}

TEST(FerryboxProgram, VersionPrintsTheBannerAndExitsWithTwo) {
  TempDir dir;
  const auto r = runFerrybox(dir, {"--version"});
  // --version uses the same exit code 2 as a configuration error.
  EXPECT_EQ(r.exitCode, 2);
  // regex_match must match the whole output. It therefore allows only the build line with its date
  // and time, one more non-empty line and a blank line.
  const std::regex banner(
      "App Build: [0-9]+ [A-Z][a-z]{2} [0-9]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\n"
      "[^\n]+\n\n");
  EXPECT_TRUE(std::regex_match(r.out, banner)) << r.out;
}

TEST(FerryboxProgram, HelpListsTheVisibleOptionsOnly) {
  TempDir dir;
  const auto r = runFerrybox(dir, {"--help"});
  EXPECT_EQ(r.exitCode, 2);
  // The help output is the banner, the usage line, "Options:", one or more lines each indented by
  // two spaces, a blank line and the closing line, with nothing else.
  const std::regex layout(
      "App Build: [^\n]+\n[^\n]+\n\n"
      "Usage:  \\[options\\] file1 file2 \\.\\.\\.\n"
      "Options:\n"
      "(  [^\n]*\n)+"
      "\n"
      "For additional information visit https://[^\n]+\n");
  EXPECT_TRUE(std::regex_match(r.out, layout)) << r.out;

  // Descriptions that the option layout wrapped across lines are squeezed back into one line, so
  // each phrase below can be matched as a whole.
  const std::string text = squeezeBlanks(r.out);
  for (const char* shown : {
           "--version Displays the application version and build date.",
           "-a [ --apikey ] arg Your Halvoric Zephyl API key. (Required)",
           "-e [ --retries ] arg (=3) The number of transfer retries (0 means no retry)",
           "-f [ --config-file ] arg (=config.cfg) The configuration file path (command line "
           "only). The default value is config.cfg. (Optional)",
           "-l [ --probelb ] arg (=1) Enables load balancer probe.",
           "-o [ --http-port ] arg The connection port on server. The default value is 8080.",
           "-r [ --protocol ] arg (=all) Protocol. The options are: udp, tcp, http or all.",
           "-t [ --bandwidth-limit ] arg (=0) Bandwidth limit (bps).",
           "-w [ --download-folder ] arg (=.) The download folder path.",
           "-F [ --filter ] arg An alternate filtering mechanism",
           "--configid arg The configuration ID to use in the transfer, available only to "
           "customers through ",
           "--objstore-profile-name arg Name of Object Storage profile to use",
       }) {
    EXPECT_THAT(text, HasSubstr(shown));
  }
  // The trailing space in "--objstore-profile " keeps this entry from matching the visible
  // --objstore-profile-name.
  for (const char* hidden : {"--cert-file", "--storage-config", "--password", "--secretkey",
                             "--username", "--files", "usePortRange", "--bandwidth-ceiling",
                             "--admin-url", "--objstore-profile ", "--engine-log-path"}) {
    EXPECT_THAT(text, testing::Not(HasSubstr(hidden)));
  }
}

TEST(FerryboxProgram, UntrustedImplicitConfigFileIsSkippedWithAWarning) {
  TempDir dir;
  const auto cfg = dir.write("config.cfg", "direction = upload\nserver = s\nfiles = a\n");
  // Mode 0666 makes the implicit config file writable by group and others. The program then skips
  // it with a warning on standard error, so its direction never applies and the direction check
  // fails.
  chmod(cfg.c_str(), 0666);
  const auto r = runFerrybox(dir, {});
  EXPECT_EQ(r.out, "Configuration error: direction is not specified\n");
  EXPECT_THAT(r.err, HasSubstr("Warning: ignoring config.cfg"));
  EXPECT_EQ(r.exitCode, 2);
}

TEST(FerryboxProgram, AMissingApiKeyIsAnAppError) {
  TempDir dir;
  dir.write("a", "data");
  // Configuration checks pass here, so the failure comes later. It is reported after the banner
  // lines with an "App error:" prefix and exit code 1, not the code 2 used for configuration
  // errors.
  const auto r = runFerrybox(dir, {"-b", "-d", "upload", "-s", "h", "a"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, StartsWith("App Build: "));
  EXPECT_THAT(r.out, HasSubstr("\nApp build date: "));
  EXPECT_THAT(r.out, HasSubstr("\nApp error: Missing API key\n"));
}

}  // namespace

// ferrybox: uploads files and folders to cloud storage, or downloads them, through a Halvoric
// transfer server.

#include <exception>

#include "Console.hpp"
#include "ExitCodes.hpp"
#include "TransferConfig.hpp"

using namespace Halvoric::Qrv;

int main(int argc, const char** argv) {
  const TransferConfig config(argc, argv);
  if (!config) {
    return RESULT_INVALID_CONFIG;
  }
  try {
    printLogo(config.getBatchMode());
    // The transfer path (library, engine and runner) is not part of this build yet: a valid
    // configuration is reported as an application error rather than pretending to transfer.
    printHeader(HDR_APP_ERROR, "this build of ferrybox cannot run transfers yet");
  } catch (const std::exception& e) {
    printHeader(HDR_APP_ERROR, e.what());
  }
  return RESULT_UNKNOWN_ERROR;
}

// ferrybox: uploads files and folders to cloud storage, or downloads them, through a Halvoric
// transfer server.

#include <exception>
#include <iostream>
#include <memory>

#include "CancelDetector.hpp"
#include "Console.hpp"
#include "DuroHttpHelper.hpp"
#include "ExitCodes.hpp"
#include "SignalWatcher.hpp"
#include "TransferConfig.hpp"
#include "TransferRunner.hpp"
#include "library/TransferLibraryImpl.hpp"

using namespace Halvoric::Qrv;

// Parses the configuration, initializes the library, runs one transfer to its end and returns its
// exit code; any std::exception from setup or the run becomes one application error line and
// RESULT_UNKNOWN_ERROR.
int main(int argc, const char** argv) {
  // Before any thread exists: SIGINT and SIGTERM are taken by the watcher thread only.
  SignalWatcher::blockSignals();

  const TransferConfig config(argc, argv);
  // An invalid configuration returns before the library is initialized, so there is nothing to
  // clean up.
  if (!config) {
    return RESULT_INVALID_CONFIG;
  }

  // Records that cleanup is owed: set right after initialize succeeds and cleared in the catch
  // block, so cleanup runs at most once.
  bool initialized = false;
  std::unique_ptr<DuroHttpHelper> httpHelper;
  std::shared_ptr<TransferRunner> runner;
  std::unique_ptr<CancelDetector> detector;
  std::unique_ptr<SignalWatcher> watcher;
  int code = RESULT_UNKNOWN_ERROR;
  try {
    printLogo(config.getBatchMode());

    TransferLibraryImpl::initialize(config.getApiKey());
    initialized = true;
    TransferLibraryImpl::setProxyUrl(config.getProxyUrl());
    if (!config.getAdminURL().empty()) {
      TransferLibraryImpl::setAPIUrl(config.getAdminURL());
    }
    httpHelper = std::make_unique<DuroHttpHelper>();
    TransferLibraryImpl::registerHTTPClient(httpHelper.get());

    // Built after initialize, as the runner requires, and before the watcher, so a signal reaching
    // the watcher's callback finds a runner to cancel.
    runner = std::make_shared<TransferRunner>(config);
    watcher = std::make_unique<SignalWatcher>(
        [](int sig) { return TransferRunner::doCancelTransfer(sig); });

    printHeader(HDR_XFER_API_VERSION, runner->getTransfer()->version());
    printHeader(HDR_XFER_ID, runner->getTransfer()->getTransferId());
    if (!config.getBatchMode()) {
      std::lock_guard lock(consoleMutex());
      std::cout << "Starting transfer..." << std::endl;
    }

    runner->startTransfer();
    if (config.getBatchMode()) {
      // Started once the transfer runs, so that input that has already ended cancels it.
      detector = std::make_unique<CancelDetector>(runner);
      detector->start();
    }
    runner->waitForTransferCompletion();
    detector.reset();

    // The exit code is taken before the results are shown; reportRunOutcome prints its own error
    // line first.
    code = runner->reportRunOutcome();
    displayTransferResults(runner, config.getFileReport());
  } catch (const std::exception& e) {
    // The detector and runner are released before cleanup, because the runner must be destroyed
    // before the library is cleaned up.
    detector.reset();
    runner.reset();
    if (initialized) {
      TransferLibraryImpl::registerHTTPClient(nullptr);
      TransferLibraryImpl::cleanup();
      initialized = false;
    }
    printHeader(HDR_APP_ERROR, oneLineMessage(e.what()));
    code = RESULT_UNKNOWN_ERROR;
  }

  detector.reset();
  runner.reset();
  if (initialized) {
    // The HTTP client is unregistered before cleanup, and httpHelper is freed only afterwards, so
    // the library's registered pointer is cleared before the helper goes away.
    TransferLibraryImpl::registerHTTPClient(nullptr);
    TransferLibraryImpl::cleanup();
  }
  httpHelper.reset();
  // The watcher goes last; with the runner gone, its callback reaches no runner, which
  // doCancelTransfer answers with 1.
  watcher.reset();
  return code;
}

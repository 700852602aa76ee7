// A task pool with exactly one worker thread: tasks run one at a time, in submission order.
#ifndef FERRYBOX_LIBRARY_SERIALTASKPOOL_HPP
#define FERRYBOX_LIBRARY_SERIALTASKPOOL_HPP

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Halvoric::Qrv {

// The worker starts in the constructor. A task that throws is caught on the worker, reported
// to the error sink ("<what>" of the exception, or a fixed text for a non-standard one), and
// the worker goes on with the next task; nothing a task throws ends the process.
//
// stop() (also run by the destructor) refuses new tasks, lets the worker run every task
// already queued, and joins it. When the last owner destroys the pool from inside one of its
// own tasks, the worker cannot be joined from itself: it is detached instead, runs the rest
// of the queue and ends on its own (its state is shared with it, so nothing it touches is
// freed under it).
//
// All members may be called from any thread, including from inside a task.
class SerialTaskPool {
 public:
  using Task = std::function<void()>;
  // Receives the text of a task's failure. Called on the worker, outside the pool's lock.
  using ErrorSink = std::function<void(const std::string& what)>;

  SerialTaskPool();
  ~SerialTaskPool();
  SerialTaskPool(const SerialTaskPool&) = delete;
  SerialTaskPool& operator=(const SerialTaskPool&) = delete;

  // Queues a task. Returns false (and drops the task) when the pool is stopping or stopped.
  bool submit(Task task);
  // Queues the tasks contiguously, in order; all or none. Returns false when stopping.
  bool submitAll(std::vector<Task> tasks);

  // Waits until every task queued before the call has run. Returns false without waiting when
  // called from the worker itself (it would wait for itself) or when the pool no longer takes
  // tasks and has already ended.
  bool waitUntilIdle();

  // Refuses new tasks, drains the queue and joins the worker. Called on the worker itself it only
  // refuses new tasks (the queue still drains; the destructor joins, or detaches when it too
  // runs on the worker). Idempotent.
  void stop();

  // Replaces the sink for task failures. The default writes one line to standard error.
  void setErrorSink(ErrorSink sink);

  // True on the pool's worker thread.
  bool isWorkerThread() const;

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> _state;
  std::mutex _stopMutex;  // serialises joins of the worker
  std::thread _worker;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_SERIALTASKPOOL_HPP

#ifndef ZANKO_ORSA_GUARDIAN_THREADSTARTER_H
#define ZANKO_ORSA_GUARDIAN_THREADSTARTER_H

#include <functional>
#include <string>

#include <boost/thread/thread.hpp>

namespace zanko {
namespace orsa {
namespace guardian {

// Creates the threads the guardian starts once and the IPC workers. The
// daemon's creates plain boost::threads; tests derive to refuse chosen ones,
// as a shortage of processes or memory would. Called from several threads at
// once.
class ThreadStarter {
 public:
  virtual ~ThreadStarter();

  // A running thread for `body`; `role` names it for whoever refuses it
  // ("IPC server", "keeper", "IPC worker"). Throws
  // boost::thread_resource_error when the thread cannot be created.
  virtual boost::thread Start(const std::string& role, std::function<void()> body);
};

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_THREADSTARTER_H

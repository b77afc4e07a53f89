/*
 * Starts each body on a plain boost::thread, ignoring the role; only boost itself can refuse the
 * thread.
 */
#include "zanko/orsa/guardian/ThreadStarter.h"

#include <utility>

namespace zanko {
namespace orsa {
namespace guardian {

ThreadStarter::~ThreadStarter() {}

boost::thread ThreadStarter::Start(const std::string&, std::function<void()> body) {
  return boost::thread(std::move(body));
}

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

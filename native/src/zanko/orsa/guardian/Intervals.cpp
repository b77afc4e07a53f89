#include "zanko/orsa/guardian/Intervals.h"

namespace zanko {
namespace orsa {
namespace guardian {

using std::chrono::milliseconds;
using std::chrono::seconds;

#ifndef ORSA_SHORT_INTERVALS
const milliseconds kProtectInterval = seconds(180);
const milliseconds kIpcRetryPause = seconds(20);
const milliseconds kUserActionLookupPause = seconds(2);
const milliseconds kCancelPause = seconds(1);
const milliseconds kRebootTaskEndWait = seconds(1);
const milliseconds kAgentReceiveTimeout = seconds(5);
const milliseconds kKeeperStartPause = milliseconds(50);
const milliseconds kThreadRetryPause = seconds(1);
#else
// The end-to-end test build: restarts and a restore within seconds.
const milliseconds kProtectInterval = milliseconds(300);
const milliseconds kIpcRetryPause = milliseconds(500);
const milliseconds kUserActionLookupPause = milliseconds(100);
const milliseconds kCancelPause = milliseconds(100);
const milliseconds kRebootTaskEndWait = milliseconds(100);
// The product's: on a loaded test machine (sanitizers, cases side by side) a
// live agent may well take longer than a second to answer.
const milliseconds kAgentReceiveTimeout = seconds(5);
const milliseconds kKeeperStartPause = milliseconds(50);
const milliseconds kThreadRetryPause = milliseconds(100);
#endif

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

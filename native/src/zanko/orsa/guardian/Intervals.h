#ifndef ZANKO_ORSA_GUARDIAN_INTERVALS_H
#define ZANKO_ORSA_GUARDIAN_INTERVALS_H

#include <chrono>

namespace zanko {
namespace orsa {
namespace guardian {

// The waits of the product. They are defaults of the components' constructor
// arguments; the values live in Intervals.cpp so that the end-to-end test
// build of the executable can link shorter ones without changing any code.
extern const std::chrono::milliseconds kProtectInterval;         // 180 s: keeper pass, protect waits
extern const std::chrono::milliseconds kIpcRetryPause;           // 20 s: between server attempts
extern const std::chrono::milliseconds kUserActionLookupPause;   // 2 s: after a missed reboot look-up
extern const std::chrono::milliseconds kCancelPause;             // 1 s: before a cancelled task is reaped
extern const std::chrono::milliseconds kRebootTaskEndWait;       // 1 s: a task's waiter may finish
extern const std::chrono::milliseconds kAgentReceiveTimeout;     // 5 s: agent's answer
extern const std::chrono::milliseconds kKeeperStartPause;        // 50 ms: IPC before the keeper
extern const std::chrono::milliseconds kThreadRetryPause;        // 1 s: a thread not created is tried again

}  // namespace guardian
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_GUARDIAN_INTERVALS_H

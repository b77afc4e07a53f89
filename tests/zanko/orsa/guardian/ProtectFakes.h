#ifndef ORSA_TESTS_GUARDIAN_PROTECTFAKES_H
#define ORSA_TESTS_GUARDIAN_PROTECTFAKES_H

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/thread/exceptions.hpp>

#include "support/Watchdog.h"
#include "zanko/orsa/guardian/AppAliveKeeper.h"

// Scripted plug-ins and a scripted runtime for the protect thread and the
// keeper loop. Every plug-in call and every wait is written into one Journal
// as a letter, so a test compares the whole road the thread took with a string:
//   a/A  alive query false/true      s/S  start false/true
//   r/R  restore false/true          X    restore threw
//   Q    alive query threw           T    start threw
//   z    a wait began
namespace orsa_guardian_test {

using zanko::orsa::guardian::AppAliveKeeper;
using zanko::orsa::guardian::IAppAliveQuery;
using zanko::orsa::guardian::IAppRestorer;
using zanko::orsa::guardian::IAppStarter;
using zanko::orsa::guardian::ProtectInfo;
using zanko::orsa::guardian::ProtectRuntime;
using orsa_test::Watchdog;

class Journal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += entry;
    changed_.notify_all();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  size_t Count(char letter) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (char c : text_) n += c == letter ? 1 : 0;
    return n;
  }
  // Waits (20 s at most) until the text satisfies `done`.
  bool WaitUntil(const std::function<bool(const std::string&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return done(text_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

// Plays its script of results, then `then` for ever. Used by one plug-in,
// which only its protect thread calls.
class Script {
 public:
  Script(std::deque<bool> results, bool then) : results_(std::move(results)), then_(then) {}
  bool Next() {
    if (results_.empty()) return then_;
    bool result = results_.front();
    results_.pop_front();
    return result;
  }

 private:
  std::deque<bool> results_;
  bool then_;
};

// Scripts read as Repeat(false, 9) + Repeat(true, 1).
inline std::deque<bool> Repeat(bool value, int times) { return std::deque<bool>(times, value); }
inline std::deque<bool> operator+(std::deque<bool> a, const std::deque<bool>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Whether a plug-in call throws: the first `throws` calls do, all of them
// when it is negative. Counts down; only the plug-in's protect thread calls.
inline bool Throws(int& throws) {
  if (throws == 0) return false;
  if (throws > 0) --throws;
  return true;
}

// Holds the threads that Pass() until the test opens it; tells the test when
// the first one has arrived.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool WaitForArrival() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return arrived_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

class FakeAliveQuery : public IAppAliveQuery {
 public:
  FakeAliveQuery(Journal& journal, Script script, std::string tag = std::string())
      : journal_(journal), script_(std::move(script)), tag_(std::move(tag)) {}

  bool AliveQuery() override {
    if (gate_ != nullptr) gate_->Pass();
    if (Throws(throws_)) {
      journal_.Add(tag_ + "Q");
      throw std::runtime_error("query broke");
    }
    bool alive = script_.Next();
    journal_.Add(tag_ + (alive ? "A" : "a"));
    return alive;
  }
  // Set before the protect thread starts: every query passes it before it
  // answers, with the protect mutex held.
  Gate* gate_ = nullptr;
  // Set before the protect thread starts: the first throws_ calls throw a
  // std::runtime_error, every call when negative.
  int throws_ = 0;

 private:
  Journal& journal_;
  Script script_;
  std::string tag_;
};

class FakeStarter : public IAppStarter {
 public:
  FakeStarter(Journal& journal, Script script) : journal_(journal), script_(std::move(script)) {}
  int throws_ = 0;  // as FakeAliveQuery's
  bool StartApp() override {
    if (Throws(throws_)) {
      journal_.Add("T");
      throw std::runtime_error("start broke");
    }
    bool started = script_.Next();
    journal_.Add(started ? "S" : "s");
    return started;
  }

 private:
  Journal& journal_;
  Script script_;
};

class FakeRestorer : public IAppRestorer {
 public:
  // The first `throws` calls throw a std::runtime_error, the others answer `result`.
  FakeRestorer(Journal& journal, bool result, int throws = 0)
      : journal_(journal), result_(result), throws_(throws) {}
  bool RestoreApp() override {
    if (throws_ > 0) {
      --throws_;
      journal_.Add("X");
      throw std::runtime_error("restore broke");
    }
    journal_.Add(result_ ? "R" : "r");
    return result_;
  }

 private:
  Journal& journal_;
  bool result_;
  int throws_;  // only the protect thread calls
};

inline ProtectInfo MakeInfo(std::shared_ptr<IAppAliveQuery> query, std::shared_ptr<IAppStarter> starter,
                            std::shared_ptr<IAppRestorer> restorer) {
  ProtectInfo info;
  info.starter = std::move(starter);
  info.alive_query = std::move(query);
  info.restorer = std::move(restorer);
  return info;
}

// Waits that the test lets through one by one. Each wait writes "z" into the
// journal as it begins; Allow(n) lets n more waits end, Open() all of them
// from then on. Threads can be refused: the next Refuse(n) creations throw the
// thread library's resource error.
class ScriptedRuntime : public ProtectRuntime {
 public:
  explicit ScriptedRuntime(Journal& journal) : ProtectRuntime(std::chrono::milliseconds(0)), journal_(journal) {}

  void Sleep() override {
    std::unique_lock<std::mutex> lock(mutex_);
    journal_.Add("z");
    ++begun_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_ || ended_ < allowed_; });
    ++ended_;
  }

  std::shared_ptr<boost::thread> StartThread(std::function<void()> body) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++thread_requests_;
      if (refusals_ > 0) {
        --refusals_;
        throw boost::thread_resource_error(EAGAIN, refusal_text_.c_str());
      }
    }
    return ProtectRuntime::StartThread(std::move(body));
  }

  void Allow(int waits) {
    std::lock_guard<std::mutex> lock(mutex_);
    allowed_ += waits;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Refuse(int threads, std::string text = "no thread for the test") {
    std::lock_guard<std::mutex> lock(mutex_);
    refusals_ += threads;
    refusal_text_ = std::move(text);
  }
  // Waits (20 s at most) until `waits` waits have begun.
  bool WaitForWaits(int waits) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return begun_ >= waits; });
  }
  int ThreadRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_requests_;
  }

 private:
  Journal& journal_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int begun_ = 0;
  int ended_ = 0;
  int allowed_ = 0;
  bool open_ = false;
  int refusals_ = 0;
  std::string refusal_text_;
  int thread_requests_ = 0;
};

}  // namespace orsa_guardian_test

#endif  // ORSA_TESTS_GUARDIAN_PROTECTFAKES_H

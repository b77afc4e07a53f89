#ifndef ORSA_TESTS_SUPPORT_TESTSUPPORT_H
#define ORSA_TESTS_SUPPORT_TESTSUPPORT_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Helpers shared by the tests: temporary folders, waiting for a condition,
// files and scripts, and capturing the process log.
namespace orsa_test {

// A fresh folder under /tmp (mkdtemp, mode 0700), removed with everything in
// it when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "orsa-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// Polls predicate every few milliseconds until it holds or timeout has
// passed; returns its last value. The timeout is an upper bound only.
bool WaitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Writes content to path (created with mode, or truncated); throws
// std::runtime_error on failure.
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
// A script with mode 0755, e.g. WriteScript(p, "#!/bin/sh\necho hi\n").
void WriteScript(const std::string& path, const std::string& content);
// The whole file; the empty text when it cannot be read.
std::string ReadFile(const std::string& path);
// The file's lines without their newlines.
std::vector<std::string> ReadLines(const std::string& path);

// A port on 127.0.0.1 bound and never listening, held while the object
// lives: nothing else can take it, and a connection to it is refused. Throws
// std::runtime_error when no port can be bound.
class BoundPort {
 public:
  BoundPort();
  ~BoundPort();
  BoundPort(const BoundPort&) = delete;
  BoundPort& operator=(const BoundPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Sends everything written to file descriptor fd (1 or 2) into a file while
// it lives, e.g. to read what the console log target wrote.
class OutputCapture {
 public:
  explicit OutputCapture(int fd);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Gives the descriptor back early; later writes are not captured.
  void Restore();
  std::string Text() const;
  std::vector<std::string> Lines() const;

 private:
  TempDir dir_;
  std::string path_;
  int fd_;
  int saved_ = -1;
};

// Points the process logger at a file in its own temporary folder, level ALL,
// flags 15, and back at "null:" (level ERROR, flags 0) when it goes away.
// Replacing the target is only allowed while no other thread logs: create and
// destroy it while the test has no threads of its own running (for example in
// a fixture's SetUp and TearDown).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::string& path() const { return path_; }
  std::vector<std::string> Lines() const;
  // True when some line contains text.
  bool Contains(const std::string& text) const;

 private:
  TempDir dir_;
  std::string path_;
};

// This process's open descriptors, in increasing order.
std::vector<int> OpenDescriptors();
// Those of them connected over TCP to a peer on port `port` of an IPv4
// address.
std::vector<int> DescriptorsConnectedTo(int port);

// Runs `body` in a forked child, whose limits and mounts may be changed
// without touching the test process. Returns what `body` returned (0 to 254;
// 255 when it threw), -1 when the child ended otherwise; also while SIGCHLD
// is ignored. Call it while the test has no threads of its own running.
int RunInChild(const std::function<int()>& body);

// RunInChild with the child's file size limit at `bytes` and SIGXFSZ
// ignored: a write beyond the limit fails with EFBIG, as a write to a full
// disk fails. 255 also when the limit could not be set.
int RunWithFileSizeLimit(std::size_t bytes, const std::function<int()>& body);

}  // namespace orsa_test

#endif  // ORSA_TESTS_SUPPORT_TESTSUPPORT_H

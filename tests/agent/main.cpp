// Vantrel_agent: the stand-in for the security agent that the guardian keeps
// alive. See Usage() for its command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "StandIn.h"

namespace {

// Writes to stderr and returns 64, which main passes on as the exit status for every command-line
// error.
int Usage() {
  std::fprintf(stderr,
               "usage:\n"
               "  Vantrel_agent [serve] [--port N] [--pid-file PATH]\n"
               "                [--answer TEXT | --ipc-exception | --silent | --close |"
               " --app-exception] [--message TEXT]\n"
               "  Vantrel_agent ToReboot REQ_TIME SECONDS FORCE [--port N]\n"
               "  Vantrel_agent OnUserRebootAction REQ_TIME EXECUTE [--port N]\n"
               "  Vantrel_agent ToInstall [--reboot] [--additional N] [--appname NAME]"
               " [--remove] [--port N] PACKAGE...\n"
               "  Vantrel_agent GetGuardianAppInfo [--port N]\n"
               "serve listens on 127.0.0.1 (port 7911; 0 picks a free one) and prints\n"
               "\"listening on 127.0.0.1:PORT\"; the calls go to 127.0.0.1:9911.\n");
  return 64;
}

// The whole text must be a decimal number from 0 to 65535, so "12x", "-1" and "70000" fail and 0
// is accepted.
bool ParsePort(const char* text, int* port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string command = "serve";
  // The first argument counts as the command unless it starts with "--". No arguments, or an
  // option first such as "--port 0", mean serve.
  if (!args.empty() && args[0].compare(0, 2, "--") != 0) {
    command = args[0];
    args.erase(args.begin());
  }
  if (command == "serve") {
    orsa_standin::ServeOptions options;
    // A value option left as the last argument has no value and falls through to Usage(); for mode
    // flags, the last one given wins.
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      const bool has_value = i + 1 < args.size();
      if (a == "--port" && has_value) {
        if (!ParsePort(args[++i].c_str(), &options.port)) return Usage();
      } else if (a == "--pid-file" && has_value) {
        options.pid_file = args[++i];
      } else if (a == "--answer" && has_value) {
        options.mode = orsa_standin::AliveMode::kAnswer;
        options.answer = args[++i];
      } else if (a == "--ipc-exception") {
        options.mode = orsa_standin::AliveMode::kIpcException;
      } else if (a == "--silent") {
        options.mode = orsa_standin::AliveMode::kSilent;
      } else if (a == "--close") {
        options.mode = orsa_standin::AliveMode::kClose;
      } else if (a == "--app-exception") {
        options.mode = orsa_standin::AliveMode::kAppException;
      } else if (a == "--message" && has_value) {
        options.message = args[++i];
      } else {
        return Usage();
      }
    }
    return orsa_standin::Serve(options);
  }
  if (command == "ToReboot" || command == "OnUserRebootAction" || command == "ToInstall" ||
      command == "GetGuardianAppInfo") {
    int port = 9911;
    std::vector<std::string> rest;
    // --port may stand anywhere; the other arguments, including options such as --reboot, go on to
    // CallGuardian in their order.
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--port" && i + 1 < args.size()) {
        if (!ParsePort(args[++i].c_str(), &port)) return Usage();
      } else {
        rest.push_back(args[i]);
      }
    }
    const int status = orsa_standin::CallGuardian(command, rest, port);
    // CallGuardian's 64 marks bad arguments, so the usage text is printed too, and the status
    // stays 64.
    return status == 64 ? Usage() : status;
  }
  // An unknown command ends here with 64.
  return Usage();
}

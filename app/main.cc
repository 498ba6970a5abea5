// Quillmere's entry: reads the command line and the configuration file, then runs with the
// window or headless.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/config_file.h"
#include "app/history_command.h"
#include "app/options.h"
#include "app/program.h"

int main(int argc, char** argv) {
  using namespace quillmere;
  if (argc >= 2 && std::string_view(argv[1]) == "history") {
    const std::vector<std::string_view> args(argv + 2, argv + argc);
    return RunHistoryCommand(args, stdout, stderr);
  }
  const CommandLine command = LoadOptions(argc, argv);
  switch (command.action) {
    case CommandAction::kShowHelp:
      std::fputs(UsageText().c_str(), stdout);
      return 0;
    case CommandAction::kShowVersion:
      std::printf("%.*s\n", static_cast<int>(kVersionText.size()), kVersionText.data());
      return 0;
    case CommandAction::kFail:
      std::fprintf(stderr, "quillmere: %s\n%s", command.error.c_str(), UsageText().c_str());
      return kBadCommandLineExitCode;
    case CommandAction::kBadConfiguration:
      std::fprintf(stderr, "quillmere: %s\n", command.error.c_str());
      if (!command.options.headless) ShowStartUpProblem(command.error, argc, argv);
      return kBadCommandLineExitCode;
    case CommandAction::kRun:
      break;
  }
  // No thread exists yet: headless mode blocks its stop signals for every thread to come.
  if (command.options.headless) return RunHeadless(command.options);
  return RunWithWindow(command.options, argc, argv);
}

// The application's executable. Started with "--privileged-broker" it is the
// one-shot elevated broker and exits with the broker's code; otherwise it
// would start the desktop shell, which this build does not contain yet.
#include <cstdio>
#include <string>
#include <vector>

#include "app/privileged/broker/broker_mode.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (auto code = holven::broker::run_broker_mode_from_args(arguments)) return *code;
  std::fputs("The Holvenmarsh desktop shell is not part of this build\n", stderr);
  return 1;
}

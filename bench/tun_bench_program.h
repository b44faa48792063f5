#pragma once

// The built program under tun_bench: started with `tun.enable: true` in a
// namespace of the TUN host lab (tests/app/tunhost.sh), and stopped.

#include <sys/types.h>

#include <string>
#include <vector>

struct Program {
  pid_t pid = -1;
  std::string log;
};

Program start_program(const std::string& eng, const std::string& dir, const std::string& stack,
                      const std::vector<std::string>& env, int mtu, const std::string& extra);
bool program_ready(const Program& p, double limit);
double stop_program(Program& p, const std::string& eng);

// The program rows; 0 when every figure was measured.
int program_rows(double stream_seconds);

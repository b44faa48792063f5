// quarncore: program entry.

#include <cstdio>
#include <cstring>

#include "common/text.h"

namespace {

constexpr const char* kUsage =
    "quarncore: a rule-based network proxy engine\n"
    "\n"
    "Usage: quarncore [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -f <FILE>     configuration file\n"
    "  -d <DIR>      home directory\n"
    "  -h, --help    print help\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fputs(quarn::format_error_report(quarn::ChainError("configuration loading is not available yet")).c_str(),
             stderr);
  std::fputc('\n', stderr);
  return 1;
}
